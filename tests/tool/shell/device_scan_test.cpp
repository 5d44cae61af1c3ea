/*
 * Tests EnumerateDevices. It inquires of each adapter, leaves out the refused ones, and keeps one
 * AdapterRecord per accepted adapter from adapterListHead, each holding its DeviceRecords in
 * target, then LUN order. Device fields are copied from INQUIRY, and a removable class comes from
 * the vendor and product strings. Only direct-access devices are probed. A TEST UNIT READY, with a
 * start and up to five retries where needed, comes first. Then two MODE SENSEs for the caching
 * page, one for 6 bytes and one for the page length, set the write and read cache states. Cases
 * free the list between machines.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "emulation/sense.h"
#include "support/aspi_fixture.h"
#include "support/machine_builder.h"
#include "support/recording_aspi.h"
#include "tool/scsi/DeviceScan.h"

namespace {

using qvl::emulation::FixedSense;
using qvl::test::DeviceAt;
using qvl::test::MachineBuilder;
using Bytes = std::vector<std::uint8_t>;

// Records are byte-packed: `+field` compares a copy, since gtest would bind a
// reference to the unaligned field.

class DeviceScanTest : public qvl::test::AspiLibraryTest {
 protected:
  // Walks one adapter's device chain, from firstDevice through next.
  static std::vector<const DeviceRecord*> Devices(const AdapterRecord* a) {
    std::vector<const DeviceRecord*> out;
    for (const DeviceRecord* d = a->firstDevice; d; d = d->next) out.push_back(d);
    return out;
  }
  // Counts the accepted adapters, from adapterListHead through next.
  static int AdapterCount() {
    int n = 0;
    for (const AdapterRecord* a = adapterListHead; a; a = a->next) ++n;
    return n;
  }
  // The caching page's current flags byte (page byte 2) for a disk model.
  static qvl::emulation::DeviceModel DiskWithCacheFlags(std::uint8_t target, std::uint8_t flags) {
    // Overrides caching page 08h with a page length of 12h and the given flags byte. The probe's
    // second MODE SENSE asks for that 12h.
    auto m = DeviceAt(target, 0, 0);
    m.pageOverrides.push_back({0x08, {0x08, 0x12, flags}, {}});
    return m;
  }
};

TEST_F(DeviceScanTest, NoAdaptersGivesNoRecords) {
  Use(MachineBuilder().Build());
  EXPECT_EQ(EnumerateDevices(), 0);
  EXPECT_EQ(adapterListHead, nullptr);
}

TEST_F(DeviceScanTest, AdapterNameAndPathId) {
  const struct {
    const char* name;
    Bytes after;
    const char* identifier;
    std::uint8_t pathId;
  } cases[] = {
      {"KSL-1650", {}, "KSL-1650", 0},
      {"ABCDEFGHIJKLMNOP", {}, "ABCDEFGHIJKLMNOP", 0},  // all 16 printable
      {"Ultra2 Bus", {0x01}, "Ultra2 Bus", 1},
      {"Bus\x7f", {}, "Bus", 0x7F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Use(MachineBuilder().Adapter(c.name, 8, c.after).Build());
    // The count returned is of accepted adapters: an adapter with no devices still counts 1.
    EXPECT_EQ(EnumerateDevices(), 1);
    ASSERT_NE(adapterListHead, nullptr);
    // The identifier keeps the printable bytes only. In the last case the 7Fh is cut from it and
    // is reported as the path ID instead.
    EXPECT_STREQ(adapterListHead->identifier, c.identifier);
    EXPECT_EQ(adapterListHead->pathId, c.pathId);
    // A fixed SCSI ID of 7, and the target count given to Adapter (8) in byte 3 of the unique
    // data.
    EXPECT_EQ(adapterListHead->adapterScsiId, 7);
    EXPECT_EQ(adapterListHead->adapterUnique[3], 8);
    FreeAdapterList();
  }
}

TEST_F(DeviceScanTest, RefusedAdaptersAreLeftOutAndTheScanGoesOn) {
  // The first adapter's inquiry fails and the second reports 32 targets, so both are left out. The
  // third keeps its adapter number 2.
  Use(MachineBuilder()
          .Adapter("FIRST", 8).InquiryFails()
          .Adapter("SECOND", 32)
          .Adapter("THIRD", 16).Device(DeviceAt(15, 0, 1))
          .Build());
  EXPECT_EQ(EnumerateDevices(), 1);
  ASSERT_EQ(AdapterCount(), 1);
  EXPECT_EQ(adapterListHead->adapterNumber, 2);
  auto devices = Devices(adapterListHead);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]->target, 15) << "targets up to 15 are scanned on a 16-target adapter";
}

TEST_F(DeviceScanTest, RecordsComeInAdapterTargetLunOrder) {
  // DeviceAt takes target, LUN and device type. The devices are added out of order to show that
  // records follow scan order, not the order they were built in.
  Use(MachineBuilder()
          .Adapter("A0", 8).Device(DeviceAt(3, 0, 5)).Device(DeviceAt(1, 1, 1)).Device(DeviceAt(1, 0, 1))
          .Device(DeviceAt(7, 0, 3))
          .Adapter("A1", 8).Device(DeviceAt(0, 0, 2))
          .Build());
  EnumerateDevices();
  ASSERT_EQ(AdapterCount(), 2);
  std::vector<std::pair<int, int>> seen;
  for (const DeviceRecord* d : Devices(adapterListHead)) {
    seen.emplace_back(d->target, d->lun);
    EXPECT_TRUE(d->adapter == adapterListHead);
    EXPECT_EQ(d->kind, kDeviceRecordKind);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}, {3, 0}, {7, 0}}))
      << "the adapter's own ID 7 is not skipped";
  EXPECT_EQ(Devices(adapterListHead->next).size(), 1u);
}

TEST_F(DeviceScanTest, LunScanStopsAtNoDeviceOrNoAnswer) {
  // Target 0 has LUN 0 only (LUN 1 answers 7Fh); target 1 has nothing at
  // all, and a LUN 1 device there is never asked for.
  Use(MachineBuilder().Adapter("A0", 8).Device(DeviceAt(0, 0, 5)).Device(DeviceAt(0, 2, 5)).Build());
  qvl::test::RecordingAspi rec;
  EnumerateDevices();
  auto devices = Devices(adapterListHead);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]->lun, 0);
  std::vector<std::pair<int, int>> asked;
  for (const auto& srb : rec.Commands()) asked.emplace_back(srb.SRB_Target, srb.SRB_Lun);
  std::vector<std::pair<int, int>> expected = {{0, 0}, {0, 1}};
  // Each remaining target gets LUN 0 only, since nothing answers there.
  for (int t = 1; t < 8; ++t) expected.emplace_back(t, 0);
  EXPECT_EQ(asked, expected);
}

TEST_F(DeviceScanTest, RecordFieldsComeFromInquiryAsTheyCame) {
  // Type 5, so the record's cache states stay 0. Vendor, product and revision come padded with
  // blanks to 8, 16 and 4 characters.
  auto m = DeviceAt(4, 0, 5, "VEND  ", "CD-ROM DRIVE");
  m.revision = "1.0";
  m.rmb = true;
  m.versions = 0x02;
  m.capabilities = 0x18;
  Use(MachineBuilder().Adapter("A0", 8).Device(m).Build());
  EnumerateDevices();
  const DeviceRecord* d = adapterListHead->firstDevice;
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->deviceType, 5);
  EXPECT_STREQ(d->vendor, "VEND    ") << "trailing blanks stay";
  EXPECT_STREQ(d->product, "CD-ROM DRIVE    ");
  EXPECT_STREQ(d->revision, "1.0 ");
  EXPECT_EQ(d->inquiryByte1 & 0x80, 0x80);
  EXPECT_EQ(d->versions, 0x02);
  EXPECT_EQ(d->capabilities, 0x18);
  EXPECT_EQ(+d->writeCacheState, 0) << "only direct-access devices are probed";
  EXPECT_EQ(+d->readCacheState, 0);
}

// Some matches depend on the product only, some on the vendor and case. In the last case the
// product decides ahead of the vendor.
TEST_F(DeviceScanTest, RemovableClassification) {
  const struct {
    const char* vendor;
    const char* product;
    std::uint8_t type;
    std::int32_t expected;
  } cases[] = {
      {"VORTAN", "ZIP 100", 0, kRemovableZip},
      {"VORTAN", "ZIP 250", 5, kRemovableZip},  // any device type
      {"VORTAN", "JAZ 1GB", 0, kRemovableNone},
      {"VORTAN", "jaz 2GB", 0, kRemovableJaz},
      {"HP", "C1533A", 3, kRemovableHp},
      {"HP", "ScanJet", 6, kRemovableNone},
      {"hp", "C1533A", 3, kRemovableNone},
      {"HP", "ZIP CLONE", 3, kRemovableZip},  // first match wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.vendor) + " " + c.product);
    Use(MachineBuilder().Adapter("A0", 8).Device(DeviceAt(0, 0, c.type, c.vendor, c.product)).Build());
    EnumerateDevices();
    ASSERT_TRUE(adapterListHead->firstDevice != nullptr);
    EXPECT_EQ(+adapterListHead->firstDevice->removableClass, c.expected);
    FreeAdapterList();
  }
}

// The write state follows bit 2, WCE, and the read state follows bit 0, RCD, inverted. 0xC4 has
// WCE set and RCD clear, so both are enabled. 0x01 has only RCD, so both are disabled.
TEST_F(DeviceScanTest, CacheFlagsDecideTheStates) {
  const struct {
    std::uint8_t flags;
    std::int32_t write, read;
  } cases[] = {{0xC4, kWriteCacheEnabled, kReadCacheEnabled},
               {0x05, kWriteCacheEnabled, kReadCacheDisabled},
               {0x00, kWriteCacheDisabled, kReadCacheEnabled},
               {0x01, kWriteCacheDisabled, kReadCacheDisabled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.flags));
    Use(MachineBuilder().Adapter("A0", 8).Device(DiskWithCacheFlags(0, c.flags)).Build());
    qvl::test::RecordingAspi rec;
    EnumerateDevices();
    const DeviceRecord* d = adapterListHead->firstDevice;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(+d->writeCacheState, c.write);
    EXPECT_EQ(+d->readCacheState, c.read);
    // TEST UNIT READY, then MODE SENSE for 6 bytes, then for the page length.
    std::vector<std::uint32_t> senseLengths;
    for (const auto& srb : rec.Commands())
      if (srb.CDBByte[0] == 0x1A) senseLengths.push_back(srb.CDBByte[4]);
    EXPECT_EQ(senseLengths, (std::vector<std::uint32_t>{6, 0x12}));
    FreeAdapterList();
  }
}

TEST_F(DeviceScanTest, StoppedDiskIsStartedDuringTheProbe) {
  // The first test fails on the stopped disk. A single start is sent, a second test passes, and
  // the clock stands at the 3000 ms spin-up.
  auto m = DiskWithCacheFlags(0, 0x04);
  m.stopped = true;
  m.spinUpMs = 3000;
  Use(MachineBuilder().Adapter("A0", 8).Device(m).Build());
  qvl::test::RecordingAspi rec;
  EnumerateDevices();
  const DeviceRecord* d = adapterListHead->firstDevice;
  EXPECT_EQ(+d->writeCacheState, kWriteCacheEnabled);
  EXPECT_EQ(+d->readCacheState, kReadCacheEnabled);
  EXPECT_EQ(rec.CountOpcode(0x1B), 1);
  EXPECT_EQ(rec.CountOpcode(0x00), 2) << "one TEST UNIT READY before, one after the start";
  EXPECT_EQ(NowMs(), 3000);
}

TEST_F(DeviceScanTest, DiskThatStaysNotReadyIsGivenFiveRetries) {
  auto m = DiskWithCacheFlags(0, 0x04);
  Use(MachineBuilder().Adapter("A0", 8).Device(m).Build());
  Bytes notReady = FixedSense(qvl::emulation::sense::kNotReadyInitializingRequired);
  // Six armed failures cover the first test and all five retries. The probe then gives up before
  // any MODE SENSE, and both states stay 0.
  machine_->Find(0, 0, 0)->Faults().FailNext(0x00, 6, 0x02, notReady);
  qvl::test::RecordingAspi rec;
  EnumerateDevices();
  const DeviceRecord* d = adapterListHead->firstDevice;
  EXPECT_EQ(+d->writeCacheState, 0);
  EXPECT_EQ(+d->readCacheState, 0);
  EXPECT_EQ(rec.CountOpcode(0x00), 6);
  EXPECT_EQ(rec.CountOpcode(0x1A), 0);
}

TEST_F(DeviceScanTest, DriveWithoutMediumIsStillAskedForItsCachingPage) {
  // The test fails for lack of medium, yet no start is sent. The caching page is still read, and
  // 05h gives write enabled, read disabled.
  auto m = DiskWithCacheFlags(0, 0x05);
  m.rmb = true;
  m.mediumPresent = false;
  Use(MachineBuilder().Adapter("A0", 8).Device(m).Build());
  qvl::test::RecordingAspi rec;
  EnumerateDevices();
  const DeviceRecord* d = adapterListHead->firstDevice;
  EXPECT_EQ(rec.CountOpcode(0x1A), 2);
  EXPECT_EQ(rec.CountOpcode(0x1B), 0);
  EXPECT_EQ(+d->writeCacheState, kWriteCacheEnabled);
  EXPECT_EQ(+d->readCacheState, kReadCacheDisabled);
}

TEST_F(DeviceScanTest, OtherTestUnitReadyFailuresEndTheProbe) {
  Use(MachineBuilder().Adapter("A0", 8).Device(DiskWithCacheFlags(0, 0x04)).Build());
  Bytes mediumError = FixedSense(qvl::emulation::sense_key::kMediumError, 0x11, 0x00);
  // A medium error is not one of the not-ready cases, so the probe ends after the test.
  machine_->Find(0, 0, 0)->Faults().FailNext(0x00, 1, 0x02, mediumError);
  qvl::test::RecordingAspi rec;
  EnumerateDevices();
  EXPECT_EQ(rec.CountOpcode(0x1A), 0);
  EXPECT_EQ(+adapterListHead->firstDevice->writeCacheState, 0);
}

TEST_F(DeviceScanTest, FailedModeSenseLeavesStatesUnread) {
  Bytes invalid = FixedSense(qvl::emulation::sense_key::kIllegalRequest, 0x24, 0x00);
  for (int failing : {1, 2}) {
    SCOPED_TRACE(failing);
    Use(MachineBuilder().Adapter("A0", 8).Device(DiskWithCacheFlags(0, 0x04)).Build());
    qvl::test::RecordingAspi rec;
    int modeSenses = 0;
    // The hook arms the failure just before the chosen MODE SENSE reaches the disk, so the first
    // or the second request fails in turn.
    rec.beforeSend = [&](const SRB_ExecSCSICmd& srb) {
      if (srb.CDBByte[0] == 0x1A && ++modeSenses == failing)
        machine_->Find(0, 0, 0)->Faults().FailNext(0x1A, 1, 0x02, invalid);
    };
    EnumerateDevices();
    EXPECT_EQ(modeSenses, failing) << "the probe stops at the failed MODE SENSE";
    EXPECT_EQ(+adapterListHead->firstDevice->writeCacheState, 0);
    EXPECT_EQ(+adapterListHead->firstDevice->readCacheState, 0);
    FreeAdapterList();
  }
}

// A transport whose only disk returns a caching page of the given length.
class ShortCachingPage final : public qvl::aspi::Backend {
 public:
  explicit ShortCachingPage(std::uint8_t pageLength) : pageLength_(pageLength) {}
  int AdapterCount() override { return 1; }
  bool InquireAdapter(std::uint8_t, qvl::aspi::AdapterInfo& info) override {
    std::memcpy(info.identifier.data(), "SHORT", 5);
    info.unique[3] = 8;
    return true;
  }
  bool ExecuteBlocks() const override { return false; }
  qvl::aspi::ScsiOutcome Execute(const qvl::aspi::ScsiCommand& c) override {
    qvl::aspi::ScsiOutcome out;
    if (c.target != 0 || c.lun != 0) {
      out.srbStatus = SS_ERR;
      out.haStat = HASTAT_SEL_TO;
      return out;
    }
    out.srbStatus = SS_COMP;
    Bytes data;
    if (c.cdb[0] == 0x12) data = Bytes(36, 0x20), data[0] = 0, data[1] = 0;
    if (c.cdb[0] == 0x1A) data = {0x0B, 0, 0, 0, 0x08, pageLength_, 0x05, 0, 0, 0, 0, 0};
    out.PutData(c, data);
    return out;
  }

 private:
  std::uint8_t pageLength_;
};

TEST_F(DeviceScanTest, PageShorterThanItsFlagsByteLeavesStatesUnread) {
  // Installs the backend through the library's exported entry point instead of the emulated
  // machine.
  auto useBackend = reinterpret_cast<QvlAspiUseBackendFn>(GetProcAddress(library_, "QvlAspiUseBackend"));
  ASSERT_NE(useBackend, nullptr);
  const struct {
    std::uint8_t pageLength;
    std::int32_t write, read;
  } cases[] = {{6, 0, 0}, {7, kWriteCacheEnabled, kReadCacheDisabled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.pageLength));
    useBackend(new ShortCachingPage(c.pageLength));
    EnumerateDevices();
    ASSERT_TRUE(adapterListHead->firstDevice != nullptr);
    EXPECT_EQ(+adapterListHead->firstDevice->writeCacheState, c.write);
    EXPECT_EQ(+adapterListHead->firstDevice->readCacheState, c.read);
    FreeAdapterList();
  }
}

}  // namespace
