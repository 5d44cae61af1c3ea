/*
 * Simulates tagged kernel pool on top of malloc, with one process-wide Pool guarded by a single
 * mutex. An allocation records its block in a live map with its tag and size, and adds to that
 * tag's counters. A free checks the address against the live map and the optional expected tag,
 * then hands the block to a quarantine that keeps it poisoned until evicted, so a repeated free
 * can be told apart from a free of an address never handed out. The query functions read the
 * per-tag counters under the same mutex. ResetPool reports each tag still holding blocks, then
 * releases everything and empties all state.
 */
#include "platform/kernel/pool.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/kernel/internal.h"
#include "platform/kernel/quarantine.h"

using qvl::kernel::Fault;
using qvl::kernel::ReportRule;
using qvl::kernel::Rule;
using qvl::kernel::internal::Describe;

namespace {

// Byte written over each new block, so a read of memory the caller never wrote sees this pattern
// rather than whatever malloc returned.
constexpr unsigned char kFreshPattern = 0xA5;

// What the live map keeps per outstanding block: the tag it was allocated under and the size
// requested, which may be zero.
struct Block {
  ULONG tag;
  std::size_t size;
};

// bytes and blocks rise on allocation and fall on a successful free; made only rises, until
// ResetPool clears the whole map.
struct TagCount {
  std::size_t bytes = 0;
  std::size_t blocks = 0;
  std::size_t made = 0;
};

struct Pool {
  std::mutex mutex;
  std::unordered_map<void*, Block> live;
  // An ordered map, so PoolTagsOutstanding and ResetPool visit tags in ascending numeric order; an
  // entry stays after its counts drop back to zero.
  std::map<ULONG, TagCount> tags;
  // Holds up to 4096 freed blocks; adding one more evicts and frees the oldest.
  qvl::kernel::internal::Quarantine freed{4096};
};

// A function-local static is initialised once even when several threads make the first call
// together.
Pool& ThePool() {
  static Pool* pool = new Pool;  // outlives every thread that may still free
  return *pool;
}

// Shared body of ExFreePool (null expectedTag, no tag check) and ExFreePoolWithTag. Every failure
// reports a rule and returns without freeing anything or touching the counters.
void Free(PVOID block, const ULONG* expectedTag, const char* call) {
  Pool& pool = ThePool();
  std::unique_lock lock(pool.mutex);
  auto it = pool.live.find(block);
  if (it == pool.live.end()) {
    // An unknown address is told apart by the quarantine: still quarantined means freed twice,
    // anything else means never allocated. Once a block has been evicted, a second free of it
    // reports as not allocated.
    bool twice = pool.freed.Contains(block);
    // Released before reporting, so ReportRule runs without the pool mutex held.
    lock.unlock();
    ReportRule(twice ? Rule::kPoolFreedTwice : Rule::kPoolNotAllocated,
               std::string(call) + " of " + Describe(block));
    return;
  }
  // For example, a block allocated under PoolTag("ScsH") and freed with PoolTag("None") reports
  // both texts, and the block stays live and counted.
  if (expectedTag != nullptr && *expectedTag != it->second.tag) {
    std::string detail = std::string(call) + " of " + Describe(block) + " allocated as \"" +
                         qvl::kernel::PoolTagText(it->second.tag) + "\", freed as \"" +
                         qvl::kernel::PoolTagText(*expectedTag) + "\"";
    lock.unlock();
    ReportRule(Rule::kPoolTagMismatch, detail);
    return;
  }
  // The entry already exists, because the allocation of this block created it.
  TagCount& count = pool.tags[it->second.tag];
  count.bytes -= it->second.size;
  count.blocks -= 1;
  // A zero-byte block was malloc'ed as one byte, so the quarantine poisons and later frees that
  // one byte.
  std::size_t size = it->second.size == 0 ? 1 : it->second.size;
  pool.live.erase(it);
  // The quarantine now owns the block and frees it when it is evicted or when the quarantine is
  // cleared.
  pool.freed.Add(block, size);
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE type, std::size_t numberOfBytes, ULONG tag) {
  // Paged pool may be allocated up to APC_LEVEL, any other type up to DISPATCH_LEVEL; a failed
  // check returns null.
  if (!qvl::kernel::internal::RequireIrqlAtMost(type == PagedPool ? APC_LEVEL : DISPATCH_LEVEL,
                                                 "ExAllocatePoolWithTag")) {
    return nullptr;
  }
  // An injected allocation fault makes this call return null; the must-succeed type never consumes
  // one.
  if (type != NonPagedPoolMustSucceed && qvl::kernel::internal::TakeFault(Fault::kPoolAllocation)) {
    return nullptr;
  }
  // A zero-byte request still gets its own one-byte block, so it has a distinct address in the
  // live map; the memset of zero bytes then writes nothing.
  void* block = std::malloc(numberOfBytes == 0 ? 1 : numberOfBytes);
  if (block == nullptr) return nullptr;
  std::memset(block, kFreshPattern, numberOfBytes);
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mutex);
  // Neither live nor quarantined blocks have been passed to free, so malloc cannot return one of
  // their addresses, and this insert never overwrites an entry.
  pool.live[block] = Block{tag, numberOfBytes};
  TagCount& count = pool.tags[tag];
  count.bytes += numberOfBytes;
  count.blocks += 1;
  count.made += 1;
  return block;
}

