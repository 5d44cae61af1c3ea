#include "tool/pages/PwrAuto.h"

CPwrAuto::CPwrAuto() = default;

CPwrAuto::~CPwrAuto() = default;
