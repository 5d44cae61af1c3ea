// Machines: addressing on the bus, machine files and the demo machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>

#include "tests/emulation/initiator.h"

namespace qvl::emulation::testing {
namespace {

const Bytes kInquiry = {0x12, 0x00, 0x00, 0x00, 36, 0x00};
const Bytes kTur = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Sends one request to a bus address through the machine, so absent adapters, targets and LUNs get
// the bus's answer rather than a device's; the default 255-byte buffer holds a full 36-byte
// INQUIRY.
CommandResult Send(Machine& machine, std::uint8_t adapter, std::uint8_t target, std::uint8_t lun, const Bytes& cdb,
                   std::uint32_t transferLength = 255, std::int64_t nowMs = 0, const Bytes& dataOut = {}) {
  CommandRequest request;
  request.cdb = cdb;
  request.dataOut = dataOut;
  request.transferLength = transferLength;
  request.nowMs = nowMs;
  return machine.Execute(adapter, target, lun, request);
}

// Reduces a load to "loaded" or the error text, so error tests can search one string.
std::string Load(const std::string& text) {
  std::string error;
  auto machine = Machine::FromJson(text, error);
  if (machine) return "loaded";
  return error;
}

// ---- Addressing ---------------------------------------------------------------------

TEST(Bus, AbsentTargetsTimeOutAndNothingElse) {
  auto machine = Machine::Demo();
  // Four ways of addressing nothing: the adapter's own SCSI ID, a target beyond the narrow
  // adapter's 8, a wide target with no device, and an adapter that does not exist.
  const std::tuple<int, int, int> cases[] = {
      {0, 7, 0},   // the adapter's own ID
      {0, 12, 0},  // beyond the narrow bus, nothing there
      {1, 15, 0},  // an empty wide target
      {2, 0, 0},   // no adapter 2
  };
  for (const auto& [adapter, target, lun] : cases) {
    for (const Bytes& cdb : {kInquiry, kTur}) {
      const auto result = Send(*machine, adapter, target, lun, cdb);
      // A selection timeout means no device answered, so there is no status, data or sense, and
      // INQUIRY and TUR get the same.
      EXPECT_EQ(result.hostStatus, kHostSelectionTimeout) << adapter << ":" << target << ":" << lun;
      EXPECT_EQ(result.status, 0);
      EXPECT_TRUE(result.data.empty());
      EXPECT_TRUE(result.sense.empty());
    }
  }
}

TEST(Bus, ATargetAnswersForLunsItDoesNotHave) {
  auto machine = Machine::Demo();
  // Target 5 exists but has no LUN 2, so the target itself answers INQUIRY for it.
  const auto inquiry = Send(*machine, 0, 5, 2, kInquiry);  // the tape target has LUNs 0 and 1
  ASSERT_TRUE(IsGood(inquiry));
  ASSERT_EQ(inquiry.data.size(), 36u);
  // Peripheral qualifier 3 in the top three bits with type 1Fh means no device at this LUN; the
  // scan below stops a target's LUNs at this value.
  EXPECT_EQ(inquiry.data[0], 0x7F);  // qualifier 3, type 1Fh
  // Additional length 31 makes the standard 36-byte answer.
  EXPECT_EQ(inquiry.data[4], 31);
  EXPECT_EQ(Send(*machine, 0, 5, 2, kInquiry, 5).data.size(), 5u) << "truncated like any INQUIRY";
  // Any other command to a missing LUN gets CHECK CONDITION, as the MODE SENSE to LUN 7 of target
  // 0 shows too.
  EXPECT_TRUE(IsCheck(Send(*machine, 0, 5, 2, kTur), sense::kLunNotSupported));
  EXPECT_TRUE(IsCheck(Send(*machine, 0, 0, 7, {0x1A, 0x08, 0x3F, 0x00, 0xFF, 0x00}), sense::kLunNotSupported));
  // No Device object stands behind the missing LUN, while LUN 1 of the same target is the changer.
  EXPECT_EQ(machine->Find(0, 5, 2), nullptr);
  ASSERT_NE(machine->Find(0, 5, 1), nullptr);
  EXPECT_EQ(machine->Find(0, 5, 1)->Type(), device_type::kChanger);
}

TEST(Bus, CommandsFromSeveralThreadsKeepTheirOwnBlocks) {
  auto machine = Machine::Demo();
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Thread t owns LBAs t×50 to t×50+49, 0 to 199 in all, so no two threads write the same
        // block and each LBA fits the one-byte field of the 6-byte CDBs.
        const auto lba = static_cast<std::uint8_t>(t * kRounds + round);
        // Each block is filled with its LBA XOR 5Ah, so a block belonging to another LBA reads
        // back different.
        const Bytes block(512, static_cast<std::uint8_t>(lba ^ 0x5A));
        // WRITE(6) of one block, with the data in dataOut and a zero transfer length since nothing
        // comes back.
        Send(*machine, 0, 0, 0, {0x0A, 0x00, 0x00, lba, 0x01, 0x00}, 0, 0, block);
        // An INQUIRY to another device in between interleaves with the fault armed below.
        Send(*machine, 1, 2, 0, kInquiry);
        const auto read = Send(*machine, 0, 0, 0, {0x08, 0x00, 0x00, lba, 0x01, 0x00}, 512);
        if (read.data != block) ++mismatches;
      }
    });
  }
  {
    // Arming a fault while the others run.
    auto lock = machine->Lock();
    // The fault is armed while the guard from Lock() is held and the threads are running; the 10
    // ms delay is virtual and only changes the INQUIRY answers the threads ignore.
    machine->Find(1, 2, 0)->Faults().Delay(op::kInquiry, 10);
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  // 200 distinct LBAs, each written once, leave exactly 200 stored blocks.
  EXPECT_EQ(machine->Find(0, 0, 0)->StoredBlocks(), static_cast<std::size_t>(kThreads * kRounds));
}

