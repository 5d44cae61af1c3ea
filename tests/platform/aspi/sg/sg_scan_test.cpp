// The adapters and device addresses the sg backend derives from sysfs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/aspi/sg_backend.h"
#include "platform/aspi/wnaspi32.h"
#include "tests/platform/aspi/sg/fake_sysfs.h"

namespace qvl::aspi {
namespace {

using testing::FakeSysfs;

// Keeps the NUL bytes, so comparing with Padded checks the whole 16-byte field.
std::string Text(const std::array<std::uint8_t, 16>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Pads with NULs to the 16 bytes of an ASPI text field, e.g. "ahci" plus 12 NULs.
std::string Padded(const std::string& s) { return s + std::string(16 - s.size(), '\0'); }

std::uint32_t MaxTransfer(const AdapterInfo& info) {
  // Bytes 4 to 7 of unique, read little-endian, e.g. 00 00 01 00 gives 65536; the cast keeps the
  // shift by 24 in unsigned arithmetic.
  return info.unique[4] | info.unique[5] << 8 | info.unique[6] << 16 | static_cast<std::uint32_t>(info.unique[7]) << 24;
}

// Answers every SG_IO with GOOD and remembers which node each command went to.
struct NodeRecorder {
  std::vector<std::string> sentTo;
  // Maps each descriptor this recorder opened to its path, so sgIo can name the node a command
  // went to.
  std::map<int, std::string> openNodes;

  SgSystemCalls Calls() {
    SgSystemCalls calls;
    calls.open = [this](const std::string& path, int flags) {
      // The real node file in the fake dev tree is opened, so a missing node fails with its real
      // errno.
      const int fd = ::open(path.c_str(), flags);
      if (fd < 0) return -errno;
      openNodes[fd] = path;
      return fd;
    };
    calls.sgIo = [this](int fd, sg_io_hdr_t&) {
      // operator[] records an empty name for a descriptor this recorder did not open.
      sentTo.push_back(openNodes[fd]);
      return 0;
    };
    return calls;
  }
};

class SgScan : public ::testing::Test {
 protected:
  SgBackend Make() { return SgBackend(tree.sys(), tree.dev(), recorder.Calls(), errors); }

  // Where a TEST UNIT READY to the address went: the node name, or the ASPI status.
  std::string Route(SgBackend& backend, std::uint8_t adapter, std::uint8_t target, std::uint8_t lun) {
    // Cleared first so that the count below belongs to this command alone.
    recorder.sentTo.clear();
    ScsiCommand tur;
    tur.adapter = adapter;
    tur.target = target;
    tur.lun = lun;
    tur.cdb = {0x00, 0, 0, 0, 0, 0};
    const ScsiOutcome out = backend.Execute(tur);
    // The status is checked first, so a refused command reads as "status N" rather than as a send
    // count.
    if (out.srbStatus != SS_COMP) return "status " + std::to_string(out.srbStatus);
    if (recorder.sentTo.size() != 1) return "sent " + std::to_string(recorder.sentTo.size()) + " times";
    return std::filesystem::path(recorder.sentTo[0]).filename().string();
  }

  FakeSysfs tree;
  NodeRecorder recorder;
  std::ostringstream errors;
};

// Adapter N is host N: a host number that no host has is a gap whose
// inquiry fails, so that the numbers of the others never move.
TEST_F(SgScan, AdapterNumbersAreHostNumbers) {
  tree.AddHost(10, "usb-storage");
  tree.AddHost(2, "mpt3sas");
  tree.AddHost(0, "ahci");
  // These three entries are not numbered host directories and must not become adapters; host7
  // being a file leaves adapter 7 as a gap.
  FakeSysfs::Write(tree.sys() / "class" / "scsi_host" / "hostile", "");  // not a host
  FakeSysfs::Write(tree.sys() / "class" / "scsi_host" / "host7", "");    // a file, not a host
  std::filesystem::create_directories(tree.sys() / "class" / "scsi_host" / "hostX");

  SgBackend backend = Make();
  // The count is the highest host number plus one (10 + 1), gaps included.
  ASSERT_EQ(backend.AdapterCount(), 11);
  const std::map<std::uint8_t, const char*> expected = {{0, "ahci"}, {2, "mpt3sas"}, {10, "usb-storage"}};
  // The loop runs one past the last adapter, so adapter 11 must fail as well.
  for (std::uint8_t a = 0; a <= 11; ++a) {
    AdapterInfo info;
    const auto it = expected.find(a);
    ASSERT_EQ(backend.InquireAdapter(a, info), it != expected.end()) << int(a);
    if (it == expected.end()) continue;
    EXPECT_EQ(Text(info.identifier), Padded(it->second)) << int(a);
    EXPECT_EQ(Text(info.managerId), Padded("QVL ASPI32"));
    // With no this_id and max_id the defaults are ID 7 and 16 targets, and with no queue the
    // transfer limit is 65536.
    EXPECT_EQ(info.scsiId, 7);
    EXPECT_EQ(info.unique[3], 16);
    EXPECT_EQ(MaxTransfer(info), 65536u);
  }
  EXPECT_EQ(errors.str(), "");
}

// A host that goes away, or one that comes, leaves every other device at
// its address: the USB reader unplugged, an iSCSI session logged in.
TEST_F(SgScan, HostsThatComeAndGoMoveNoOtherDevice) {
  tree.AddHost(1);
  tree.AddHost(3);
  tree.AddSg(0, "1:0:0:0");
  tree.AddSg(1, "3:0:2:0");
  SgBackend before = Make();
  EXPECT_EQ(Route(before, 1, 0, 0), "sg0");
  EXPECT_EQ(Route(before, 3, 2, 0), "sg1");

  std::filesystem::remove_all(tree.sys() / "class" / "scsi_generic" / "sg0");  // host 1 unplugged
  std::filesystem::remove_all(tree.sys() / "class" / "scsi_host" / "host1");
  tree.AddHost(4);                                                             // and a new host
  tree.AddSg(2, "4:0:0:0");
  SgBackend after = Make();
  // Host 4 is now the highest, so the count is 5; adapter 1 becomes a gap, and sg1 stays at 3:2:0.
  EXPECT_EQ(after.AdapterCount(), 5);
  EXPECT_EQ(Route(after, 3, 2, 0), "sg1");
  EXPECT_EQ(Route(after, 4, 0, 0), "sg2");
  EXPECT_EQ(Route(after, 1, 0, 0), "status " + std::to_string(SS_INVALID_HA));
}

// What the backend tells of a device without sending anything: its kernel
// address, type and nodes.
TEST_F(SgScan, DescribesEachDeviceAsLinuxNamesIt) {
  tree.AddHost(2);
  const auto disk = tree.AddSg(4, "2:1:3:0", 512);
  FakeSysfs::Write(disk / "type", "0\n");
  const auto tape = tree.AddSg(5, "2:0:5:0");
  FakeSysfs::Write(tape / "type", "1\n");
  // Of the tape's nodes nst0, st0, st0a and st0l, the case below expects st0.
  for (const char* node : {"nst0", "st0", "st0a", "st0l"}) std::filesystem::create_directories(tape / "scsi_tape" / node);
  tree.AddSg(6, "2:0:6:0");  // no type, no block or tape node

  SgBackend backend = Make();
  struct Case {
    std::uint8_t target;
    DeviceNames expected;
  } cases[] = {
      {3, {2, 1, 3, 0, 0, (tree.dev() / "sg4").string(), (tree.dev() / "sdsg4").string()}},
      {5, {2, 0, 5, 0, 1, (tree.dev() / "sg5").string(), (tree.dev() / "st0").string()}},
      {6, {2, 0, 6, 0, -1, (tree.dev() / "sg6").string(), ""}},
  };
  for (const Case& c : cases) {
    DeviceNames names;
    ASSERT_TRUE(backend.DescribeDevice(2, c.target, 0, names)) << int(c.target);
    EXPECT_EQ(std::tie(names.host, names.channel, names.target, names.lun, names.peripheralType),
              std::tie(c.expected.host, c.expected.channel, c.expected.target, c.expected.lun,
                       c.expected.peripheralType))
        << int(c.target);
    EXPECT_EQ(names.generic, c.expected.generic);
    EXPECT_EQ(names.device, c.expected.device);
  }
  DeviceNames names;
  // A target with no device and a host that does not exist are both reported as false.
  EXPECT_FALSE(backend.DescribeDevice(2, 4, 0, names));
  EXPECT_FALSE(backend.DescribeDevice(0, 3, 0, names));
  // Describing reads only sysfs; no command is sent.
  EXPECT_TRUE(recorder.sentTo.empty());
}

TEST_F(SgScan, IdentifierFallsBackAndLeavesAPathByte) {
  tree.AddHost(0, std::nullopt);
  tree.AddHost(1, "(null)");
  tree.AddHost(2, "a_very_long_driver_name");
  tree.AddHost(3, "tab\there");
  SgBackend backend = Make();
  ASSERT_EQ(backend.AdapterCount(), 4);
  // A missing name or "(null)" falls back to "hostN"; a long name is cut to 15 characters, so the
  // 16th byte stays NUL; a tab becomes '?'.
  const std::string expected[] = {Padded("host0"), Padded("host1"), Padded("a_very_long_dri"),
                                  Padded("tab?here")};
  for (std::uint8_t a = 0; a < 4; ++a) {
    AdapterInfo info;
    ASSERT_TRUE(backend.InquireAdapter(a, info));
    EXPECT_EQ(Text(info.identifier), expected[a]) << int(a);
  }
}

TEST_F(SgScan, HostAttributesThatAreExported) {
  const auto h0 = tree.AddHost(0);
  FakeSysfs::Write(h0 / "this_id", "5\n");
  FakeSysfs::Write(h0 / "max_id", "8\n");
  const auto h1 = tree.AddHost(1);
  // A this_id of -1 or an unparsable one falls back to 7, and a max_id of 128 is held to 16.
  FakeSysfs::Write(h1 / "this_id", "-1\n");  // the kernel's "none"
  FakeSysfs::Write(h1 / "max_id", "128\n");
  const auto h2 = tree.AddHost(2);
  FakeSysfs::Write(h2 / "this_id", "garbage\n");

  SgBackend backend = Make();
  AdapterInfo info;
  ASSERT_TRUE(backend.InquireAdapter(0, info));
  EXPECT_EQ(info.scsiId, 5);
  EXPECT_EQ(info.unique[3], 8);
  ASSERT_TRUE(backend.InquireAdapter(1, info));
  EXPECT_EQ(info.scsiId, 7);
  EXPECT_EQ(info.unique[3], 16);
  ASSERT_TRUE(backend.InquireAdapter(2, info));
  EXPECT_EQ(info.scsiId, 7);
}

TEST_F(SgScan, MaxTransferIsTheSmallestQueueOfTheHost) {
  tree.AddHost(0);
  tree.AddHost(1);
  tree.AddHost(2);
  tree.AddSg(0, "0:0:0:0", 1280);
  tree.AddSg(1, "0:0:1:0", 512);
  tree.AddSg(2, "0:0:2:0");  // a tape: no queue
  tree.AddSg(3, "1:0:0:0", std::uint64_t{1} << 60);  // nonsense that would overflow in bytes
  tree.AddSg(4, "2:0:3:0");
  tree.AddSg(5, "1:0:1:0", 0);  // a queue that says nothing

  SgBackend backend = Make();
  AdapterInfo info;
  ASSERT_TRUE(backend.InquireAdapter(0, info));
  // Host 0 takes its smallest queue, 512 (the tape has none), which gives 512 × 1024 bytes.
  EXPECT_EQ(MaxTransfer(info), 512u * 1024);
  ASSERT_TRUE(backend.InquireAdapter(1, info));
  // The huge queue is held to the cap, and the zero queue does not pull the limit down.
  EXPECT_EQ(MaxTransfer(info), SgBackend::kMaxTransferCap);
  ASSERT_TRUE(backend.InquireAdapter(2, info));
  // A host with only a tape has no queue to go by and gets the default 65536.
  EXPECT_EQ(MaxTransfer(info), 65536u);
}

TEST_F(SgScan, DevicesAreAddressedByAdapterTargetAndLun) {
  tree.AddHost(3);
  tree.AddHost(5);
  tree.AddSg(0, "5:0:2:0");
  tree.AddSg(1, "3:0:0:0");
  tree.AddSg(7, "3:0:0:1");
  tree.AddSg(12, "3:0:15:7");

  SgBackend backend = Make();
  EXPECT_EQ(Route(backend, 3, 0, 0), "sg1");
  EXPECT_EQ(Route(backend, 3, 0, 1), "sg7");
  EXPECT_EQ(Route(backend, 3, 15, 7), "sg12");
  EXPECT_EQ(Route(backend, 5, 2, 0), "sg0");
  // Host 5 exists but has nothing at 0:0, so this is no device, while missing hosts give an
  // invalid adapter.
  EXPECT_EQ(Route(backend, 5, 0, 0), "status " + std::to_string(SS_NO_DEVICE));
  for (std::uint8_t gap : {0, 1, 2, 4, 6}) {
    EXPECT_EQ(Route(backend, gap, 0, 0), "status " + std::to_string(SS_INVALID_HA)) << int(gap);
  }
  // Addressable, but behind six missing LUNs: a scan never gets there.
  EXPECT_EQ(errors.str(), "libwnaspi32: sg backend cannot address 3:0:15:7 (" + (tree.dev() / "sg12").string() +
                              "): the target has no LUN 0, and a scan stops at the first LUN that does not answer\n");
}

TEST_F(SgScan, EntriesAspiCannotAddressAreIgnoredAndNamed) {
  tree.AddHost(0);
  tree.AddSg(0, "0:0:16:0");  // target beyond ASPI's 0-15
  tree.AddSg(1, "0:0:1:8");   // LUN beyond 0-7
  tree.AddSg(2, "4:0:2:0");   // no such host
  tree.AddSg(3, "0:0:3:0");   // the one good device
  const auto generic = tree.sys() / "class" / "scsi_generic";
  // No device link; a link to something that is not H:C:T:L; a dangling link; bad names.
  std::filesystem::create_directories(generic / "sg4");
  std::filesystem::create_directories(tree.sys() / "devices" / "platform" / "sg5");
  std::filesystem::create_directories(generic / "sg5");
  std::filesystem::create_directory_symlink("../../../devices/platform", generic / "sg5" / "device");
  std::filesystem::create_directories(generic / "sg6");
  std::filesystem::create_directory_symlink("../../../devices/host0/target/0:0:6:0", generic / "sg6" / "device");
  std::filesystem::create_directories(generic / "sgx");
  // Names other than sgN, here "sg" and "bsg3", are ignored even though they point at the good
  // device's address.
  std::filesystem::create_directory_symlink("../../devices/host0/target/0:0:3:0", generic / "sg");
  std::filesystem::create_directory_symlink("../../devices/host0/target/0:0:3:0", generic / "bsg3");

  SgBackend backend = Make();
  ASSERT_EQ(backend.AdapterCount(), 1);
  EXPECT_EQ(Route(backend, 0, 3, 0), "sg3");
  // One line for each device that has an address the kernel knows; entries
  // without one are not devices to name.
  const std::string text = errors.str();
  // sg4, sg5, sg6 and sgx have no usable H:C:T:L, so they draw no line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  for (const char* expected : {"0:0:16:0 (", "): target 16 is above the 15", "0:0:1:8 (", "): LUN 8 is above the 7",
                               "4:0:2:0 (", "its SCSI host is not listed"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // The skipped devices stay unreachable, even by addresses beyond ASPI's range.
  EXPECT_EQ(Route(backend, 0, 16, 0), "status " + std::to_string(SS_NO_DEVICE));
  EXPECT_EQ(Route(backend, 0, 1, 8), "status " + std::to_string(SS_NO_DEVICE));
  for (std::uint8_t target = 0; target < 16; ++target) {
    if (target == 3) continue;
    for (std::uint8_t lun = 0; lun < 8; ++lun) {
      EXPECT_EQ(Route(backend, 0, target, lun), "status " + std::to_string(SS_NO_DEVICE))
          << int(target) << ":" << int(lun);
    }
  }
}

TEST_F(SgScan, DuplicateAddressKeepsTheLowestChannel) {
  tree.AddHost(0);
  tree.AddSg(0, "0:2:4:0");
  tree.AddSg(1, "0:0:4:0");
  tree.AddSg(2, "0:1:4:0");
  SgBackend backend = Make();
  // Channel 0 wins whatever the sg numbering, and the two others are dropped.
  EXPECT_EQ(Route(backend, 0, 4, 0), "sg1");
  const std::string text = errors.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  for (const char* dropped : {"cannot address 0:2:4:0 (", "cannot address 0:1:4:0 ("}) {
    EXPECT_NE(text.find(dropped), std::string::npos) << text;
  }
  // The reason is written once, though two entries are dropped.
  EXPECT_NE(text.find("same target and LUN as 0:0:4:0 on a lower channel"), std::string::npos) << text;
}

// A backend that cannot reach anything says why, in one line, and keeps going.
struct StartupCase {
  const char* name;
  void (*setUp)(FakeSysfs&);
  int adapters;
  const char* mentions;  // nullptr: no line at all
};

void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

class SgStartup : public ::testing::TestWithParam<StartupCase> {};

TEST_P(SgStartup, ReportsTheProblemInOneLine) {
  FakeSysfs tree;
  GetParam().setUp(tree);
  std::ostringstream errors;
  // Default system calls: the real open() runs against the fake dev tree.
  SgBackend backend(tree.sys(), tree.dev(), {}, errors);

  EXPECT_EQ(backend.AdapterCount(), GetParam().adapters);
  const std::string text = errors.str();
  if (GetParam().mentions == nullptr) {
    EXPECT_EQ(text, "");
    EXPECT_EQ(backend.StartupProblem(), "");
  } else {
    EXPECT_NE(text.find(GetParam().mentions), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    // The whole output is the prefix plus StartupProblem(), so the two always say the same thing.
    EXPECT_EQ(text, "libwnaspi32: sg backend " + backend.StartupProblem() + "\n");
  }
}

// Missing sysfs gives no adapters; a host with no scsi_generic class still counts as one adapter;
// one node missing from /dev is counted as 1 of 2; an empty tree is no problem at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, SgStartup,
    ::testing::Values(
        StartupCase{"NoSysfs", [](FakeSysfs& t) { std::filesystem::remove_all(t.sys()); }, 0,
                    "class/scsi_host"},
        StartupCase{"NoSgDriver",
                    [](FakeSysfs& t) {
                      t.AddHost(0);
                      std::filesystem::remove_all(t.sys() / "class" / "scsi_generic");
                    },
                    1, "sg driver"},
        StartupCase{"NodesMissingFromDev",
                    [](FakeSysfs& t) {
                      t.AddHost(0);
                      t.AddSg(0, "0:0:0:0");
                      t.AddSg(1, "0:0:1:0");
                      std::filesystem::remove(t.dev() / "sg1");
                    },
                    1, "cannot open 1 of 2 SCSI generic nodes"},
        StartupCase{"NoHostsIsNoProblem", [](FakeSysfs&) {}, 0, nullptr},
        StartupCase{"AllReachable",
                    [](FakeSysfs& t) {
                      t.AddHost(0);
                      t.AddSg(0, "0:0:0:0");
                    },
                    1, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SgStartupPermission, DeniedNodesAreNamed) {
  FakeSysfs tree;
  tree.AddHost(0);
  tree.AddSg(3, "0:0:0:0");
  SgSystemCalls calls;
  // Every open is refused with EACCES, yet the host still counts as an adapter, and the path is
  // named with the strerror text.
  calls.open = [](const std::string&, int) { return -EACCES; };
  std::ostringstream errors;
  SgBackend backend(tree.sys(), tree.dev(), calls, errors);
  EXPECT_EQ(backend.AdapterCount(), 1);
  EXPECT_NE(errors.str().find((tree.dev() / "sg3").string() + ": Permission denied"), std::string::npos)
      << errors.str();
}

}  // namespace
}  // namespace qvl::aspi
