/*
 * Keeps one watcher pointer for the whole driver. PwrNoteEvent calls it only when one is set;
 * release and acquire ordering pair the store and the load.
 */
#include "driver/power_events.h"

#include <atomic>

namespace {
std::atomic<PPWR_EVENT_WATCHER> Watcher{nullptr};
}  // namespace

void PwrSetEventWatcher(PPWR_EVENT_WATCHER NewWatcher) { Watcher.store(NewWatcher, std::memory_order_release); }

void PwrNoteEvent(PFILTER_EXTENSION Disk, PWR_EVENT Event, PWR_CAUSE Cause) {
  IRQL_AT_MOST(DISPATCH_LEVEL);
  if (PPWR_EVENT_WATCHER watcher = Watcher.load(std::memory_order_acquire)) watcher(Disk, Event, Cause);
}
