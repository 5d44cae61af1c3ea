/*
 * Interlocked list operations: each one takes the spin lock through the shared internal helpers,
 * runs the plain operation from lists.h and releases the lock. Each reports the neighbour it saw
 * before the change.
 */
#include "platform/kernel/lists.h"

#include "platform/kernel/internal.h"

using qvl::kernel::internal::AcquireInterlockedListLock;
using qvl::kernel::internal::ReleaseInterlockedListLock;

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
  // If the lock cannot be taken, the list is left untouched and null is returned, the same answer
  // as for an empty list.
  if (!AcquireInterlockedListLock(lock, "ExInterlockedInsertTailList")) return nullptr;
  // Read before the insertion, because afterwards head->Blink is the new entry itself.
  PLIST_ENTRY last = IsListEmpty(head) ? nullptr : head->Blink;
  InsertTailList(head, entry);
  ReleaseInterlockedListLock(lock, "ExInterlockedInsertTailList");
  return last;
}

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
  if (!AcquireInterlockedListLock(lock, "ExInterlockedInsertHeadList")) return nullptr;
  PLIST_ENTRY first = IsListEmpty(head) ? nullptr : head->Flink;
  InsertHeadList(head, entry);
  ReleaseInterlockedListLock(lock, "ExInterlockedInsertHeadList");
  return first;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock) {
  if (!AcquireInterlockedListLock(lock, "ExInterlockedRemoveHeadList")) return nullptr;
  PLIST_ENTRY entry = IsListEmpty(head) ? nullptr : RemoveHeadList(head);
  ReleaseInterlockedListLock(lock, "ExInterlockedRemoveHeadList");
  return entry;
}
