/*
 * Writes a trace of each pass-through command: one line before it is sent, then one with its
 * status and duration, followed by a hex dump of the data-in at level 2. The level is held in an
 * atomic and is read once from QVL_VERBOSE unless it was set first. The sink and the program name
 * sit behind a mutex that Write also takes, so lines from several threads come out whole. The
 * Format calls build the text, and the Trace calls check the level before handing that text to
 * Write.
 */
#include "tool/scsi/CommandTrace.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/aspi/wnaspi32.h"
#include "tool/scsi/SenseText.h"

namespace {

// -1 marks a level that was neither set nor read from the environment yet. SetCommandTraceLevel
// turns a negative level into 0, so a level that was set never looks unset.
constexpr int kUnset = -1;
std::atomic<int> traceLevel{kUnset};
std::mutex sinkMutex;  // lines of commands on several threads stay whole
std::FILE* traceSink = nullptr;
std::string traceProgram;

int LevelFromEnvironment() {
  const char* value = std::getenv("QVL_VERBOSE");
  // Only a single digit counts: "2" gives 2, while "", "12", "-1" or "v" give 0, which leaves the
  // trace off.
  if (value == nullptr || value[0] < '0' || value[0] > '9' || value[1] != '\0') return 0;
  return value[0] - '0';
}

const char* CommandName(std::span<const std::uint8_t> cdb) {
  if (cdb.empty()) return "(empty)";
  switch (cdb[0]) {
    case 0x00: return "TEST UNIT READY";
    case 0x03: return "REQUEST SENSE";
    // Bit 0 of byte 1 is the EVPD bit, so a CDB starting 12 01 is named INQUIRY (VPD).
    case 0x12: return cdb.size() > 1 && (cdb[1] & 0x01) ? "INQUIRY (VPD)" : "INQUIRY";
    case 0x15: return "MODE SELECT(6)";
    case 0x1A: return "MODE SENSE(6)";
    case 0x1B: return "START STOP UNIT";
    case 0x1E: return "PREVENT ALLOW MEDIUM REMOVAL";
    case 0x25: return "READ CAPACITY(10)";
    case 0x35: return "SYNCHRONIZE CACHE(10)";
    case 0x5A: return "MODE SENSE(10)";
    // Opcode 9Eh carries a service action in the low five bits of byte 1; 10h there is READ
    // CAPACITY(16), and any other value gets the generic name.
    case 0x9E: return cdb.size() > 1 && (cdb[1] & 0x1F) == 0x10 ? "READ CAPACITY(16)" : "SERVICE ACTION IN(16)";
    case 0xA0: return "REPORT LUNS";
    default: return "command";
  }
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  char two[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The first byte has no leading space, so {0x12, 0x00} gives "12 00"; four chars hold the
    // space, two digits and the terminator.
    std::snprintf(two, sizeof two, i == 0 ? "%02x" : " %02x", bytes[i]);
    text += two;
  }
  return text;
}

std::string Address(const TracedCommand& c) {
  return std::to_string(c.adapter) + ":" + std::to_string(c.target) + ":" + std::to_string(c.lun);
}

const char* TargetStatusName(std::uint8_t status) {
  switch (status) {
    case 0x00: return "GOOD";
    case 0x02: return "CHECK CONDITION";
    case 0x04: return "CONDITION MET";
    case 0x08: return "BUSY";
    case 0x18: return "RESERVATION CONFLICT";
    case 0x28: return "TASK SET FULL";
    case 0x30: return "ACA ACTIVE";
    case 0x40: return "TASK ABORTED";
    default: return nullptr;
  }
}

std::string Status(const TracedOutcome& o) {
  char text[96];
  // Order of precedence: a known ASPI status wins, then a nonzero host adapter status, then a
  // named target status (with decoded sense only on CHECK CONDITION), and last the raw numbers.
  switch (o.aspiStatus) {
    case SS_COMP: return "GOOD";
    case SS_PENDING: return "no answer within the bound";
    case SS_ABORTED: return "aborted";
    case SS_NO_DEVICE: return "no device at this address";
    case SS_INVALID_HA: return "no such host adapter";
    case SS_INVALID_SRB: return "request refused by the pass-through library";
    case SS_BUFFER_TOO_BIG: return "transfer too long for the adapter";
    default: break;
  }
  if (o.hostAdapterStatus != 0) {
    std::snprintf(text, sizeof text, "host adapter status %02Xh%s", o.hostAdapterStatus,
                  o.hostAdapterStatus == HASTAT_SEL_TO ? " (selection timeout)" : "");
    return text;
  }
  if (const char* name = TargetStatusName(o.targetStatus)) {
    std::string status = name;
    if (o.targetStatus == 0x02) status += ", " + DescribeSense(o.sense);
    return status;
  }
  std::snprintf(text, sizeof text, "ASPI status %02Xh, target status %02Xh", o.aspiStatus, o.targetStatus);
  return text;
}

// 16 bytes a line: offset, bytes in two groups of eight, printable ASCII.
std::string Dump(std::span<const std::uint8_t> bytes) {
  std::string text;
  char piece[32];
  // Example: 20 bytes give two lines, the second at offset 10 with four bytes. The missing bytes
  // are padded with three spaces each so the ASCII column lines up. Every dump line begins with a
  // space, which Write uses to leave out the program's name.
  for (std::size_t line = 0; line < bytes.size(); line += 16) {
    std::snprintf(piece, sizeof piece, " %02zx    ", line);
    text += piece;
    std::string ascii;
    for (std::size_t i = line; i < line + 16; ++i) {
      // An extra space before the ninth byte splits the two groups of eight.
      if (i == line + 8) text += ' ';
      if (i < bytes.size()) {
        std::snprintf(piece, sizeof piece, " %02x", bytes[i]);
        ascii += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
      } else {
        std::snprintf(piece, sizeof piece, "   ");
      }
      text += piece;
    }
    text += "    " + ascii + "\n";
  }
  return text;
}

void Write(const std::string& lines) {
  std::lock_guard lock(sinkMutex);
  std::FILE* sink = traceSink != nullptr ? traceSink : stderr;
  // An empty stored name falls back to the running program's short name.
  const std::string& program = traceProgram.empty() ? std::string(program_invocation_short_name) : traceProgram;
  std::size_t start = 0;
  while (start < lines.size()) {
    // Text without a final newline still writes its last piece: find gives npos, substr takes the
    // rest and the loop stops. A trailing newline ends the loop without writing an empty line.
    const std::size_t end = lines.find('\n', start);
    const std::string line = lines.substr(start, end - start);
    // Dump lines keep their columns; the rest carry the program's name.
    if (!line.empty() && line[0] == ' ') std::fprintf(sink, "%s\n", line.c_str());
    else std::fprintf(sink, "%s: %s\n", program.c_str(), line.c_str());
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Flushed while the lock is still held, so each batch reaches even a buffered file before
  // another thread writes.
  std::fflush(sink);
}

}  // namespace

void SetCommandTraceLevel(int level) { traceLevel.store(level < 0 ? 0 : level); }

int CommandTraceLevel() {
  int level = traceLevel.load();
  // The first caller reads the environment. compare_exchange lets only one thread store its
  // reading. A thread that loses, or finds a level that SetCommandTraceLevel stored meanwhile,
  // returns the stored value instead.
  if (level == kUnset) {
    level = LevelFromEnvironment();
    int expected = kUnset;
    if (!traceLevel.compare_exchange_strong(expected, level)) level = expected;
  }
  return level;
}

void SetCommandTraceSink(std::FILE* sink, const char* program) {
  std::lock_guard lock(sinkMutex);
  traceSink = sink;
  traceProgram = program != nullptr ? program : "";
}

std::string FormatCommandSent(const TracedCommand& c) {
  std::string line = Address(c) + " " + CommandName(c.cdb) + " cdb: [" + Hex(c.cdb) + "]";
  switch (c.direction) {
    case TraceDirection::In: line += ", data-in " + std::to_string(c.length) + " bytes"; break;
    case TraceDirection::Out: line += ", data-out " + std::to_string(c.length) + " bytes"; break;
    case TraceDirection::None: line += ", no data"; break;
  }
  return line + "\n";
}

std::string FormatCommandDone(const TracedCommand& c, const TracedOutcome& o, int level) {
  char duration[32];
  // Microseconds shown as milliseconds with three decimals, so 1534 µs gives "1.534 ms".
  std::snprintf(duration, sizeof duration, "%.3f ms", static_cast<double>(o.duration.count()) / 1000.0);
  std::string lines = Address(c) + " " + CommandName(c.cdb) + ": " + Status(o) + ", " + duration + "\n";
  // A dump needs level 2, a data-in command and an ASPI completion, so a failed or unanswered read
  // is never dumped.
  if (level >= 2 && c.direction == TraceDirection::In && o.aspiStatus == SS_COMP) lines += Dump(o.dataIn);
  return lines;
}

void TraceCommandSent(const TracedCommand& command) {
  // While tracing is off, the line is not even formatted.
  if (CommandTraceLevel() > 0) Write(FormatCommandSent(command));
}

void TraceCommandDone(const TracedCommand& command, const TracedOutcome& outcome) {
  const int level = CommandTraceLevel();
  if (level > 0) Write(FormatCommandDone(command, outcome, level));
}
