// The names of mode page codes, as the mode page browser lists them.
#pragma once

#include <cstdint>
#include <string>

// "Vendor specific" for 00h and 20h-3Fh, the table's name where the code has
// one, "Unknown page" otherwise.
const char* ModePageName(std::uint32_t pageCode);

// The name of a page by its key (ModeData.h): a plain page's as above; a
// subpage's from the subpages the standards name, else its page code's name
// followed by "subpage".
std::string ModePageKeyName(std::uint32_t key);

// The list entry of a page: "0x08 - Caching" for a plain page,
// "0x0A/0x01 - Control extension" for a subpage.
std::string ModePageTitle(std::uint32_t key);
