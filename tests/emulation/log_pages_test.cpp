// LOG SENSE of an emulated disk: the supported pages and the start-stop
// cycle counter page, as a machine file sets it and as spin-ups count it.
#include <gtest/gtest.h>

#include "emulation/machine.h"
#include "tests/emulation/initiator.h"

namespace qvl::emulation::testing {
namespace {

// Builds a 10-byte LOG SENSE CDB: byte 2 holds the page control in its top two bits and the page
// code below them, bytes 5-6 the parameter pointer and bytes 7-8 the allocation length, both
// big-endian.
Bytes LogSense(std::uint8_t pageControlAndCode, std::uint16_t allocation, std::uint16_t pointer = 0) {
  return {0x4D, 0x00, pageControlAndCode, 0x00, 0x00, static_cast<std::uint8_t>(pointer >> 8),
          static_cast<std::uint8_t>(pointer), static_cast<std::uint8_t>(allocation >> 8),
          static_cast<std::uint8_t>(allocation), 0x00};
}

TEST(LogSense, StartStopCycleCounterPageByteByByte) {
  DeviceModel model = SmallDisk();
  model.startStopCycles.specified = 50000;
  model.startStopCycles.accumulated = 1234;
  model.startStopCycles.loadUnloadSpecified = 300000;
  model.startStopCycles.loadUnloadAccumulated = 77;
  Device device(model);
  Initiator initiator{device};
  // 0x4E asks for page 0Eh with page control 01b, the cumulative values.
  const auto result = initiator.Send(LogSense(0x4E, 512));
  ASSERT_TRUE(IsGood(result));
  // Six parameters follow the 4-byte header: two of 4+6 bytes and four of 4+4 bytes, 52 bytes in
  // all; counters are big-endian, so 1234 is 00 00 04 D2.
  const Bytes expected = {
      0x0E, 0x00, 0x00, 0x34,                                // page 0Eh, 52 bytes follow
      0x00, 0x01, 0x01, 0x06, '2', '0', '2', '5', '1', '0',  // year and week of manufacture
      0x00, 0x02, 0x01, 0x06, ' ', ' ', ' ', ' ', ' ', ' ',  // accounting date, not set
      0x00, 0x03, 0x03, 0x04, 0x00, 0x00, 0xC3, 0x50,        // specified start-stop cycles: 50000
      0x00, 0x04, 0x03, 0x04, 0x00, 0x00, 0x04, 0xD2,        // accumulated: 1234
      0x00, 0x05, 0x03, 0x04, 0x00, 0x04, 0x93, 0xE0,        // specified load-unload cycles: 300000
      0x00, 0x06, 0x03, 0x04, 0x00, 0x00, 0x00, 0x4D,        // accumulated: 77
  };
  EXPECT_EQ(result.data, expected);

  // From parameter 0004h on, and no more than the allocation length.
  const auto pointed = initiator.Send(LogSense(0x4E, 512, 0x0004));
  // With pointer 0004h only parameters 0004h to 0006h remain, 3 × 8 = 24 = 18h bytes, and byte 5
  // is the low byte of the first parameter code.
  ASSERT_TRUE(IsGood(pointed));
  EXPECT_EQ(Bytes(pointed.data.begin(), pointed.data.begin() + 4), (Bytes{0x0E, 0x00, 0x00, 0x18}));
  EXPECT_EQ(pointed.data[5], 0x04);
  // The page is cut at the allocation length, even in the middle of a parameter.
  EXPECT_EQ(initiator.Send(LogSense(0x4E, 10)).data.size(), 10u);

  const auto supported = initiator.Send(LogSense(0x40, 255));
  ASSERT_TRUE(IsGood(supported));
  // Page 00h lists the supported pages after its header: a length of 2 naming 00h and 0Eh.
  EXPECT_EQ(supported.data, (Bytes{0x00, 0x00, 0x00, 0x02, 0x00, 0x0E}));
}

TEST(LogSense, EachSpinUpCountsOneCycleAndTheCountIsAnsweredStopped) {
  DeviceModel model = SmallDisk();
  model.startStopCycles.accumulated = 10;
  Device device(model);
  Initiator initiator{device};
  auto accumulated = [&] {
    const auto page = initiator.Send(LogSense(0x4E, 512, 0x0004));
    // With the pointer at 0004h, bytes 8-11 hold that parameter's counter and byte 11 its low
    // byte, enough for the small counts here; -1 marks a failed or short answer.
    return IsGood(page) && page.data.size() >= 12 ? page.data[11] : -1;
  };
  for (int cycle = 0; cycle < 2; ++cycle) {
    ASSERT_TRUE(IsGood(initiator.Send({0x1B, 0x00, 0x00, 0x00, 0x00, 0x00})));  // stop
    // 5000 ms of virtual time passes after each START STOP, longer than SmallDisk's 1000 ms
    // spin-down and 3000 ms spin-up, before the next command.
    initiator.nowMs += 5000;
    // Read after each stop, the count holds only the starts of earlier iterations: 10, then 11.
    EXPECT_EQ(accumulated(), 10 + cycle) << "a stopped disk answers, and a stop counts nothing";
    ASSERT_TRUE(IsGood(initiator.Send({0x1B, 0x00, 0x00, 0x00, 0x01, 0x00})));  // start
    initiator.nowMs += 5000;
  }
  // Two starts on top of the model's 10.
  EXPECT_EQ(accumulated(), 12);
}

TEST(LogSense, RefusesWhatItDoesNotHave) {
  DeviceModel without = SmallDisk();
  without.startStopCycles.present = false;
  Device noPage(without);
  Initiator plain{noPage};
  // With the page turned off, LOG SENSE of 0Eh is refused as an invalid field and page 00h lists
  // only itself.
  EXPECT_TRUE(IsCheck(plain.Send(LogSense(0x4E, 512)), sense::kInvalidFieldInCdb));
  EXPECT_EQ(plain.Send(LogSense(0x40, 255)).data, (Bytes{0x00, 0x00, 0x00, 0x01, 0x00}));

  Device disk(SmallDisk());
  Initiator initiator{disk};
  EXPECT_TRUE(IsCheck(initiator.Send(LogSense(0x4D, 512)), sense::kInvalidFieldInCdb)) << "page 0Dh";
  Bytes ppc = LogSense(0x4E, 512);
  ppc[1] = 0x02;
  // Bit 1 of byte 1 is PPC, which this device refuses.
  EXPECT_TRUE(IsCheck(initiator.Send(ppc), sense::kInvalidFieldInCdb));

  DeviceModel cdrom = SmallDisk();
  cdrom.type = device_type::kCdRom;
  Device drive(cdrom);
  Initiator reader{drive};
  // A CD-ROM model refuses the whole LOG SENSE opcode, not just the page.
  EXPECT_TRUE(IsCheck(reader.Send(LogSense(0x4E, 512)), sense::kInvalidOpcode));
}

TEST(LogSense, AMachineFileSetsThePage) {
  struct Case {
    const char* field;
    bool loads;
    bool present;
    std::uint32_t accumulated;
  };
  // An absent field keeps the page with a zero count, false turns it off, an object sets counters,
  // and an unknown key or a non-object value refuses the file.
  for (const Case& c : {Case{"", true, true, 0},
                        Case{", \"startStopCycles\": false", true, false, 0},
                        Case{", \"startStopCycles\": {\"specified\": 100, \"accumulated\": 99}", true, true, 99},
                        Case{", \"startStopCycles\": {\"rated\": 100}", false, false, 0},
                        Case{", \"startStopCycles\": 5", false, false, 0}}) {
    SCOPED_TRACE(c.field);
    std::string error;
    auto machine = Machine::FromJson(std::string("{\"adapters\": [{\"devices\": [{\"target\": 0, \"type\": 0, "
                                                 "\"blocks\": 100") + c.field + "}]}]}",
                                     error);
    ASSERT_EQ(machine != nullptr, c.loads) << error;
    if (!c.loads) continue;
    const DeviceModel& model = machine->Find(0, 0, 0)->Model();
    EXPECT_EQ(model.startStopCycles.present, c.present);
    if (c.present) {
      EXPECT_EQ(model.startStopCycles.accumulated, c.accumulated);
    }
  }
  std::string error;
  // The page may only be set on a disk, so a type 5 device naming it is refused with that reason.
  EXPECT_EQ(Machine::FromJson("{\"adapters\": [{\"devices\": [{\"target\": 0, \"type\": 5, \"blocks\": 100, "
                              "\"startStopCycles\": false}]}]}",
                              error),
            nullptr);
  EXPECT_NE(error.find("only a disk"), std::string::npos) << error;
}

}  // namespace
}  // namespace qvl::emulation::testing
