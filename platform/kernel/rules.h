// The kernel's rules, checked at run time, and the test controls of the
// stand-in (fault injection, reset between tests).
//
// A broken rule ends the program with one line on stderr naming the rule,
// as the real system would stop. Tests of the stand-in itself install a
// recorder instead; the call that broke the rule then returns without doing
// the harmful part (documented at each service).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qvl::kernel {

enum class Rule {
  kWaitAtDispatchLevel,        // a wait that may block at DISPATCH_LEVEL or above
  kIrqlTooHigh,                // a service called above the level it allows
  kRoutineAboveStatedIrql,     // a driver routine called above the level it states
  kRaiseIrqlLowers,            // KfRaiseIrql to a level below the current one
  kLowerIrqlRaises,            // KfLowerIrql to a level above the current one
  kIrqlNotRestored,            // a routine returned at another IRQL than it was called at
  kSpinLockNotHeld,            // released by a thread that does not hold it
  kSpinLockAcquiredTwice,      // taken again by the thread that holds it
  kSpinLockHeldOnReturn,       // a routine returned holding a spin lock it took
  kRequestCompletedTwice,      // completed when no driver holds it
  kRequestUsedAfterFree,       // a freed request passed to a service
  kRequestRanPastOwner,        // an allocated request completed past its top without being kept
  kRequestCancelRoutineSet,    // completed with a cancel routine still set
  kNoStackLocation,            // IofCallDriver with no stack location left
  kRequestToDeletedDevice,     // IofCallDriver on a deleted device
  kDeviceDeletedWhileAttached, // IoDeleteDevice on a device still attached
  kPoolFreedTwice,
  kPoolNotAllocated,           // ExFreePool of memory the pool never gave out
  kPoolTagMismatch,            // ExFreePoolWithTag with another tag than the allocation's
  kPoolLeaked,                 // pool still allocated at reset
  kRequestLeaked,              // a request neither completed to its owner nor freed at reset
  kMdlLeaked,                  // a buffer description still allocated at reset
  kMdlPagesStillLocked,        // IoFreeMdl on locked pages, or unlock of unlocked ones
  kReferenceLeaked,            // a lookup's file reference never dropped
  kWorkItemQueuedTwice,        // queued again before its routine started
  kBadArgument,                // a service given an object it cannot work on
};

const char* RuleName(Rule rule);

// Reports a broken rule: the installed handler, or one line on stderr and
// abort(). `detail` names the call and the object.
void ReportRule(Rule rule, const std::string& detail);

// Records broken rules instead of stopping, for the stand-in's own tests.
// One at a time; restores stopping when destroyed. Thread-safe: rules may
// be broken on the timer or work-queue thread.
class RuleRecorder {
 public:
  RuleRecorder();
  ~RuleRecorder();
  RuleRecorder(const RuleRecorder&) = delete;
  RuleRecorder& operator=(const RuleRecorder&) = delete;

  std::vector<Rule> Rules() const;
  bool Saw(Rule rule) const;
  int Count(Rule rule) const;
  std::string Last() const;  // "<rule name>: <detail>" of the last report
  std::vector<std::string> Messages() const;  // every report, in that form
  void Clear();

 private:
  friend void ReportRule(Rule rule, const std::string& detail);
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<std::string> messages_;
};

// Services whose next calls can be made to fail, as they can on a machine
// short of memory.
enum class Fault {
  kPoolAllocation,    // ExAllocatePool* (never the must-succeed pool)
  kDeviceCreation,    // IoCreateDevice
  kSymbolicLink,      // IoCreateSymbolicLink
  kIrpAllocation,     // IoAllocateIrp and the Io*Build* requests
  kMdlAllocation,     // IoAllocateMdl
  kTimerInitialization,  // IoInitializeTimer
};
void FailNext(Fault fault, int count);

// Tears down everything the kernel holds: stops the timer and work-queue
// threads, drops timers and queued work items, deletes every device, link and
// driver object, then reports what a test left behind (pool under any tag,
// requests, buffer descriptions, references, a raised IRQL on this thread)
// as broken rules and frees it. Clears fault injection and the configuration
// information, and goes back to threaded scheduling. Call between tests,
// before the clock the kernel used is uninstalled.
void ResetForTest();

}  // namespace qvl::kernel
