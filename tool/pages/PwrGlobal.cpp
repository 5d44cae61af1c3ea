#include "tool/pages/PwrGlobal.h"

CPwrGlobal::CPwrGlobal() = default;

CPwrGlobal::~CPwrGlobal() = default;
