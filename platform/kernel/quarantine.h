// Freed blocks kept poisoned for a while, so that a second free or a late
// use is reported by the kernel (or by AddressSanitizer) instead of hitting
// reused memory.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <deque>
#include <unordered_set>

#include <sanitizer/asan_interface.h>

namespace qvl::kernel::internal {

class Quarantine {
 public:
  explicit Quarantine(std::size_t capacity) : capacity_(capacity) {}
  ~Quarantine() { Clear(); }

  // Takes ownership of a malloc'ed block of `size` bytes.
  void Add(void* block, std::size_t size) {
    ASAN_POISON_MEMORY_REGION(block, size);
    entries_.push_back({block, size});
    members_.insert(block);
    while (entries_.size() > capacity_) Evict();
  }
  bool Contains(const void* block) const { return members_.count(block) != 0; }
  void Clear() {
    while (!entries_.empty()) Evict();
  }

 private:
  struct Entry {
    void* block;
    std::size_t size;
  };
  void Evict() {
    Entry e = entries_.front();
    entries_.pop_front();
    members_.erase(e.block);
    ASAN_UNPOISON_MEMORY_REGION(e.block, e.size);
    std::free(e.block);
  }

  std::size_t capacity_;
  std::deque<Entry> entries_;
  std::unordered_set<const void*> members_;
};

}  // namespace qvl::kernel::internal
