/*
 * A thread-safe event log for the simulated machine, plus helpers that turn its raw bytes and
 * codes into text. Each Trace method takes the same mutex, so producers on several threads can
 * call Add while a tool reads. Readers get copies and never references into the log. HexBytes,
 * CommandName and SrbFunctionName are pure lookups that use no trace state.
 */
#include "platform/kernel/sim/trace.h"

#include <cstdio>

namespace qvl::kernel::sim {

// Events keep the order in which Add calls got the mutex, which across threads is the order they
// finished.
void Trace::Add(TraceEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

// Returns a copy, so the caller can walk it after the lock is dropped while other threads keep
// adding.
std::vector<TraceEvent> Trace::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Filters by kind on the copy it builds, so the order among commands is the same as in Events.
std::vector<TraceEvent> Trace::Commands() const {
  std::lock_guard lock(mutex_);
  std::vector<TraceEvent> commands;
  for (const TraceEvent& e : events_) {
    if (e.kind == TraceEvent::Kind::kCommand) commands.push_back(e);
  }
  return commands;
}

void Trace::Clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// Two hex digits and the terminator fit in four chars, and a space goes only between bytes: {0x1A,
// 0x08} gives "1A 08", and an empty vector gives "".
std::string HexBytes(const std::vector<UCHAR>& bytes) {
  std::string text;
  char hex[4];
  for (UCHAR b : bytes) {
    std::snprintf(hex, sizeof hex, "%02X", b);
    if (!text.empty()) text += ' ';
    text += hex;
  }
  return text;
}

const char* CommandName(UCHAR opcode) {
  switch (opcode) {
    case 0x00: return "TEST UNIT READY";
    case 0x03: return "REQUEST SENSE";
    case 0x08: return "READ(6)";
    case 0x0A: return "WRITE(6)";
    case 0x12: return "INQUIRY";
    case 0x15: return "MODE SELECT(6)";
    case 0x1A: return "MODE SENSE(6)";
    case 0x1B: return "START STOP UNIT";
    case 0x1E: return "PREVENT ALLOW MEDIUM REMOVAL";
    case 0x25: return "READ CAPACITY(10)";
    case 0x28: return "READ(10)";
    case 0x2A: return "WRITE(10)";
    default: return "";
  }
}

// Codes other than these three all map to the same fallback text.
const char* SrbFunctionName(UCHAR function) {
  switch (function) {
    case SRB_FUNCTION_EXECUTE_SCSI: return "EXECUTE SCSI";
    case SRB_FUNCTION_RELEASE_QUEUE: return "RELEASE QUEUE";
    case SRB_FUNCTION_FLUSH_QUEUE: return "FLUSH QUEUE";
    default: return "UNKNOWN FUNCTION";
  }
}

}  // namespace qvl::kernel::sim
