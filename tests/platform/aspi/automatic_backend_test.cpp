// With QVL_ASPI unset: the SCSI generic transport where it reaches a device,
// otherwise the emulated machine, never without a line that says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "platform/aspi/backend_factory.h"
#include "platform/aspi/emulated_backend.h"
#include "platform/aspi/sg_backend.h"
#include "tests/platform/aspi/sg/fake_sysfs.h"

namespace qvl::aspi {
namespace {

using testing::FakeSysfs;

// Each case builds its own fake tree, then checks which backend AutomaticBackend picks and, for
// the emulated machine, that the last line of the error stream gives the case's reason.
TEST(AutomaticBackend, FallsBackToTheEmulatedMachineOnlyWithAReason) {
  const struct {
    const char* name;
    void (*setUp)(FakeSysfs&);
    bool emulated;
    const char* reason;  // in the fallback line
  } cases[] = {
      {"no sg nodes", [](FakeSysfs& t) { t.AddHost(0); }, true, "no SCSI generic nodes in"},
      {"sg nodes but no sysfs",
       [](FakeSysfs& t) {
         // An sg node under dev while sys is removed, so there are nodes but no hosts to scan.
         FakeSysfs::Write(t.dev() / "sg0", "");
         std::filesystem::remove_all(t.sys());
       },
       true, "the SCSI generic transport has no SCSI hosts"},
      {"only devices ASPI cannot address",
       [](FakeSysfs& t) {
         t.AddHost(0);
         // By the case name, this target number puts the device out of the transport's reach, so
         // the backend still falls back.
         t.AddSg(0, "0:0:20:0");
       },
       true, "finds no device it can address"},
      {"a reachable device", [](FakeSysfs& t) {
         t.AddHost(0);
         t.AddSg(0, "0:0:1:0");
       },
       false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSysfs tree;
    c.setUp(tree);
    std::ostringstream errors;
    auto backend = AutomaticBackend(tree.sys(), tree.dev(), errors);
    ASSERT_NE(backend, nullptr);
    // Exactly one of the two casts must succeed, and which one is set by the case.
    EXPECT_EQ(dynamic_cast<EmulatedBackend*>(backend.get()) != nullptr, c.emulated);
    EXPECT_EQ(dynamic_cast<SgBackend*>(backend.get()) != nullptr, !c.emulated);
    const std::string text = errors.str();
    if (!c.emulated) {
      EXPECT_EQ(text, "");
      continue;
    }
    // The fallback line is the last; above it only devices the transport named.
    const auto last = text.rfind('\n', text.size() - 2) + 1;
    const std::string line = text.substr(last == std::string::npos ? 0 : last);
    EXPECT_NE(line.find(c.reason), std::string::npos) << text;
    EXPECT_NE(line.find("emulated machine instead"), std::string::npos) << text;
    EXPECT_NE(line.find("QVL_ASPI"), std::string::npos) << text;
    // The transport's own message must not appear; only the single fallback line may.
    EXPECT_EQ(text.find("sg backend has"), std::string::npos) << "the transport's own line is folded in: " << text;
  }
}

TEST(AutomaticBackend, DevicesOutOfReachAreNamedAboveTheFallbackLine) {
  FakeSysfs tree;
  tree.AddHost(0);
  tree.AddSg(0, "0:0:20:0");
  tree.AddSg(1, "0:0:2:9");
  std::ostringstream errors;
  AutomaticBackend(tree.sys(), tree.dev(), errors);
  const std::string text = errors.str();
  // Two lines, one per unaddressable device, plus the fallback line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  EXPECT_NE(text.find("cannot address 0:0:20:0"), std::string::npos) << text;
  EXPECT_NE(text.find("cannot address 0:0:2:9"), std::string::npos) << text;
}

}  // namespace
}  // namespace qvl::aspi