// ---- The demo machine ------------------------------------------------------------

TEST(Demo, AdaptersAsTheScanSeesThem) {
  auto machine = Machine::Demo();
  // The demo has a narrow adapter 0 and a wide adapter 1.
  ASSERT_EQ(machine->AdapterCount(), 2u);
  const auto& narrow = machine->Adapter(0);
  EXPECT_EQ(narrow.number, 0);
  EXPECT_EQ(narrow.scsiId, 7);
  EXPECT_EQ(narrow.MaxTargets(), 8);
  EXPECT_EQ(narrow.PathId(), 0);
  EXPECT_NE(narrow.ioAddress, 0u);
  const auto& wide = machine->Adapter(1);
  EXPECT_EQ(wide.number, 1);
  EXPECT_EQ(wide.MaxTargets(), 16);
  const std::string name = wide.Name();
  EXPECT_FALSE(name.empty());
  // The identifier byte after the name is 01h, the same value PathId reports for this adapter.
  EXPECT_EQ(wide.identifier[name.size()], 0x01) << "the name is followed by the byte 01h";
  EXPECT_EQ(wide.PathId(), 1);
}

// The scan the tool runs: targets below the adapter's maximum, LUNs until an
// INQUIRY fails or answers 7Fh.
std::vector<std::tuple<int, int, int, int>> Scan(Machine& machine) {
  std::vector<std::tuple<int, int, int, int>> found;
  for (std::size_t a = 0; a < machine.AdapterCount(); ++a) {
    const int targets = machine.Adapter(a).MaxTargets();
    for (int t = 0; t < targets; ++t) {
      // At most 8 LUNs per target; the first failure or 7Fh answer ends the target, so a missing
      // LUN 0 hides every higher LUN.
      for (int l = 0; l < 8; ++l) {
        const auto reply = Send(machine, static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(t),
                                static_cast<std::uint8_t>(l), kInquiry, 36);
        // data.at(0) throws on an empty good answer instead of reading past the end.
        if (reply.hostStatus != 0 || reply.status != 0 || reply.data.at(0) == 0x7F) break;
        // The low five bits of INQUIRY byte 0 are the peripheral device type.
        found.emplace_back(static_cast<int>(a), t, l, reply.data[0] & 0x1F);
      }
    }
  }
  return found;
}

