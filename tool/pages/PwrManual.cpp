#include "tool/pages/PwrManual.h"

CPwrManual::CPwrManual() = default;

CPwrManual::~CPwrManual() = default;
