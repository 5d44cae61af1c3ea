// The library over a transport that blocks, as SG_IO does: a target that
// hangs holds up its own requests only, aborts and unloading never wait for
// it, and nothing the library hands back is touched once it has let go.
//
// The fake blocks in a clock wait, so virtual time moves on while a target
// hangs; the test lets a target go when it is ready. Nothing sleeps.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/aspi/backend.h"
#include "platform/aspi/wnaspi32.h"
#include "support/aspi_fixture.h"
#include "tool/scsi/ScsiCommands.h"
#include "tool/scsi/DeviceScan.h"

namespace {

using qvl::aspi::AdapterInfo;
using qvl::aspi::Backend;
using qvl::aspi::ScsiCommand;
using qvl::aspi::ScsiOutcome;

BYTE StatusOf(const SRB_ExecSCSICmd& srb) {
  return std::atomic_ref<const BYTE>(srb.SRB_Status).load(std::memory_order_acquire);
}

// What the test and the fake share. Guarded by the clock's mutex; it outlives
// the fake, which the library owns and may destroy on any thread.
struct Bus {
  struct Seen {
    std::uint8_t target, lun, opcode, tag;  // tag: CDB byte 5, set by the test
  };
  std::condition_variable changed;
  std::set<std::uint8_t> hung;         // targets whose commands do not return
  std::array<int, 16> inside{};        // Execute calls under way, per target
  std::vector<Seen> seen;              // every command the transport got, in order

  // The fake is destroyed by the library's last thread, which has already
  // left virtual time then: waiting for that is no clock wait, or the clock
  // would see every participant blocked and call it a deadlock.
  std::mutex goneMutex;
  std::condition_variable goneCv;
  bool backendGone = false;

  void WaitUntilBackendGone() {
    std::unique_lock lock(goneMutex);
    goneCv.wait(lock, [&] { return backendGone; });
  }
  bool BackendGone() {
    std::lock_guard lock(goneMutex);
    return backendGone;
  }

  // Waits, in clock time, until `ready` holds; another thread must make it so.
  template <typename Ready>
  void WaitFor(Ready ready) {
    qvl::Clock& clock = qvl::CurrentClock();
    std::unique_lock lock(clock.Mutex());
    while (!ready()) clock.WaitUntil(lock, changed, std::nullopt);
  }
  void Release(std::uint8_t target) {
    qvl::Clock& clock = qvl::CurrentClock();
    std::lock_guard lock(clock.Mutex());
    hung.erase(target);
    clock.NotifyAll(changed);
  }
  int Inside(std::uint8_t target) {
    std::lock_guard lock(qvl::CurrentClock().Mutex());
    return inside[target];
  }
  std::vector<std::uint8_t> Tags() {
    std::lock_guard lock(qvl::CurrentClock().Mutex());
    std::vector<std::uint8_t> tags;
    for (const Seen& s : seen) tags.push_back(s.tag);
    return tags;
  }
};

// One adapter with CD-ROM drives at targets 1 and 2, LUN 0; nothing else
// answers. Every answer fills the whole data phase, so a write into memory
// the library no longer owns is caught.
class BlockingTransport final : public Backend {
 public:
  explicit BlockingTransport(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}
  ~BlockingTransport() override {
    std::lock_guard lock(bus_->goneMutex);
    bus_->backendGone = true;
    bus_->goneCv.notify_all();
  }

  int AdapterCount() override { return 1; }
  bool InquireAdapter(std::uint8_t, AdapterInfo& info) override {
    std::memcpy(info.identifier.data(), "BLOCKING", 8);
    info.unique[3] = 16;
    return true;
  }
  bool ExecuteBlocks() const override { return true; }

  ScsiOutcome Execute(const ScsiCommand& c) override {
    qvl::Clock& clock = qvl::CurrentClock();
    {
      std::unique_lock lock(clock.Mutex());
      bus_->seen.push_back({c.target, c.lun, c.cdb[0], c.cdb[5]});
      ++bus_->inside[c.target];
      clock.NotifyAll(bus_->changed);
      while (bus_->hung.count(c.target) != 0) clock.WaitUntil(lock, bus_->changed, std::nullopt);
      --bus_->inside[c.target];
      clock.NotifyAll(bus_->changed);
    }
    ScsiOutcome out;
    if (c.target != 1 && c.target != 2) {
      out.srbStatus = SS_ERR;
      out.haStat = HASTAT_SEL_TO;
      return out;
    }
    out.srbStatus = SS_COMP;
    if (c.cdb[0] == 0x03) {
      // Claims the whole transfer and writes none of it, as a transport
      // without a residual count may.
      out.dataLength = static_cast<std::uint32_t>(c.data.size());
      return out;
    }
    std::fill(c.data.begin(), c.data.end(), 0xD0);
    if (c.cdb[0] == 0x12 && c.data.size() >= 36) {
      c.data[0] = c.lun == 0 ? 0x05 : 0x7F;
      std::memcpy(&c.data[8], "BLOCKINGCD-ROM ", 15);
      c.data[16] = static_cast<std::uint8_t>('0' + c.target);
    }
    out.dataLength = static_cast<std::uint32_t>(c.data.size());
    return out;
  }