TEST(Demo, TheScanFindsEveryTypeAndTheSpecialDevices) {
  auto machine = Machine::Demo();
  const auto found = Scan(*machine);
  std::set<int> types;
  for (const auto& entry : found) types.insert(std::get<3>(entry));
  // Device types 0 to 9 each appear at least once.
  EXPECT_EQ(types, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Target 5 holds a tape, type 1, at LUN 0 and a changer, type 8, at LUN 1.
  const std::tuple<int, int, int, int> tapeLun0{0, 5, 0, 1}, loaderLun1{0, 5, 1, 8};
  EXPECT_NE(std::find(found.begin(), found.end(), tapeLun0), found.end());
  EXPECT_NE(std::find(found.begin(), found.end(), loaderLun1), found.end()) << "a target with two LUNs";

  bool zip = false, jaz = false, hp = false, stopped = false, empty = false, emptyDisk = false, scsi1 = false;
  for (const auto& [a, t, l, type] : found) {
    Device* device = machine->Find(a, t, l);
    ASSERT_NE(device, nullptr);
    const auto data = device->InquiryData();
    // INQUIRY bytes 8-15 are the vendor and 16-31 the product; rfind(x, 0) == 0 below tests for a
    // prefix.
    const std::string vendor(data.begin() + 8, data.begin() + 16);
    const std::string product(data.begin() + 16, data.begin() + 32);
    zip = zip || product.rfind("ZIP", 0) == 0;
    jaz = jaz || product.rfind("jaz", 0) == 0;
    hp = hp || (vendor.rfind("HP", 0) == 0 && type == 3);
    const auto tur = Send(*machine, a, t, l, kTur);
    // A stopped disk answers TUR with not ready, initializing command required.
    stopped = stopped || IsCheck(tur, sense::kNotReadyInitializingRequired);
    // Medium not present counts only for a removable device; type 0 separates an empty removable
    // disk from other empty drives.
    const bool noMedium = device->Removable() && IsCheck(tur, sense::kMediumNotPresent);
    empty = empty || (noMedium && type != 0);
    emptyDisk = emptyDisk || (noMedium && type == 0);
    // A version below 2 in the low three bits of byte 2 marks a SCSI-1 or older device.
    scsi1 = scsi1 || (data[2] & 0x07) < 2;
  }
  EXPECT_TRUE(zip);
  EXPECT_TRUE(jaz);
  EXPECT_TRUE(hp);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(empty);
  EXPECT_TRUE(emptyDisk) << "a removable direct-access drive without a medium";
  EXPECT_TRUE(scsi1);
}

TEST(Demo, TheCacheProbeSpinsUpTheStoppedDiskAndReadsItsFlags) {
  auto machine = Machine::Demo();
  // The stopped disk on the narrow adapter.
  ASSERT_TRUE(IsCheck(Send(*machine, 0, 1, 0, kTur), sense::kNotReadyInitializingRequired));
  // START STOP UNIT with byte 4 bit 0 set starts the disk; the answer is good at once and reports
  // the spin-up as a virtual delay.
  const auto start = Send(*machine, 0, 1, 0, {0x1B, 0x00, 0x00, 0x00, 0x01, 0x00});
  ASSERT_TRUE(IsGood(start));
  ASSERT_EQ(start.timing, Timing::Delayed);
  EXPECT_LT(start.delayMs, 15000) << "within the tool's wait";
  // Sent at nowMs equal to that delay, the TUR finds the disk spun up.
  EXPECT_TRUE(IsGood(Send(*machine, 0, 1, 0, kTur, 0, start.delayMs)));
  // MODE SENSE(6) with DBD set (byte 1 08h) for caching page 08h; 6 bytes bring the 4-byte header
  // and the page's first two bytes, byte 5 being the page length.
  const auto header = Send(*machine, 0, 1, 0, {0x1A, 0x08, 0x08, 0x00, 6, 0x00}, 36, start.delayMs);
  ASSERT_EQ(header.data.size(), 6u);
  // The page length then serves as the allocation length; byte 6 is page byte 2, where bit 2 is
  // WCE and bit 0 RCD, so 04h means write cache on and read cache not disabled.
  const auto page = Send(*machine, 0, 1, 0, {0x1A, 0x08, 0x08, 0x00, header.data[5], 0x00}, 36, start.delayMs);
  ASSERT_GE(page.data.size(), 7u);
  EXPECT_EQ(page.data[6], 0x04) << "write cache on, read cache on";

  // The wide adapter's data disk keeps its read cache off, as saved.
  const auto saved = Send(*machine, 1, 0, 0, {0x1A, 0x08, 0x08, 0x00, 24, 0x00});
  // 24 bytes are the 4-byte header plus 2 bytes of page header and 18 (12h) of page; 05h sets WCE
  // and RCD together.
  ASSERT_EQ(saved.data.size(), 24u);
  EXPECT_EQ(saved.data[6], 0x05);
}

TEST(Demo, TheDemoFileDescribesTheSameMachine) {
  std::string error;
  // QVL_EMULATION_MACHINES_DIR is joined to the file name by string-literal concatenation, so it
  // must expand to a string literal.
  auto fromFile = Machine::FromFile(QVL_EMULATION_MACHINES_DIR "/demo.json", error);
  ASSERT_NE(fromFile, nullptr) << error;
  auto demo = Machine::Demo();
  ASSERT_EQ(fromFile->AdapterCount(), demo->AdapterCount());
  for (std::uint8_t a = 0; a < demo->AdapterCount(); ++a) {
    // Adapters and device models are compared with operator== index by index, so the file must
    // list each adapter's devices in the order the built-in demo has them.
    EXPECT_TRUE(fromFile->Adapter(a) == demo->Adapter(a)) << "adapter " << int{a};
    const auto expected = demo->Devices(a);
    const auto loaded = fromFile->Devices(a);
    ASSERT_EQ(loaded.size(), expected.size()) << "adapter " << int{a};
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_TRUE(loaded[i]->Model() == expected[i]->Model())
          << "adapter " << int{a} << " target " << int{expected[i]->Target()} << " LUN " << int{expected[i]->Lun()};
    }
  }
}

