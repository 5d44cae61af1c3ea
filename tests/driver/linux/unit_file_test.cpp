// The systemd unit of qvlpwrd as systemd itself reads it: with the reload
// and the limits, and not one complaint from `systemd-analyze verify` (which
// only warns, exit code 0, about a value it cannot parse). ExecStart names
// the program built here, since verify checks that it can be run.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace {

TEST(UnitFileTest, SystemdAcceptsTheUnitWithItsReloadAndLimits) {
  std::ifstream in(QVLPWRD_UNIT);
  ASSERT_TRUE(in) << QVLPWRD_UNIT;
  std::stringstream text;
  text << in.rdbuf();
  const std::string unit = text.str();
  for (const char* line : {"\nExecReload=/bin/kill -HUP $MAINPID\n", "\nLimitNOFILE=", "\nTasksMax=", "\nMemoryMax="}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }

  if (std::system("command -v systemd-analyze > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd): the unit cannot be verified here";
  }
  qvl::test::TempDir dir;
  const std::string copy = dir.File("qvlpwrd.service");
  std::ofstream(copy) << std::regex_replace(unit, std::regex("/usr/bin/qvlpwrd"), QVLPWRD_PATH);
  FILE* verify = popen(("systemd-analyze verify --man=no " + copy + " 2>&1").c_str(), "r");
  ASSERT_NE(verify, nullptr);
  std::string said;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, verify) != nullptr) said += chunk;
  const int status = pclose(verify);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_EQ(said, "") << "every line of systemd-analyze is a complaint";
}

}  // namespace
