#include "tool/pages/PwrTime.h"

CPwrTime::CPwrTime() = default;

CPwrTime::~CPwrTime() = default;