PVOID ExAllocatePool(POOL_TYPE type, std::size_t numberOfBytes) {
  return ExAllocatePoolWithTag(type, numberOfBytes, qvl::kernel::PoolTag("None"));
}

void ExFreePool(PVOID block) { Free(block, nullptr, "ExFreePool"); }

void ExFreePoolWithTag(PVOID block, ULONG tag) { Free(block, &tag, "ExFreePoolWithTag"); }

namespace qvl::kernel {

// Reads the bytes lowest first, which is the order PoolTag packs them in, so
// PoolTagText(PoolTag("ScsH")) gives "ScsH". Any byte outside printable ASCII becomes '?'.
std::string PoolTagText(ULONG tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  }
  return text;
}

// A tag not used since the last reset reads as zero in this and the two queries below.
std::size_t PoolBytesOutstanding(ULONG tag) {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mutex);
  auto it = pool.tags.find(tag);
  return it == pool.tags.end() ? 0 : it->second.bytes;
}

std::size_t PoolBlocksOutstanding(ULONG tag) {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mutex);
  auto it = pool.tags.find(tag);
  return it == pool.tags.end() ? 0 : it->second.blocks;
}

std::size_t PoolAllocationsMade(ULONG tag) {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mutex);
  auto it = pool.tags.find(tag);
  return it == pool.tags.end() ? 0 : it->second.made;
}

std::vector<ULONG> PoolTagsOutstanding() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mutex);
  std::vector<ULONG> tags;
  for (const auto& [tag, count] : pool.tags) {
    if (count.blocks != 0) tags.push_back(tag);
  }
  return tags;
}

namespace internal {

// Leak lines are built under the lock and reported after it is released. For example, blocks of 16
// and 8 bytes left under "ScsH" give "\"ScsH\": 2 block(s), 24 bytes".
void ResetPool() {
  Pool& pool = ThePool();
  std::vector<std::string> leaks;
  {
    std::lock_guard lock(pool.mutex);
    for (const auto& [tag, count] : pool.tags) {
      if (count.blocks == 0) continue;
      std::string leak = "\"";
      leak += PoolTagText(tag);
      leak += "\": " + std::to_string(count.blocks) + " block(s), " + std::to_string(count.bytes) + " bytes";
      leaks.push_back(std::move(leak));
    }
    // Live blocks are freed directly, without passing through the quarantine; quarantined blocks
    // are freed by Clear.
    for (auto& [block, info] : pool.live) std::free(block);
    pool.live.clear();
    pool.tags.clear();
    pool.freed.Clear();
  }
  for (const std::string& leak : leaks) ReportRule(Rule::kPoolLeaked, leak);
}

}  // namespace internal
}  // namespace qvl::kernel
