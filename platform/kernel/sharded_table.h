// Bookkeeping keyed by an object's address, split over independently locked
// shards: two threads working on different requests or devices take
// different locks, so checking the platform's rules does not serialise the
// request path that the rules watch.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace qvl::kernel::internal {

template <typename Shard, std::size_t kShardBits = 4>
class ShardedTable {
 public:
  static constexpr std::size_t kShards = std::size_t{1} << kShardBits;

  // Each shard's `mutex` guards the rest of it. `generation` changes, with
  // the mutex held, whenever the shard changes in a way that an answer
  // remembered outside the lock depends on (which way is the user's
  // choice): an answer taken at one generation still holds while the
  // shard is at that generation.
  struct alignas(64) Locked : Shard {
    std::mutex mutex;
    // On a line of its own: it is read without the lock, by every thread
    // whose requests are in the shard, while others take the lock.
    alignas(64) std::atomic<std::uint64_t> generation{0};

    // Caller holds `mutex`.
    void Changed() { generation.store(generation.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
  };

  Locked& Of(const void* key) {
    // Fibonacci hashing: neighbouring allocations land in different shards.
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
    return shards_[(bits * 0x9E3779B97F4A7C15ull) >> (64 - kShardBits)];
  }

  // Calls `visit(shard)` for every shard (a Locked&), each under its own
  // lock in turn.
  template <typename Visit>
  void ForEach(Visit visit) {
    for (Locked& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      visit(shard);
    }
  }

 private:
  std::array<Locked, kShards> shards_;
};

}  // namespace qvl::kernel::internal
