// Value types as the hive stores them. The tool's and the driver's registry
// calls share these numbers, so a value written by one reads the same on the
// other side.
#pragma once

#include <cstdint>

constexpr std::uint32_t REG_NONE = 0;
constexpr std::uint32_t REG_SZ = 1;
constexpr std::uint32_t REG_EXPAND_SZ = 2;
constexpr std::uint32_t REG_BINARY = 3;
constexpr std::uint32_t REG_DWORD = 4;
constexpr std::uint32_t REG_MULTI_SZ = 7;