 private:
  std::shared_ptr<Bus> bus_;
};

// A request block with its event and buffer, as a caller keeps them.
struct Request {
  Request(std::uint8_t target, std::uint8_t lun, std::uint8_t tag) {
    event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    buffer.fill(0xEE);
    srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
    srb.SRB_Flags = SRB_EVENT_NOTIFY | SRB_DIR_IN;
    srb.SRB_Target = target;
    srb.SRB_Lun = lun;
    srb.SRB_BufLen = buffer.size();
    srb.SRB_BufPointer = buffer.data();
    srb.SRB_SenseLen = SENSE_LEN;
    srb.SRB_CDBLen = 6;
    srb.SRB_PostProc = event;
    const BYTE cdb[6] = {0x12, 0, 0, 0, static_cast<BYTE>(buffer.size()), tag};
    std::memcpy(srb.CDBByte, cdb, 6);
  }
  ~Request() { CloseHandle(event); }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  DWORD Send() { return pfnSendASPI32Command(&srb); }
  BYTE Abort() {
    SRB_Abort abort{};
    abort.SRB_Cmd = SC_ABORT_SRB;
    abort.SRB_ToAbort = &srb;
    pfnSendASPI32Command(&abort);
    return abort.SRB_Status;
  }
  // True when the event was signalled within the command bound.
  bool Wait() { return WaitForSingleObject(event, 15000) == WAIT_OBJECT_0; }
  bool BufferUntouched() const {
    return std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0xEE; });
  }

  SRB_ExecSCSICmd srb{};
  HANDLE event;
  std::array<std::uint8_t, 36> buffer;
};

class BlockingTransportTest : public qvl::test::AspiLibraryTest {
 protected:
  void SetUp() override {
    AspiLibraryTest::SetUp();
    auto useBackend = reinterpret_cast<QvlAspiUseBackendFn>(GetProcAddress(library_, "QvlAspiUseBackend"));
    ASSERT_NE(useBackend, nullptr);
    shutdown_ = reinterpret_cast<QvlAspiShutdownFn>(GetProcAddress(library_, "QvlAspiShutdown"));
    ASSERT_NE(shutdown_, nullptr);
    useBackend(new BlockingTransport(bus_));
  }
  void TearDown() override {
    // Whatever still hangs is let go, so that no thread outlives the test.
    for (std::uint8_t t = 0; t < 16; ++t) bus_->Release(t);
    shutdown_();
    bus_->WaitUntilBackendGone();
    AspiLibraryTest::TearDown();
  }

  void Hang(std::uint8_t target) {
    std::lock_guard lock(clock_.Mutex());
    bus_->hung.insert(target);
  }

  std::shared_ptr<Bus> bus_ = std::make_shared<Bus>();
  QvlAspiShutdownFn shutdown_ = nullptr;
};

TEST_F(BlockingTransportTest, HungTargetDoesNotHideTheOthersFromTheScan) {
  Hang(1);
  EXPECT_EQ(EnumerateDevices(), 1);
  ASSERT_NE(adapterListHead, nullptr);
  std::vector<int> targets;
  for (const DeviceRecord* d = adapterListHead->firstDevice; d; d = d->next) targets.push_back(d->target);
  EXPECT_EQ(targets, std::vector<int>{2});
  // One command bound spent on target 1's INQUIRY, none on anything behind it.
  EXPECT_EQ(NowMs(), 15000);
  EXPECT_EQ(PendingInLibrary(), 0) << "the timed-out INQUIRY was left in the library";
}

TEST_F(BlockingTransportTest, TargetsRunAtOnceAndEachKeepsItsOrder) {
  Hang(1);
  Hang(2);
  Request a1(1, 0, 1), b1(1, 1, 2), a2(2, 0, 3), c1(1, 0, 4);
  for (Request* r : {&a1, &b1, &a2, &c1}) EXPECT_EQ(r->Send(), SS_PENDING);
  // Both targets are inside the transport at the same time.
  bus_->WaitFor([&] { return bus_->inside[1] == 1 && bus_->inside[2] == 1; });
  EXPECT_EQ(bus_->Tags().size(), 2u) << "target 1's later requests wait for its first";

  bus_->Release(2);
  ASSERT_TRUE(a2.Wait());
  EXPECT_EQ(StatusOf(a2.srb), SS_COMP);
  EXPECT_EQ(StatusOf(a1.srb), SS_PENDING) << "target 2's answer did not wait for target 1";

  bus_->Release(1);
  for (Request* r : {&a1, &b1, &c1}) {
    ASSERT_TRUE(r->Wait());
    EXPECT_EQ(StatusOf(r->srb), SS_COMP);
  }
  const std::vector<std::uint8_t> tags = bus_->Tags();
  std::vector<std::uint8_t> target1;
  std::copy_if(tags.begin(), tags.end(), std::back_inserter(target1), [](std::uint8_t t) { return t != 3; });
  EXPECT_EQ(target1, (std::vector<std::uint8_t>{1, 2, 4}));
  EXPECT_EQ(a1.buffer[16], '1');
  EXPECT_EQ(b1.buffer[0], 0x7F);
  EXPECT_EQ(a2.buffer[16], '2');
}

