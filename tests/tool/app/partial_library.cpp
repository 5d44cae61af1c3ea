// A pass-through library that lacks its command entry point: only the
// support query is there.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) std::uint32_t GetASPI32SupportInfo() { return 0x0100; }
