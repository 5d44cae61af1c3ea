#include "tool/pages/ModePages.h"

CModePages::CModePages() = default;

CModePages::~CModePages() = default;
