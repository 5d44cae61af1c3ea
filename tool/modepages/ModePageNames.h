// The names of mode page codes, as the mode page browser lists them.
#pragma once

#include <cstdint>

// "Vendor specific" for 00h and 20h-3Fh, the table's name where the code has
// one, "Unknown page" otherwise.
const char* ModePageName(std::uint32_t pageCode);
