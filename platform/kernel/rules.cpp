/*
 * Turns a broken kernel rule either into one stderr line and an abort, or into an entry in the
 * single installed RuleRecorder, and keeps per-fault countdowns that make a service's next calls
 * fail. ReportRule reads the recorder pointer under g_handlerMutex, so a recorder's destructor
 * waits until any report in progress is finished. The recorder's own mutex guards its lists,
 * because reports can come from other threads. FailNext arms a countdown, internal::TakeFault
 * spends it one call at a time, and ResetForTest clears it after tearing down scheduling, objects,
 * requests and pool, in that order.
 */
#include "platform/kernel/rules.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/kernel/internal.h"

namespace qvl::kernel {
namespace {

std::mutex g_handlerMutex;
RuleRecorder* g_recorder = nullptr;

// Sized from the last enumerator, so any new Fault must come before kTimerInitialization or this
// count must name the new last one.
constexpr int kFaultKinds = static_cast<int>(Fault::kTimerInitialization) + 1;
// One countdown per Fault; zero means no failure is armed.
std::array<std::atomic<int>, kFaultKinds> g_faults{};

}  // namespace

const char* RuleName(Rule rule) {
  switch (rule) {
    case Rule::kWaitAtDispatchLevel: return "wait at DISPATCH_LEVEL or above";
    case Rule::kIrqlTooHigh: return "service called above its IRQL";
    case Rule::kRoutineAboveStatedIrql: return "routine called above the IRQL it states";
    case Rule::kRaiseIrqlLowers: return "KfRaiseIrql to a lower level";
    case Rule::kLowerIrqlRaises: return "KfLowerIrql to a higher level";
    case Rule::kIrqlNotRestored: return "routine returned at another IRQL";
    case Rule::kSpinLockNotHeld: return "spin lock released by a thread that does not hold it";
    case Rule::kSpinLockAcquiredTwice: return "spin lock acquired twice by the same thread";
    case Rule::kSpinLockHeldOnReturn: return "routine returned holding a spin lock";
    case Rule::kRequestCompletedTwice: return "request completed twice";
    case Rule::kRequestUsedAfterFree: return "request used after it was freed";
    case Rule::kRequestRanPastOwner: return "allocated request completed past its owner";
    case Rule::kRequestCancelRoutineSet: return "request completed with a cancel routine set";
    case Rule::kNoStackLocation: return "IofCallDriver with no stack location left";
    case Rule::kRequestToDeletedDevice: return "request sent to a deleted device";
    case Rule::kDeviceDeletedWhileAttached: return "device deleted while attached";
    case Rule::kPoolFreedTwice: return "pool freed twice";
    case Rule::kPoolNotAllocated: return "pool freed that was never allocated";
    case Rule::kPoolTagMismatch: return "pool freed with another tag";
    case Rule::kPoolLeaked: return "pool still allocated";
    case Rule::kRequestLeaked: return "request still allocated";
    case Rule::kMdlLeaked: return "buffer description still allocated";
    case Rule::kMdlPagesStillLocked: return "buffer description locked state broken";
    case Rule::kReferenceLeaked: return "object reference never dropped";
    case Rule::kWorkItemQueuedTwice: return "work item queued twice";
    case Rule::kBadArgument: return "service given an object it cannot work on";
  }
  // Reached only for a value outside the enumerators, such as an integer cast to Rule.
  return "unknown rule";
}

void ReportRule(Rule rule, const std::string& detail) {
  {
    std::lock_guard lock(g_handlerMutex);
    // With a recorder installed, the report is recorded and the function returns, so the caller
    // can go on and skip the harmful part of its work.
    if (g_recorder != nullptr) {
      std::lock_guard recorded(g_recorder->mutex_);
      g_recorder->rules_.push_back(rule);
      g_recorder->messages_.push_back(std::string(RuleName(rule)) + ": " + detail);
      return;
    }
  }
  // Without a recorder, the report prints and aborts; the flush makes sure the line is written
  // before abort() ends the process.
  std::fprintf(stderr, "kernel rule broken: %s: %s\n", RuleName(rule), detail.c_str());
  std::fflush(stderr);
  std::abort();
}

RuleRecorder::RuleRecorder() {
  std::lock_guard lock(g_handlerMutex);
  // A second live recorder stops the program instead of replacing the first.
  if (g_recorder != nullptr) {
    std::fprintf(stderr, "RuleRecorder: only one may record at a time\n");
    std::abort();
  }
  g_recorder = this;
}

RuleRecorder::~RuleRecorder() {
  std::lock_guard lock(g_handlerMutex);
  g_recorder = nullptr;
}

std::vector<Rule> RuleRecorder::Rules() const {
  std::lock_guard lock(mutex_);
  return rules_;
}

bool RuleRecorder::Saw(Rule rule) const { return Count(rule) > 0; }

int RuleRecorder::Count(Rule rule) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  // Duplicates count separately: two kPoolLeaked reports give 2.
  for (Rule r : rules_) n += r == rule ? 1 : 0;
  return n;
}

std::string RuleRecorder::Last() const {
  std::lock_guard lock(mutex_);
  return messages_.empty() ? "" : messages_.back();
}

std::vector<std::string> RuleRecorder::Messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

void RuleRecorder::Clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
  messages_.clear();
}

// Overwrites rather than adds: FailNext(f, 2) followed by FailNext(f, 1) leaves one failure. A
// count of zero or less arms nothing.
void FailNext(Fault fault, int count) { g_faults[static_cast<int>(fault)] = count; }

void ResetForTest() {
  internal::ResetScheduling();
  internal::ResetObjects();
  internal::ResetRequests();
  internal::ResetPool();
  // Checked after the other resets. The IRQL is forced back to PASSIVE_LEVEL so the next test
  // starts there, which only happens once a recorder has let the report return.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    ReportRule(Rule::kIrqlNotRestored,
               "the test thread is at IRQL " + std::to_string(KeGetCurrentIrql()) + " at reset");
    internal::SetIrql(PASSIVE_LEVEL);
  }
  internal::ClearFaults();
}

namespace internal {

bool TakeFault(Fault fault) {
  std::atomic<int>& left = g_faults[static_cast<int>(fault)];
  // On failure, compare_exchange_weak reloads n and the loop retries. With a count of 2 and three
  // racing callers, exactly two get true.
  for (int n = left.load(); n > 0;) {
    if (left.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

void ClearFaults() {
  for (auto& f : g_faults) f = 0;
}

bool RequireIrqlAtMost(KIRQL highest, const char* call) {
  KIRQL now = KeGetCurrentIrql();
  // Returns false only after reporting, so a caller under a recorder can skip the call's work.
  if (now <= highest) return true;
  ReportRule(Rule::kIrqlTooHigh, std::string(call) + " at IRQL " + std::to_string(now) +
                                     " (allowed up to " + std::to_string(highest) + ")");
  return false;
}

std::string Describe(const void* object) {
  char text[32];
  // snprintf truncates to the buffer rather than writing past it.
  std::snprintf(text, sizeof text, "%p", object);
  return text;
}

}  // namespace internal
}  // namespace qvl::kernel
