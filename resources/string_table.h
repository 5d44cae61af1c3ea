// The tool's string table: user-visible texts by number.
#pragma once

#include <span>
#include <string>

#include "platform/win32/windows_types.h"

namespace qvl::res {

struct StringEntry {
  UINT id;
  const char* text;
};

// The text of string `id`, or null when the table has no such string.
const char* FindString(UINT id);

// Every string, in number order.
std::span<const StringEntry> AllStrings();

}  // namespace qvl::res