// ---- Machine files ---------------------------------------------------------------

TEST(MachineFile, FriendlyAndRawFieldsFillTheAdapter) {
  std::string error;
  // The first adapter sets fields by name; the second gives the raw 16-byte identifier and unique
  // blocks.
  auto machine = Machine::FromJson(R"({"adapters": [
      {"identifier": "BUSNAME", "pathId": 2, "maxTargets": 16, "alignment": "0x0007", "residual": true,
       "maxTransfer": 65536, "ioAddress": "0x1F0", "scsiId": 6},
      {"identifierBytes": [65,66,67,68,69,70,71,72,73,74,75,76,77,78,79,80],
       "unique": [1,0,0,32,0,0,1,0,0,0,0,0,0,0,0,0], "inquiryFails": true}]})",
                                   error);
  ASSERT_NE(machine, nullptr) << error;
  const auto& first = machine->Adapter(0);
  EXPECT_EQ(first.scsiId, 6);
  EXPECT_EQ(first.Name(), "BUSNAME");
  EXPECT_EQ(first.PathId(), 2);
  // In unique, alignment 0007h appears low byte first in bytes 0-1 and maxTargets 16 in byte 3.
  EXPECT_EQ(first.unique, (std::array<std::uint8_t, 16>{0x07, 0x00, 0x02, 16, 0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(first.ioAddress, 0x1F0u);
  const auto& second = machine->Adapter(1);
  // All 16 identifier bytes are printable, so Name() takes them all; byte 3 of unique, 32, gives
  // MaxTargets.
  EXPECT_EQ(second.Name(), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(second.PathId(), 0) << "16 printable characters leave no path byte";
  EXPECT_EQ(second.MaxTargets(), 32);
  EXPECT_TRUE(second.inquiryFails);
}

TEST(MachineFile, DeviceFieldsAndFaultsReachTheDevice) {
  std::string error;
  // One device that uses most device fields and each fault kind the tests otherwise arm through
  // the API.
  auto machine = Machine::FromJson(R"({"adapters": [{"devices": [
      {"target": 3, "type": 0, "vendor": "ACME", "product": "FAST", "revision": "9", "rmb": true,
       "versions": 3, "capabilities": "0x02", "blocks": 2048, "blockSize": 1024, "stopped": true,
       "spinUpMs": 100, "partitions": [{"start": 1, "blocks": 2047, "type": 12}],
       "modePages": [{"page": 8, "current": [8, 18, 1]}],
       "faults": {"failNext": [{"opcode": "0x12", "count": 1, "status": 2, "senseKey": 4, "asc": "0x44"}],
                  "delay": [{"opcode": 0, "ms": 250}], "neverComplete": ["0x2A"], "unitAttention": true}}]}]})",
                                   error);
  ASSERT_NE(machine, nullptr) << error;
  Device* device = machine->Find(0, 3, 0);
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->Removable());
  EXPECT_EQ(device->BlockSize(), 1024u);
  // Stopped takes a time; at 0 the model's stopped flag still holds.
  EXPECT_TRUE(device->Stopped(0));
  ASSERT_EQ(device->Partitions().size(), 1u);
  EXPECT_EQ(device->Partitions()[0].type, 12);
  EXPECT_EQ(device->Pages().Find(0x08)->current[2], 0x01);
  // The file's failNext gives sense key 4 with ASC 44h and ASCQ 0, used up by this first INQUIRY.
  EXPECT_TRUE(IsCheck(Send(*machine, 0, 3, 0, kInquiry), {sense_key::kHardwareError, 0x44, 0x00}));
  const auto inquiry = Send(*machine, 0, 3, 0, kInquiry);
  ASSERT_TRUE(IsGood(inquiry));
  // The file's versions and capabilities land in INQUIRY bytes 2 and 7.
  EXPECT_EQ(inquiry.data[2], 3);
  EXPECT_EQ(inquiry.data[7], 0x02);
  // The first command besides INQUIRY takes the unit attention, and the 250 ms delay for opcode 0
  // applies to that CHECK CONDITION too.
  const auto ua = Send(*machine, 0, 3, 0, kTur);
  EXPECT_TRUE(IsCheck(ua, sense::kPowerOnReset));
  EXPECT_EQ(ua.delayMs, 250);
  // WRITE(10), opcode 2Ah, of one 1024-byte block hangs as the file asked.
  EXPECT_EQ(Send(*machine, 0, 3, 0, {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0, 0, Bytes(1024)).timing, Timing::Never);
}