// The library's own buffer for a target serves one command after another;
// what a transport did not write must never be an earlier command's data.
TEST_F(BlockingTransportTest, ShortTransferNeverShowsAnEarlierCommandsData) {
  Request inquiry(1, 0, 1), unwritten(1, 0, 2);
  unwritten.srb.CDBByte[0] = 0x03;
  inquiry.Send();
  ASSERT_TRUE(inquiry.Wait());
  ASSERT_EQ(inquiry.buffer[30], 0xD0);
  unwritten.Send();
  ASSERT_TRUE(unwritten.Wait());
  EXPECT_EQ(StatusOf(unwritten.srb), SS_COMP);
  for (std::uint8_t b : unwritten.buffer) ASSERT_EQ(b, 0);
}

// An abort ends the request at once with SS_ABORTED, whether it was waiting
// in its queue or already in the transport, and the late answer of the
// transport never reaches the caller's block or buffer.
TEST_F(BlockingTransportTest, AbortQueuedOrInFlight) {
  Hang(1);
  Request inFlight(1, 0, 1), queued(1, 0, 2), after(1, 0, 3);
  for (Request* r : {&inFlight, &queued, &after}) r->Send();
  bus_->WaitFor([&] { return bus_->inside[1] == 1; });

  for (Request* r : {&queued, &inFlight}) {
    EXPECT_EQ(r->Abort(), SS_COMP);
    EXPECT_EQ(StatusOf(r->srb), SS_ABORTED);
    EXPECT_TRUE(r->Wait()) << "the abort signals the request's event";
  }
  EXPECT_EQ(PendingInLibrary(), 1);
  EXPECT_EQ(bus_->Inside(1), 1) << "the aborts did not wait for the transport";

  bus_->Release(1);
  ASSERT_TRUE(after.Wait());
  EXPECT_EQ(StatusOf(after.srb), SS_COMP);
  EXPECT_EQ(bus_->Tags(), (std::vector<std::uint8_t>{1, 3})) << "the queued request was never sent";
  for (Request* r : {&queued, &inFlight}) {
    EXPECT_EQ(StatusOf(r->srb), SS_ABORTED);
    EXPECT_TRUE(r->BufferUntouched());
  }
  // A request that has completed cannot be aborted any more.
  EXPECT_EQ(after.Abort(), SS_ABORT_FAIL);
  EXPECT_EQ(StatusOf(after.srb), SS_COMP);
  EXPECT_EQ(PendingInLibrary(), 0);
}

// The tool's wrapper, timed out on a hung target, still reports what the
// command layer promises (false, SS_PENDING), not the block's SS_ABORTED.
TEST_F(BlockingTransportTest, TimedOutCommandStillReportsPending) {
  Hang(1);
  AdapterRecord adapter{};
  DeviceRecord device{};
  device.adapter = &adapter;
  device.target = 1;
  CommandStatus status;
  std::memset(&status, 0xAA, sizeof status);
  EXPECT_FALSE(ScsiTestUnitReady(&status, &device));
  EXPECT_EQ(NowMs(), 15000);
  EXPECT_EQ(status.aspiStatus, SS_PENDING);
  EXPECT_EQ(status.hostAdapterStatus, 0);
  EXPECT_EQ(status.targetStatus, 0);
}

// Unloading ends every open request and returns while the transport still
// hangs; the hanging call finishes later on memory the library kept for it.
TEST_F(BlockingTransportTest, UnloadWhileACallIsBlocked) {
  Hang(1);
  Request inFlight(1, 0, 1), queued(1, 0, 2);
  inFlight.Send();
  queued.Send();
  bus_->WaitFor([&] { return bus_->inside[1] == 1; });

  shutdown_();
  for (Request* r : {&inFlight, &queued}) {
    EXPECT_EQ(StatusOf(r->srb), SS_ABORTED);
    EXPECT_TRUE(r->Wait());
  }
  EXPECT_EQ(bus_->Inside(1), 1);
  EXPECT_FALSE(bus_->BackendGone()) << "the transport is still in use";

  bus_->Release(1);
  bus_->WaitUntilBackendGone();
  EXPECT_EQ(bus_->Tags(), (std::vector<std::uint8_t>{1}));
  for (Request* r : {&inFlight, &queued}) {
    EXPECT_EQ(StatusOf(r->srb), SS_ABORTED);
    EXPECT_TRUE(r->BufferUntouched());
  }
}

}  // namespace
