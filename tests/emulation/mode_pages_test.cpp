// MODE SENSE(6) and MODE SELECT(6) as the tool, the driver and a user's
// initiator see them.
#include <gtest/gtest.h>

#include <map>

#include "tests/emulation/initiator.h"

namespace qvl::emulation::testing {
namespace {

// MODE SENSE(6): DBD, page control and page code, allocation length.
Bytes ModeSense(bool dbd, std::uint8_t control, std::uint8_t page, std::uint8_t allocation = 255) {
  return {0x1A, static_cast<std::uint8_t>(dbd ? 0x08 : 0x00), static_cast<std::uint8_t>((control << 6) | page), 0x00,
          allocation, 0x00};
}

// MODE SELECT(6) with PF and optionally SP.
Bytes ModeSelect(std::size_t length, bool save = false, bool pageFormat = true) {
  return {0x15, static_cast<std::uint8_t>((pageFormat ? 0x10 : 0x00) | (save ? 0x01 : 0x00)), 0x00, 0x00,
          static_cast<std::uint8_t>(length), 0x00};
}

// Pages of mode data by code, walked as the mode page browser walks them.
std::map<std::uint8_t, Bytes> Pages(const Bytes& data) {
  std::map<std::uint8_t, Bytes> pages;
  std::size_t pos = 4u + data.at(3);
  while (pos < data.size()) {
    const std::size_t length = data.at(pos + 1);
    pages[data[pos] & 0x3F] = Bytes(data.begin() + pos, data.begin() + pos + length + 2);
    pos += length + 2;
  }
  return pages;
}

TEST(ModeSense, CachingPageWithoutBlockDescriptorByteByByte) {
  Device device(SmallDisk());
  Initiator initiator{device};
  const auto result = initiator.Send(ModeSense(true, 0, 0x08));
  ASSERT_TRUE(IsGood(result));
  const Bytes expected = {
      23,          // mode data length: 3 header bytes + 20 page bytes follow byte 0
      0x00,        // medium type
      0x00,        // device-specific parameter
      0x00,        // no block descriptors (DBD)
      0x88,        // PS, page 08h
      0x12,        // page length 18: the full caching page
      0x04,        // WCE on, RCD off
      0x00,        // retention priorities
      0xFF, 0xFF,  // disable pre-fetch transfer length
      0x00, 0x00,  // minimum pre-fetch
      0x00, 0x40,  // maximum pre-fetch
      0x00, 0x40,  // maximum pre-fetch ceiling
      0x00,        // FSW, LBCSS, DRA
      0x04,        // cache segments
      0x00, 0x00,  // cache segment size
      0x00, 0x00, 0x00, 0x00,
  };
  EXPECT_EQ(result.data, expected);
}

TEST(ModeSense, BlockDescriptorWhenDbdIsClear) {
  Device device(SmallDisk());
  Initiator initiator{device};
  const auto result = initiator.Send(ModeSense(false, 0, 0x08));
  ASSERT_TRUE(IsGood(result));
  ASSERT_EQ(result.data.size(), 4u + 8u + 20u);
  EXPECT_EQ(result.data[0], 31);
  EXPECT_EQ(result.data[3], 8);  // block descriptor length
  const Bytes descriptor(result.data.begin() + 4, result.data.begin() + 12);
  EXPECT_EQ(descriptor, (Bytes{0x00,              // density code
                               0x00, 0x03, 0xE8,  // 1000 blocks
                               0x00,              // reserved
                               0x00, 0x02, 0x00}));  // 512-byte blocks
  EXPECT_EQ(result.data[12], 0x88) << "the page follows the descriptor";
}

TEST(ModeSense, PageControlSelectsCurrentChangeableDefaultOrSaved) {
  Device device(SmallDisk());
  Initiator initiator{device};
  // Switch the write cache off for now, without saving.
  Bytes list = {0x00, 0x00, 0x00, 0x00};
  auto page = Pages(initiator.Send(ModeSense(true, 0, 0x08)).data)[0x08];
  page[0] &= 0x7F;
  page[2] = 0x00;
  list.insert(list.end(), page.begin(), page.end());
  ASSERT_TRUE(IsGood(initiator.Send(ModeSelect(list.size()), 0, list)));

  struct Case {
    std::uint8_t control;
    std::uint8_t flags;  // caching page byte 2
  };
  const Case cases[] = {{0, 0x00}, {1, 0x05}, {2, 0x04}, {3, 0x04}};
  for (const auto& c : cases) {
    const auto result = initiator.Send(ModeSense(true, c.control, 0x08));
    ASSERT_TRUE(IsGood(result)) << "page control " << int{c.control};
    EXPECT_EQ(result.data[4], 0x88) << "PS is reported with every page control";
    EXPECT_EQ(result.data[6], c.flags) << "page control " << int{c.control};
  }
}

TEST(ModeSense, AllPagesInOrderWithALengthThatMatches) {
  Device device(SmallDisk());
  Initiator initiator{device};
  const auto result = initiator.Send(ModeSense(true, 0, 0x3F));
  ASSERT_TRUE(IsGood(result));
  EXPECT_EQ(result.data[0] + 1u, result.data.size());
  Bytes codes;
  std::size_t pos = 4;
  while (pos < result.data.size()) {
    codes.push_back(result.data[pos] & 0x3F);
    pos += result.data[pos + 1] + 2u;
  }
  EXPECT_EQ(pos, result.data.size()) << "the last page ends with the data";
  EXPECT_EQ(codes, (Bytes{0x01, 0x02, 0x03, 0x04, 0x07, 0x08, 0x0A, 0x0C, 0x20}));
}

TEST(ModeSense, AllocationLengthTruncatesButTheHeaderTellsTheFullLength) {
  Device device(SmallDisk());
  Initiator initiator{device};
  // The tool's cache probe: 6 bytes first, then as many as the page length byte says.
  const auto first = initiator.Send(ModeSense(true, 0, 0x08, 6));
  ASSERT_TRUE(IsGood(first));
  ASSERT_EQ(first.data.size(), 6u);
  EXPECT_EQ(first.data[0], 23);
  EXPECT_EQ(first.data[5], 0x12);
  const auto second = initiator.Send(ModeSense(true, 0, 0x08, first.data[5]));
  ASSERT_EQ(second.data.size(), 0x12u);
  EXPECT_EQ(second.data[6], 0x04);

  // The browser: header of everything, then all of it; a small buffer still bounds it.
  const auto header = initiator.Send(ModeSense(true, 0, 0x3F, 4));
  ASSERT_EQ(header.data.size(), 4u);
  EXPECT_EQ(initiator.Send(ModeSense(true, 0, 0x3F, header.data[0] + 1)).data.size(), header.data[0] + 1u);
  EXPECT_EQ(initiator.Send(ModeSense(true, 0, 0x3F), 10).data.size(), 10u);
}

TEST(ModeSense, Refusals) {
  auto noSave = SmallDisk();
  noSave.savedPagesSupported = false;
  struct Case {
    const char* name;
    DeviceModel model;
    Bytes cdb;
    SenseCode sense;
  };
  const Case cases[] = {
      {"a page the disk does not have", SmallDisk(), ModeSense(true, 0, 0x0D), sense::kInvalidFieldInCdb},
      {"a subpage", SmallDisk(), {0x1A, 0x08, 0x08, 0x01, 0xFF, 0x00}, sense::kInvalidFieldInCdb},
      {"saved values of a unit that saves nothing", noSave, ModeSense(true, 3, 0x3F),
       sense::kSavingParametersNotSupported},
  };
  for (const auto& c : cases) {
    Device device(c.model);
    Initiator initiator{device};
    EXPECT_TRUE(IsCheck(initiator.Send(c.cdb), c.sense)) << c.name;
  }
  Device device(noSave);
  Initiator initiator{device};
  const auto current = initiator.Send(ModeSense(true, 0, 0x08));
  ASSERT_TRUE(IsGood(current));
  EXPECT_EQ(current.data[4], 0x08) << "no PS bit when nothing can be saved";
}

// Each type carries the pages the tool decodes for it, long enough for every
// field the decoder shows.
TEST(ModeSense, EveryTypeCarriesItsPagesLongEnoughForTheirFields) {
  struct Case {
    std::uint8_t type;
    std::map<std::uint8_t, std::size_t> minimumSize;  // page code -> bytes the decoder reads
  };
  const Case cases[] = {
      {device_type::kDisk, {{0x01, 12}, {0x02, 13}, {0x03, 21}, {0x04, 22}, {0x07, 12}, {0x08, 20}, {0x0A, 8}, {0x0C, 24}}},
      {device_type::kTape, {{0x01, 9}, {0x02, 13}, {0x0A, 8}, {0x10, 15}, {0x11, 10}}},
      {device_type::kPrinter, {{0x02, 13}, {0x03, 3}, {0x04, 8}}},
      {device_type::kProcessor, {{0x02, 13}, {0x0A, 8}}},
      {device_type::kWorm, {{0x01, 12}, {0x02, 13}, {0x07, 12}, {0x08, 20}, {0x0A, 8}, {0x0B, 8}}},
      {device_type::kCdRom, {{0x01, 4}, {0x02, 13}, {0x07, 4}, {0x0A, 8}, {0x0D, 8}, {0x0E, 16}}},
      {device_type::kScanner, {{0x02, 13}, {0x03, 6}, {0x0A, 8}}},
      {device_type::kOptical, {{0x01, 12}, {0x02, 13}, {0x06, 3}, {0x07, 12}, {0x08, 20}, {0x0A, 8}}},
      {device_type::kChanger, {{0x02, 13}, {0x0A, 8}, {0x1D, 18}, {0x1E, 4}, {0x1F, 16}}},
      {device_type::kCommunications, {{0x02, 13}, {0x09, 8}, {0x0A, 8}}},
  };
  for (const auto& c : cases) {
    auto model = SmallDisk();
    model.type = c.type;
    Device device(model);
    Initiator initiator{device};
    const auto result = initiator.Send(ModeSense(true, 0, 0x3F));
    ASSERT_TRUE(IsGood(result)) << "type " << int{c.type};
    const auto pages = Pages(result.data);
    for (const auto& [code, size] : c.minimumSize) {
      auto it = pages.find(code);
      ASSERT_NE(it, pages.end()) << "type " << int{c.type} << " lacks page " << std::hex << int{code};
      EXPECT_GE(it->second.size(), size) << "type " << int{c.type} << " page " << std::hex << int{code};
    }
    const bool hasVendorPage = std::any_of(pages.begin(), pages.end(), [](const auto& p) { return p.first >= 0x20; });
    EXPECT_TRUE(hasVendorPage) << "type " << int{c.type};
  }
}

// ---- MODE SELECT -------------------------------------------------------------------

class ModeSelectTest : public ::testing::Test {
 protected:
  Device device{SmallDisk()};
  Initiator initiator{device};

