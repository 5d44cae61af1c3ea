// qvlpwrd's log on stderr: one line per event, with a syslog priority. When
// stderr is systemd's journal stream (JOURNAL_STREAM names it) each line
// starts with "<N>" so the journal files it at that priority; otherwise it
// starts with "qvlpwrd: ".
#pragma once

#include <functional>
#include <mutex>
#include <ostream>
#include <string>

#include "platform/kernel/debug_print.h"

namespace qvl::qvlpwrd {

constexpr int kLogError = 3;
constexpr int kLogWarning = 4;
constexpr int kLogNotice = 5;
constexpr int kLogInfo = 6;
constexpr int kLogDebug = 7;

// Whether `journalStream` (JOURNAL_STREAM's value, "DEVICE:INODE") names the
// file open as `fd`.
bool IsJournalStream(const char* journalStream, int fd);

class DaemonLog {
 public:
  DaemonLog(std::ostream& out, bool journal) : out_(out), journal_(journal) {}

  void Say(int priority, const std::string& line);

  // The block device name of a disk by its SCSI address, or "".
  using NameOf = std::function<std::string(unsigned port, unsigned path, unsigned target, unsigned lun)>;
  void SetNames(NameOf names);

  // A line of the kernel's debug output. The driver's lines start with the
  // disk's address "P:A:T:L: "; the disk's block device name follows it.
  // Its power actions come at the warning level and go to the journal as
  // notices; errors stay errors.
  void Kernel(ULONG level, const std::string& line);
  kernel::DebugPrintSink Sink() {
    return [this](ULONG level, const std::string& line) { Kernel(level, line); };
  }

 private:
  std::ostream& out_;
  const bool journal_;
  std::mutex mutex_;
  NameOf names_;
};

}  // namespace qvl::qvlpwrd