TEST(MachineFile, EachFaultIsReportedInOneLineThatSaysWhereAndWhat) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Each case need only contain the expected text, so a message may add detail after it; the
  // prefix names the JSON element at fault, with [n] for array positions.
  const Case cases[] = {
      {R"({"adapters": [)", "line 1, column 15"},
      {R"([1, 2])", "machine: must be an object"},
      {R"({"adaptors": []})", "machine: unknown field \"adaptors\""},
      {R"({})", "machine: needs an \"adapters\" array"},
      {R"({"adapters": [{"number": 1}]})", "adapters[0].number: adapters are numbered by position: expected 0"},
      {R"({"adapters": [{"scsiId": 16}]})", "adapters[0].scsiId: 16 is out of range (0 to 15)"},
      {R"({"adapters": [{"scsiId": -1}]})", "adapters[0].scsiId: must be a number from 0 to 15"},
      {R"({"adapters": [{"scsiId": 1.5}]})", "adapters[0].scsiId: must be a whole number"},
      {R"({"adapters": [{"ioAddress": "0xZZ"}]})", "adapters[0].ioAddress: \"0xZZ\" is not a number"},
      {R"({"adapters": [{"identifier": "A NAME LONGER THAN 16"}]})", "adapters[0].identifier: \"A NAME LONGER THAN 16\" is longer than 16"},
      {R"({"adapters": [{"identifier": "SIXTEEN CHARS 16", "pathId": 1}]})", "adapters[0].pathId: no room after a 16-character identifier"},
      {R"({"adapters": [{"identifier": "X", "pathId": 65}]})", "adapters[0].pathId: 65 is a printable character"},
      {R"({"adapters": [{"identifierBytes": [1, 2]}]})", "adapters[0].identifierBytes: must hold 16 bytes, not 2"},
      {R"({"adapters": [{"unique": [1], "maxTargets": 8}]})", "adapters[0]: give \"unique\" or"},
      {R"({"adapters": [{"devices": [{"type": 0}]}]})", "adapters[0].devices[0]: needs \"target\""},
      {R"({"adapters": [{"devices": [{"target": 7, "type": 3}]}]})", "adapters[0].devices[0].target: 7 is the adapter's own SCSI ID"},
      {R"({"adapters": [{"devices": [{"target": 1, "type": 0}]}]})", "adapters[0].devices[0]: needs \"blocks\""},
      {R"({"adapters": [{"devices": [{"target": 1, "type": 0, "blocks": 10, "blockSize": 0}]}]})", "adapters[0].devices[0].blockSize: 0 is out of range (1 to 65536)"},
      {R"({"adapters": [{"devices": [{"target": 1, "type": 2, "blocks": 10}]}]})", "adapters[0].devices[0].blocks: a device of type 2 has no medium"},
      {R"({"adapters": [{"devices": [{"target": 1, "type": 0, "blocks": 10, "mediumPresent": false}]}]})", "adapters[0].devices[0].mediumPresent: only a removable device can be without a medium"},
      {R"({"adapters": [{"devices": [{"target": 1, "type": 3, "vendor": "TOO-LONG-X"}]}]})", "adapters[0].devices[0].vendor: \"TOO-LONG-X\" is longer than 8"},
      {R"({"adapters": [{"devices": [{"target": 1, "type": 3, "spinupMs": 5}]}]})", "adapters[0].devices[0]: unknown field \"spinupMs\""},
      {R"({"adapters": [{"devices": [{"target": 1, "type": 3}, {"target": 1, "type": 3}]}]})", "adapters[0].devices[1]: target 1 LUN 0 is already taken"},
      {R"({"adapters": [{"devices": [{"target": 1, "lun": 2, "type": 3}]}]})", "adapters[0].devices: target 1 has LUN 2 but no LUN 0"},
      {R"({"adapters": [{"devices": [{"target": 1, "type": 3, "inquiry": [0, 0, 2]}]}]})", "adapters[0].devices[0].inquiry: must hold 36 to 255 bytes, not 3"},
      {R"({"adapters": [{"devices": [{"target": 1, "type": 0, "blocks": 100, "partitions": [{"start": 50, "blocks": 60}]}]}]})", "adapters[0].devices[0].partitions[0]: ends past the last block of the disk (100 blocks)"},
      {R"({"adapters": [{"devices": [{"target": 1, "type": 0, "blocks": 100, "partitions": [{"start": 1, "blocks": 50}, {"start": 40, "blocks": 5}]}]}]})", "adapters[0].devices[0].partitions[1]: overlaps an earlier partition"},
      {R"({"adapters": [{"devices": [{"target": 1, "type": 0, "blocks": 100, "pages": [13]}]}]})", "adapters[0].devices[0].pages[0]: page 0Dh does not exist for device type 0"},
      {R"({"adapters": [{"devices": [{"target": 1, "type": 0, "blocks": 100, "modePages": [{"page": 13, "current": [13]}]}]}]})", "adapters[0].devices[0].modePages[0].page: page 0Dh does not exist on this device"},
      {R"({"adapters": [{"devices": [{"target": 1, "type": 0, "blocks": 100, "modePages": [{"page": 8, "current": [8, 10]}]}]}]})", "adapters[0].devices[0].modePages[0].current: byte 1 must hold the page length 12h"},
      {R"({"adapters": [{"devices": [{"target": 1, "type": 0, "blocks": 100, "modePages": [{"page": 8, "current": [9]}]}]}]})", "adapters[0].devices[0].modePages[0].current: byte 0 must hold the page code 08h"},
      {R"({"adapters": [{"devices": [{"target": 1, "type": 0, "blocks": 100, "savedPages": false, "modePages": [{"page": 8, "saved": [8]}]}]}]})", "adapters[0].devices[0].modePages[0].saved: the device does not save pages"},
      {R"({"adapters": [{"devices": [{"target": 1, "type": 3, "faults": {"failNext": [{"count": 2}]}}]}]})", "adapters[0].devices[0].faults.failNext[0]: needs \"opcode\""},
      {R"({"adapters": [{"devices": [{"target": 1, "type": 3, "faults": {"delay": [{"opcode": 0, "ms": 0}]}}]}]})", "adapters[0].devices[0].faults.delay[0].ms: 0 is out of range"},
  };
  for (const auto& c : cases) {
    const auto error = Load(c.json);
    // A file that loads returns "loaded", which holds none of the expected texts, so an accepted
    // case fails here too.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.json << "\n  gave: " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
  }
}