  Bytes Current() { return initiator.Send(ModeSense(true, 0, 0x3F)).data; }
  Bytes Saved() { return initiator.Send(ModeSense(true, 3, 0x3F)).data; }

  // A parameter list of the current page, PS cleared, with one byte changed.
  Bytes ListWith(std::uint8_t code, std::size_t index, std::uint8_t value) {
    auto page = Pages(Current())[code];
    page[0] &= 0x7F;
    page.at(index) = value;
    Bytes list = {0x00, 0x00, 0x00, 0x00};
    list.insert(list.end(), page.begin(), page.end());
    return list;
  }
};

TEST_F(ModeSelectTest, TheDriversCacheSwitchChangesCurrentValuesOnly) {
  // As the driver does it: read 6 + page length bytes, zero the header,
  // clear PS, set WCE off and RCD on, send it back with PF = 1, SP = 0.
  auto list = initiator.Send(ModeSense(true, 0, 0x08, 6 + 0x12)).data;
  ASSERT_EQ(list.size(), 24u);
  std::fill(list.begin(), list.begin() + 4, 0);
  list[4] &= 0x7F;
  list[6] = 0x01;
  const Bytes select = {0x15, 0x10, 0x00, 0x00, 24, 0x00};
  ASSERT_TRUE(IsGood(initiator.Send(select, 0, list)));
  EXPECT_EQ(Pages(Current())[0x08][2], 0x01);
  EXPECT_EQ(Pages(Saved())[0x08][2], 0x04) << "SP = 0 saves nothing";
}

TEST_F(ModeSelectTest, SaveBitAlsoUpdatesSavedValues) {
  const auto list = ListWith(0x08, 2, 0x01);
  ASSERT_TRUE(IsGood(initiator.Send(ModeSelect(list.size(), true), 0, list)));
  EXPECT_EQ(Pages(Current())[0x08][2], 0x01);
  EXPECT_EQ(Pages(Saved())[0x08][2], 0x01);
  EXPECT_EQ(Pages(initiator.Send(ModeSense(true, 2, 0x3F)).data)[0x08][2], 0x04) << "defaults never change";
}

TEST_F(ModeSelectTest, EveryPageOfAListIsApplied) {
  auto list = ListWith(0x08, 2, 0x01);
  auto control = Pages(Current())[0x0A];
  control[0] &= 0x7F;
  control[3] = 0x02;  // QErr
  list.insert(list.end(), control.begin(), control.end());
  ASSERT_TRUE(IsGood(initiator.Send(ModeSelect(list.size()), 0, list)));
  const auto pages = Pages(Current());
  EXPECT_EQ(pages.at(0x08)[2], 0x01);
  EXPECT_EQ(pages.at(0x0A)[3], 0x02);
}

TEST_F(ModeSelectTest, RejectedListsChangeNothing) {
  auto twoPages = ListWith(0x08, 2, 0x01);        // a good caching page ...
  auto control = Pages(Current())[0x0C];          // ... followed by a notch page with a fixed field changed
  control[0] &= 0x7F;
  control[5] = 0x01;
  twoPages.insert(twoPages.end(), control.begin(), control.end());

  auto wrongLength = ListWith(0x08, 2, 0x01);
  wrongLength[5] = 0x0A;  // a 10-byte caching page: not this disk's
  wrongLength.resize(4 + 12);

  auto truncated = ListWith(0x08, 2, 0x01);
  truncated.resize(truncated.size() - 3);

  auto unknownPage = ListWith(0x08, 2, 0x01);
  unknownPage[4] = 0x0D;

  Bytes withDescriptor = {0x00, 0x00, 0x00, 0x08,              // header: one block descriptor
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00};  // 1024-byte blocks
  Bytes badDescriptorLength = {0x00, 0x00, 0x00, 0x04, 0, 0, 0, 0};

  struct Case {
    const char* name;
    Bytes cdb;
    Bytes list;
    SenseCode sense;
  };
  const Case cases[] = {
      {"a byte outside the changeable mask (retention priorities)", {}, ListWith(0x08, 3, 0x11),
       sense::kInvalidFieldInParameterList},
      {"a fixed page (rigid disk geometry)", {}, ListWith(0x04, 5, 0x20), sense::kInvalidFieldInParameterList},
      {"a good page before a bad one", {}, twoPages, sense::kInvalidFieldInParameterList},
      {"a page length the page does not have", {}, wrongLength, sense::kInvalidFieldInParameterList},
      {"a page the disk does not have", {}, unknownPage, sense::kInvalidFieldInParameterList},
      {"a page cut off by the list length", {}, truncated, sense::kParameterListLengthError},
      {"a block length the disk does not have", {}, withDescriptor, sense::kInvalidFieldInParameterList},
      {"a block descriptor length that is not 8", {}, badDescriptorLength, sense::kInvalidFieldInParameterList},
      {"a list shorter than its header", {0x15, 0x10, 0, 0, 3, 0}, {0, 0, 0}, sense::kParameterListLengthError},
      {"pages without PF", ModeSelect(24, false, false), ListWith(0x08, 2, 0x01), sense::kInvalidFieldInCdb},
  };
  const auto before = Current();
  const auto savedBefore = Saved();
  for (const auto& c : cases) {
    const Bytes cdb = c.cdb.empty() ? ModeSelect(c.list.size()) : c.cdb;
    EXPECT_TRUE(IsCheck(initiator.Send(cdb, 0, c.list), c.sense)) << c.name;
    EXPECT_EQ(Current(), before) << c.name;
    EXPECT_EQ(Saved(), savedBefore) << c.name;
  }
}

TEST_F(ModeSelectTest, AShortDataPhaseNeverReachesThePages) {
  const auto list = ListWith(0x08, 2, 0x01);
  const auto result = initiator.Send(ModeSelect(list.size()), 0, Bytes(list.begin(), list.begin() + 10));
  EXPECT_EQ(result.hostStatus, kHostDataOverrunUnderrun);
  EXPECT_EQ(Pages(Current())[0x08][2], 0x04);
}

TEST_F(ModeSelectTest, AnEmptyListAndAMatchingBlockDescriptorAreAccepted) {
  EXPECT_TRUE(IsGood(initiator.Send(ModeSelect(0), 0, {})));
  const Bytes descriptorOnly = {0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x02, 0x00};
  EXPECT_TRUE(IsGood(initiator.Send(ModeSelect(descriptorOnly.size()), 0, descriptorOnly)));
}

TEST(ModeSelect, SaveIsRefusedByAUnitThatSavesNothing) {
  auto model = SmallDisk();
  model.savedPagesSupported = false;
  Device device(model);
  Initiator initiator{device};
  EXPECT_TRUE(IsCheck(initiator.Send(ModeSelect(0, true), 0, {}), sense::kInvalidFieldInCdb));
}

TEST(ModePageOverrides, SavedBytesBecomeCurrentAtPowerOnUnlessCurrentIsGiven) {
  auto model = SmallDisk();
  model.pageOverrides = {{0x08, {}, {0x08, 0x12, 0x05}}, {0x01, {0x01, 0x0A, 0x00, 0x20}, {0x01, 0x0A, 0xC0, 0x30}}};
  Device device(model);
  ASSERT_TRUE(device.Valid());
  Initiator initiator{device};
  const auto current = Pages(initiator.Send(ModeSense(true, 0, 0x3F)).data);
  const auto saved = Pages(initiator.Send(ModeSense(true, 3, 0x3F)).data);
  EXPECT_EQ(current.at(0x08)[2], 0x05);
  EXPECT_EQ(saved.at(0x08)[2], 0x05);
  EXPECT_EQ(current.at(0x01)[3], 0x20);
  EXPECT_EQ(saved.at(0x01)[3], 0x30);

  auto tooLong = SmallDisk();
  tooLong.pageOverrides = {{0x08, Bytes(30, 0x08), {}}};
  EXPECT_FALSE(Device(tooLong).Valid());
  auto absent = SmallDisk();
  absent.pageOverrides = {{0x0D, {0x0D}, {}}};
  EXPECT_FALSE(Device(absent).Valid());
}

}  // namespace
}  // namespace qvl::emulation::testing
