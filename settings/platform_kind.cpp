/*
 * Starts as the NT family until the main dialog sets another.
 */
#include "settings/platform_kind.h"

int platformKind = kPlatformNt;
