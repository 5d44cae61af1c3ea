// The view of every command for support: with `qvl -v` (or QVL_VERBOSE=1 for
// any program of the tool) each command the command layer sends is written
// to stderr as other SCSI tools write it, its CDB, direction and length
// before it goes out, then its status, sense (decoded) and duration; with
// `-vv` (QVL_VERBOSE=2) the data-in bytes follow, dumped with addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

enum class TraceDirection { None, In, Out };

// What one command was and how it ended, as the command layer saw it.
struct TracedCommand {
  std::uint8_t adapter = 0;
  std::uint8_t target = 0;
  std::uint8_t lun = 0;
  std::span<const std::uint8_t> cdb;
  TraceDirection direction = TraceDirection::None;
  std::uint32_t length = 0;
};

struct TracedOutcome {
  std::uint8_t aspiStatus = 0;  // SS_PENDING when no answer came within the bound
  std::uint8_t hostAdapterStatus = 0;
  std::uint8_t targetStatus = 0;
  std::span<const std::uint8_t> sense;
  std::span<const std::uint8_t> dataIn;  // the buffer after the command, for -vv
  std::chrono::microseconds duration{0};
};

// 0 off, 1 commands, 2 commands and data. Until set, QVL_VERBOSE decides.
void SetCommandTraceLevel(int level);
int CommandTraceLevel();
// Where the trace goes (stderr unless set) and the program name its lines
// start with (the running program's unless set).
void SetCommandTraceSink(std::FILE* sink, const char* program = nullptr);

// The lines themselves, each ending in a newline; written by the two calls
// below when the level asks for them.
std::string FormatCommandSent(const TracedCommand& command);
std::string FormatCommandDone(const TracedCommand& command, const TracedOutcome& outcome, int level);

void TraceCommandSent(const TracedCommand& command);
void TraceCommandDone(const TracedCommand& command, const TracedOutcome& outcome);