TEST(MachineFile, FromFileNamesTheFileInItsErrors) {
  std::string error;
  // Open failures and content errors both come back behind the path.
  EXPECT_EQ(Machine::FromFile("/nonexistent/machine.json", error), nullptr);
  EXPECT_EQ(error.rfind("/nonexistent/machine.json: cannot open", 0), 0u) << error;

  const std::string path = ::testing::TempDir() + "/broken_machine.json";
  {
    std::ofstream file(path);
    file << R"({"adapters": [{"scsiId": 99}]})";
  }
  EXPECT_EQ(Machine::FromFile(path, error), nullptr);
  // The content error follows the path unchanged.
  EXPECT_EQ(error, path + ": adapters[0].scsiId: 99 is out of range (0 to 15)");
}

TEST(MachineFile, AFolderIsNotReadAsAMachineFile) {
  std::string error;
  const std::string folder = ::testing::TempDir() + "/machine_folder.json";
  std::filesystem::create_directories(folder);
  EXPECT_EQ(Machine::FromFile(folder, error), nullptr);
  // A directory gets its own message rather than a read or parse error.
  EXPECT_EQ(error, folder + ": is a directory, not a machine file");
}

TEST(MachineFile, TextFromTheFileIsQuotedEscapedAndBounded) {
  const std::string esc = "\\u001b]0;owned\\u0007";  // as JSON writes them
  // 200000 characters, far beyond the 500-byte bound on an error message checked below.
  const std::string huge(200000, 'h');
  struct Case {
    std::string json, shown;
  } cases[] = {
      {"{\"" + esc + "\": 1}", "unknown field \"\\x1b]0;owned\\x07\""},
      {"{\"" + huge + "\": 1}", "unknown field \"hhhh"},
      {"{\"adapters\": [{\"scsiId\": \"" + esc + huge + "\"}]}", "\"\\x1b]0;owned\\x07hhh"},
      {"{\"adapters\": [\x7f]}", "\\x7f"},  // JSON lets DEL through raw
      {"{\"adapters\": [\"" + huge, "syntax error"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(Machine::FromJson(c.json, error), nullptr);
    // Each message still shows the start of the offending text, with control characters written as
    // \x escapes.
    EXPECT_NE(error.find(c.shown), std::string::npos) << error.substr(0, 300);
    // Neither ESC, BEL nor DEL reaches the message raw, and it stays under 500 bytes even for
    // inputs of 200000 characters.
    EXPECT_EQ(error.find_first_of(std::string("\x1b\x07\x7f", 3)), std::string::npos) << error.substr(0, 300);
    EXPECT_LT(error.size(), 500u) << error.substr(0, 300);
  }
}

TEST(MachineFile, AnEmptyMachineHasNoAdapters) {
  std::string error;
  auto machine = Machine::FromJson(R"({"adapters": []})", error);
  ASSERT_NE(machine, nullptr) << error;
  EXPECT_EQ(machine->AdapterCount(), 0u);
  // With no adapters, even address 0:0:0 gets a selection timeout.
  EXPECT_EQ(Send(*machine, 0, 0, 0, kInquiry).hostStatus, kHostSelectionTimeout);
}

}  // namespace
}  // namespace qvl::emulation::testing
