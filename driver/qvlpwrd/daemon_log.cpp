/*
 * Writes the daemon's log. Kernel maps a kernel debug level to a syslog priority and, when a name
 * lookup is set, adds the disk's device name after a leading P:A:T:L address. Say then writes the
 * line under the lock, with the journal's "<N>" prefix or the program's name.
 */
#include "driver/qvlpwrd/daemon_log.h"

#include <sys/stat.h>

#include <cstdio>

namespace qvl::qvlpwrd {

bool IsJournalStream(const char* journalStream, int fd) {
  if (journalStream == nullptr || *journalStream == '\0') return false;
  unsigned long long device = 0, inode = 0;
  char tail = 0;
  // Exactly two fields must match: text after the inode, such as "8:1234x", makes sscanf return 3,
  // and the stream is then not the journal.
  if (std::sscanf(journalStream, "%llu:%llu%c", &device, &inode, &tail) != 2) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

void DaemonLog::Say(int priority, const std::string& line) {
  std::lock_guard lock(mutex_);
  if (journal_) {
    out_ << '<' << priority << '>' << line << std::endl;
  } else {
    out_ << "qvlpwrd: " << line << std::endl;
  }
}

void DaemonLog::SetNames(NameOf names) {
  std::lock_guard lock(mutex_);
  names_ = std::move(names);
}

void DaemonLog::Kernel(ULONG level, const std::string& line) {
  int priority = kLogInfo;
  switch (level) {
    case DPFLTR_ERROR_LEVEL: priority = kLogError; break;
    case DPFLTR_WARNING_LEVEL: priority = kLogNotice; break;
    case DPFLTR_TRACE_LEVEL: priority = kLogDebug; break;
    default: priority = kLogInfo;
  }
  std::string text = line;
  unsigned a[4];
  int used = 0;
  NameOf names;
  {
    std::lock_guard lock(mutex_);
    names = names_;
  }
  if (names && std::sscanf(line.c_str(), "%u:%u:%u:%u:%n", &a[0], &a[1], &a[2], &a[3], &used) == 4 && used > 0) {
    const std::string name = names(a[0], a[1], a[2], a[3]);
    // Example: "1:0:2:0: stopped" sets used to 8, so the name goes before the fourth colon, giving
    // "1:0:2:0 (sdb): stopped".
    if (!name.empty()) text = line.substr(0, used - 1) + " (" + name + ")" + line.substr(used - 1);
  }
  Say(priority, text);
}

}  // namespace qvl::qvlpwrd
