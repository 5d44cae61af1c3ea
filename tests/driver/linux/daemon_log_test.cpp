// qvlpwrd's log lines: the journal's priority prefixes when stderr is the
// journal stream, the disk's block device after its address.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "driver/qvlpwrd/daemon_log.h"
#include "support/temp_dir.h"

namespace qvl::qvlpwrd {
namespace {

// The value is compared with the file behind fd as decimal "st_dev:st_ino" and must match exactly;
// another inode, an unset or empty value, text, or a trailing character all fail.
TEST(DaemonLogTest, JournalStreamIsRecognisedOnlyForTheFileItNames) {
  test::TempDir dir;
  const int fd = ::open(dir.File("err").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  const std::string trailing = mine + "x";
  struct Case {
    const char* value;
    bool journal;
  };
  for (const Case& c : {Case{mine.c_str(), true}, Case{other.c_str(), false}, Case{nullptr, false},
                        Case{"", false}, Case{"journal", false}, Case{trailing.c_str(), false}}) {
    EXPECT_EQ(IsJournalStream(c.value, fd), c.journal) << (c.value ? c.value : "(unset)");
  }
  ::close(fd);
}

// With the journal, each line starts with a syslog priority in angle brackets (warning 5, error 3,
// info 6) and no program name; without it, "qvlpwrd: " leads.
TEST(DaemonLogTest, KernelLinesCarryPriorityAndBlockDevice) {
  struct Case {
    bool journal;
    ULONG level;
    const char* line;
    const char* expected;
  };
  const Case cases[] = {
      {true, DPFLTR_WARNING_LEVEL, "1:0:2:0: idle spin-down: no request for more than 60 s, the idle limit",
       "<5>1:0:2:0 (sdb): idle spin-down: no request for more than 60 s, the idle limit\n"},
      {true, DPFLTR_ERROR_LEVEL, "1:0:2:0: spin-up failed, SrbStatus 04h; counts as stopped",
       "<3>1:0:2:0 (sdb): spin-up failed, SrbStatus 04h; counts as stopped\n"},
      {true, DPFLTR_INFO_LEVEL, "9:0:0:0: attached as disk 3, unmanaged", "<6>9:0:0:0: attached as disk 3, unmanaged\n"},
      {false, DPFLTR_WARNING_LEVEL, "1:0:2:0: stopped (PWR_STOPPED)", "qvlpwrd: 1:0:2:0 (sdb): stopped (PWR_STOPPED)\n"},
      {false, DPFLTR_INFO_LEVEL, "disk 1: filters removed", "qvlpwrd: disk 1: filters removed\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    DaemonLog log(out, c.journal);
    // The names callback maps only 1:0:2:0 to sdb. An empty name, as for 9:0:0:0, leaves the
    // address with no device in parentheses, and a line without an address passes unchanged.
    log.SetNames([](unsigned p, unsigned a, unsigned t, unsigned l) {
      return p == 1 && a == 0 && t == 2 && l == 0 ? std::string("sdb") : std::string();
    });
    log.Sink()(c.level, c.line);
    EXPECT_EQ(out.str(), c.expected);
  }
}

}  // namespace
}  // namespace qvl::qvlpwrd
