// Pool memory with tags. Every allocation is counted under its tag, so a
// test can assert that nothing is left under "ScsH" when it tears down.
// Fresh blocks are filled with a pattern, not zeros, as real pool is not
// cleared; freed blocks are kept poisoned for a while so a second free or a
// late use is caught.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/kernel/nt_types.h"

enum POOL_TYPE {
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
};

// Up to DISPATCH_LEVEL for non-paged pool, APC_LEVEL for paged pool. Returns
// null when out of memory (see qvl::kernel::FailNext); the must-succeed pool
// never does. A zero-byte request returns a valid block.
PVOID ExAllocatePoolWithTag(POOL_TYPE type, std::size_t numberOfBytes, ULONG tag);
// Tagged "None", as the untagged call is on the real system.
PVOID ExAllocatePool(POOL_TYPE type, std::size_t numberOfBytes);
// A block freed twice, or never allocated, is a broken rule (and not freed).
void ExFreePool(PVOID block);
void ExFreePoolWithTag(PVOID block, ULONG tag);

namespace qvl::kernel {

// The tag whose four bytes in memory read `text`, e.g. PoolTag("ScsH").
constexpr ULONG PoolTag(const char (&text)[5]) {
  return static_cast<ULONG>(static_cast<unsigned char>(text[0])) |
         static_cast<ULONG>(static_cast<unsigned char>(text[1])) << 8 |
         static_cast<ULONG>(static_cast<unsigned char>(text[2])) << 16 |
         static_cast<ULONG>(static_cast<unsigned char>(text[3])) << 24;
}
std::string PoolTagText(ULONG tag);

std::size_t PoolBytesOutstanding(ULONG tag);
std::size_t PoolBlocksOutstanding(ULONG tag);
// Tags that still have blocks allocated.
std::vector<ULONG> PoolTagsOutstanding();
// How many blocks were ever allocated under `tag` since the last reset.
std::size_t PoolAllocationsMade(ULONG tag);

}  // namespace qvl::kernel
