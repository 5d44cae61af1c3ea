// What one command becomes on the way down (the sg_io_hdr) and what the
// kernel's answer becomes on the way up (the ASPI outcome).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "platform/aspi/sg_backend.h"
#include "platform/aspi/wnaspi32.h"
#include "tests/platform/aspi/sg/fake_sysfs.h"

namespace qvl::aspi {
namespace {

using testing::FakeSysfs;
using Bytes = std::vector<std::uint8_t>;

// What the kernel side saw of one SG_IO, copied while the buffers were live.
struct Sent {
  // Copied before the fake writes its answer back, so status, sb_len_wr and resid here are what
  // the backend itself set; the pointers in it are only compared by the tests, never followed.
  sg_io_hdr_t hdr;
  // The CDB bytes are copied out of cmdp during the call, so the tests can compare them after the
  // backend has returned.
  Bytes cdb;
  // Filled only for SG_DXFER_TO_DEV, with exactly dxfer_len bytes from dxferp; it stays empty for
  // every other direction.
  Bytes dataOut;
};

// Stands in for open() and ioctl(SG_IO): records every call and answers with
// whatever the test put in `answer` (status bytes, sense, data, resid).
struct FakeKernel {
  // The defaults describe a GOOD completion with no sense, no data and no residue, so a test
  // changes only the fields its case needs.
  struct Answer {
    unsigned char status = 0;
    unsigned short hostStatus = 0;
    unsigned short driverStatus = 0;
    Bytes sense;
    Bytes data;  // written into the data buffer, at most dxfer_len bytes
    // Passed to the backend unchecked, even when negative or larger than dxfer_len, so the tests
    // can see how the backend bounds it.
    int resid = 0;
    int error = 0;  // nonzero: the ioctl fails with this errno
  } answer;
  int openRdwrError = 0;   // errno for O_RDWR opens
  int openRdonlyError = 0; // errno for O_RDONLY opens
  // The access mode of every open attempt, failed ones included, in call order; it shows whether a
  // read-write open fell back to read-only.
  std::vector<int> openModes;
  // One entry per SG_IO call, recorded even when answer.error makes the call fail.
  std::vector<Sent> sent;

  // The lambdas capture this, so this FakeKernel must outlive any backend built from the returned
  // calls; the fixture keeps it as a member for that reason.
  SgSystemCalls Calls() {
    SgSystemCalls calls;
    calls.open = [this](const std::string&, int flags) {
      // O_ACCMODE drops flags such as O_CLOEXEC, so only O_RDONLY, O_WRONLY or O_RDWR is recorded
      // and compared.
      const int mode = flags & O_ACCMODE;
      openModes.push_back(mode);
      const int error = mode == O_RDWR ? openRdwrError : openRdonlyError;
      // Failure is reported as a negative errno, e.g. EACCES comes back as -EACCES.
      if (error != 0) return -error;
      // The path is ignored; /dev/null gives the backend a real descriptor without any device
      // behind it.
      return ::open("/dev/null", O_RDWR | O_CLOEXEC);
    };
    calls.sgIo = [this](int, sg_io_hdr_t& hdr) {
      // The request is recorded before the ioctl can fail, so a failed call still counts in sent.
      Sent s{hdr, Bytes(hdr.cmdp, hdr.cmdp + hdr.cmd_len), {}};
      if (hdr.dxfer_direction == SG_DXFER_TO_DEV) {
        const auto* p = static_cast<const std::uint8_t*>(hdr.dxferp);
        s.dataOut.assign(p, p + hdr.dxfer_len);
      }
      sent.push_back(s);
      if (answer.error != 0) return -answer.error;
      if (hdr.dxfer_direction == SG_DXFER_FROM_DEV) {
        // At most dxfer_len bytes are written: a device with more data is cut to the buffer, and a
        // device with less leaves the tail as the backend prepared it.
        std::copy_n(answer.data.begin(), std::min<std::size_t>(answer.data.size(), hdr.dxfer_len),
                    static_cast<std::uint8_t*>(hdr.dxferp));
      }
      // Sense is cut to mx_sb_len, and sb_len_wr reports how many bytes were written, as the
      // kernel does.
      const auto senseLength = std::min<std::size_t>(answer.sense.size(), hdr.mx_sb_len);
      std::copy_n(answer.sense.begin(), senseLength, hdr.sbp);
      hdr.sb_len_wr = static_cast<unsigned char>(senseLength);
      hdr.status = answer.status;
      // masked_status is the status shifted right by one bit, e.g. CHECK CONDITION 0x02 becomes
      // 0x01.
      hdr.masked_status = (answer.status >> 1) & 0x7F;
      hdr.host_status = answer.hostStatus;
      hdr.driver_status = answer.driverStatus;
      hdr.resid = answer.resid;
      return 0;
    };
    return calls;
  }
};

// A command as a test writes it, and what came back, with the data phase in
// vectors of their own.
struct TestCommand {
  // All address fields default to 0; Inquiry and TestUnitReady set target 1 so that commands reach
  // the fixture's disk.
  std::uint8_t adapter = 0, target = 0, lun = 0;
  Bytes cdb;
  DataDirection direction = DataDirection::None;
  std::uint32_t transferLength = 0;
  // Ignored unless direction is Out; RunOn copies it into a zero-filled buffer of transferLength
  // bytes.
  Bytes dataOut;  // with DataDirection::Out; cut or padded with zeros to transferLength
};

// The ASPI status bytes copied from ScsiOutcome; dataIn is filled only for DataDirection::In and
// is cut to the outcome's dataLength.
struct Result {
  std::uint8_t srbStatus = 0, haStat = 0, targStat = 0;
  ScsiOutcome::Timing timing = ScsiOutcome::Timing::Immediate;
  Bytes dataIn;
  Bytes sense;
};

// One host with a disk at target 1, LUN 0 whose queue takes 1 MiB.
class SgExecute : public ::testing::Test {
 protected:
  SgExecute() {
    tree.AddHost(0, "fakehba");
    // The queue size of 1024 sets the largest transfer: 1 << 20 bytes passes, and one byte more is
    // refused before the kernel is called.
    tree.AddSg(0, "0:0:1:0", 1024);
  }

  Result Run(const TestCommand& command) {
    // A new backend for each Run, so every command starts from a fresh scan of the tree; errors is
    // shared and keeps growing unless a test clears it.
    SgBackend backend(tree.sys(), tree.dev(), kernel.Calls(), errors);
    // Only openModes is reset here; sent is not, so tests that run several commands clear
    // kernel.sent themselves.
    kernel.openModes.clear();  // forget the start-up probe
    return RunOn(backend, command);
  }

  // Static, so a test can also drive a backend built with other system calls, as
  // NodeThatCannotBeOpened does.
  static Result RunOn(SgBackend& backend, const TestCommand& t) {
    ScsiCommand c;
    c.adapter = t.adapter;
    c.target = t.target;
    c.lun = t.lun;
    c.cdb.Assign(t.cdb);
    c.direction = t.direction;
    // The buffer is zero-filled and exactly transferLength long; dataOut is copied up to that
    // size, e.g. 10 bytes into 8 keeps the first 8, and 2 bytes into 8 leave six zeros.
    Bytes buffer(t.transferLength, 0);
    if (t.direction == DataDirection::Out) std::copy_n(t.dataOut.begin(), std::min(t.dataOut.size(), buffer.size()), buffer.begin());
    c.data = buffer;
    const ScsiOutcome out = backend.Execute(c);
    // The sense is copied into the Result so that it outlives out.
    Result r{out.srbStatus, out.haStat, out.targStat, out.timing, {}, {out.Sense().begin(), out.Sense().end()}};
    // Read back from buffer after Execute and cut to min(dataLength, buffer size), so a dataLength
    // too large cannot read past the buffer; the EXPECT_LE below still reports it.
    if (t.direction == DataDirection::In) r.dataIn.assign(buffer.begin(), buffer.begin() + std::min<std::size_t>(out.dataLength, buffer.size()));
    EXPECT_LE(out.dataLength, t.transferLength);
    return r;
  }

  // The CDB holds the allocation length in one byte, so lengths above 255 wrap there (512 gives 0)
  // while transferLength keeps the full value; the tests that use large lengths rely only on
  // transferLength.
  static TestCommand Inquiry(std::uint32_t length) {
    TestCommand c;
    c.target = 1;
    c.cdb = {0x12, 0, 0, 0, static_cast<std::uint8_t>(length), 0};
    c.direction = DataDirection::In;
    c.transferLength = length;
    return c;
  }

  // No data phase: direction None and transferLength 0.
  static TestCommand TestUnitReady() {
    TestCommand c;
    c.target = 1;
    c.cdb = {0x00, 0, 0, 0, 0, 0};
    return c;
  }

  FakeSysfs tree;
  FakeKernel kernel;
  std::ostringstream errors;
};

TEST_F(SgExecute, HeaderCarriesTheCommand) {
  const Result out = Run(Inquiry(36));
  ASSERT_EQ(kernel.sent.size(), 1u);
  const sg_io_hdr_t& hdr = kernel.sent[0].hdr;
  EXPECT_EQ(hdr.interface_id, 'S');
  EXPECT_EQ(hdr.dxfer_direction, SG_DXFER_FROM_DEV);
  EXPECT_EQ(kernel.sent[0].cdb, (Bytes{0x12, 0, 0, 0, 36, 0}));
  // Room for more than the 18 bytes of fixed sense.
  EXPECT_GE(hdr.mx_sb_len, 32);
  EXPECT_NE(hdr.sbp, nullptr);
  // sg_io_hdr takes its timeout in milliseconds, so 60000 is 60 seconds.
  EXPECT_EQ(hdr.timeout, 60000u);
  // A zero iovec_count means dxferp is one flat buffer, not a scatter list.
  EXPECT_EQ(hdr.iovec_count, 0);
  EXPECT_EQ(out.srbStatus, SS_COMP);
  EXPECT_EQ(out.timing, ScsiOutcome::Timing::Immediate);
}

// A 12-byte (0xA3) and a 16-byte (0x9E) CDB; sent is cleared in each pass because Run does not
// clear it.
TEST_F(SgExecute, TwelveAndSixteenByteCdbsPassWhole) {
  for (const Bytes& cdb : {Bytes{0xA3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                           Bytes{0x9E, 0x10, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}) {
    TestCommand c = TestUnitReady();
    c.cdb = cdb;
    kernel.sent.clear();
    EXPECT_EQ(Run(c).srbStatus, SS_COMP);
    ASSERT_EQ(kernel.sent.size(), 1u);
    EXPECT_EQ(kernel.sent[0].cdb, cdb);
  }
}

// dxfer_len is the caller's length exactly, whatever the device would send;
// data in is what arrived (dxfer_len - resid), never more.
struct TransferCase {
  const char* name;
  DataDirection direction;
  std::uint32_t length;
  std::size_t deviceSends;  // bytes the fake device has to give
  int resid;
  // An int, because the SG_DXFER_* constants are compared directly against hdr.dxfer_direction.
  int expectedDirection;
  std::size_t expectedDataIn;
};

// gtest prints a failing case by this name instead of dumping its bytes.
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class SgTransfer : public SgExecute, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(SgTransfer, LengthIsHonouredExactly) {
  const TransferCase& t = GetParam();
  kernel.answer.data.resize(t.deviceSends);
  // Byte i holds i + 1 so that device data differs from zero padding; the cast wraps at 256, and
  // the check below uses the same cast.
  for (std::size_t i = 0; i < t.deviceSends; ++i) kernel.answer.data[i] = static_cast<std::uint8_t>(i + 1);
  kernel.answer.resid = t.resid;
  // The INQUIRY CDB is used for every direction, since the fake kernel never looks at the opcode.
  TestCommand c = Inquiry(t.length);
  c.direction = t.direction;
  if (t.direction == DataDirection::Out) c.dataOut.assign(t.length, 0x5A);

  const Result out = Run(c);
  ASSERT_EQ(kernel.sent.size(), 1u);
  EXPECT_EQ(kernel.sent[0].hdr.dxfer_len, t.length);
  EXPECT_EQ(kernel.sent[0].hdr.dxfer_direction, t.expectedDirection);
  // dxferp is null exactly when the length is 0.
  EXPECT_EQ(kernel.sent[0].hdr.dxferp == nullptr, t.length == 0);
  ASSERT_EQ(out.dataIn.size(), t.expectedDataIn);
  for (std::size_t i = 0; i < out.dataIn.size(); ++i) {
    // What the device sent, and zeros (never stale memory) where it sent nothing.
    const std::uint8_t expected = i < t.deviceSends ? static_cast<std::uint8_t>(i + 1) : 0;
    ASSERT_EQ(out.dataIn[i], expected) << "byte " << i;
  }
}

// Traces: InShortWithResid asks for 255 bytes, gets 96 with resid 159 and keeps 96;
// InShortWithoutResid asks for 64 and gets 20 with resid 0, so it keeps 64, the last 44 of them
// zero; a resid of 100 on 8 bytes keeps nothing; a resid of -4 keeps all 8; LargestTheQueueTakes
// returns 1 MiB of zeros.
INSTANTIATE_TEST_SUITE_P(
    Cases, SgTransfer,
    ::testing::Values(
        TransferCase{"InFull", DataDirection::In, 36, 36, 0, SG_DXFER_FROM_DEV, 36},
        TransferCase{"InShortWithResid", DataDirection::In, 255, 96, 255 - 96, SG_DXFER_FROM_DEV, 96},
        TransferCase{"InDeviceHasMore", DataDirection::In, 4, 36, 0, SG_DXFER_FROM_DEV, 4},
        TransferCase{"InShortWithoutResid", DataDirection::In, 64, 20, 0, SG_DXFER_FROM_DEV, 64},
        TransferCase{"InResidBeyondLength", DataDirection::In, 8, 8, 100, SG_DXFER_FROM_DEV, 0},
        TransferCase{"InNegativeResid", DataDirection::In, 8, 8, -4, SG_DXFER_FROM_DEV, 8},
        TransferCase{"InZeroLength", DataDirection::In, 0, 0, 0, SG_DXFER_FROM_DEV, 0},
        TransferCase{"OutGivesNoData", DataDirection::Out, 12, 12, 0, SG_DXFER_TO_DEV, 0},
        TransferCase{"NoneStillStatesTheLength", DataDirection::None, 0, 0, 0, SG_DXFER_NONE, 0},
        TransferCase{"LargestTheQueueTakes", DataDirection::In, 1 << 20, 0, 0, SG_DXFER_FROM_DEV, 1 << 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SgExecute, DataOutReachesTheDeviceAtTheCallersLength) {
  TestCommand select;
  select.target = 1;
  // MODE SELECT(6) with byte 1 0x10 and a parameter list length of 8 in byte 4.
  select.cdb = {0x15, 0x10, 0, 0, 8, 0};
  select.direction = DataDirection::Out;
  select.transferLength = 8;
  select.dataOut = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // longer than the transfer: cut
  Run(select);
  ASSERT_EQ(kernel.sent.size(), 1u);
  EXPECT_EQ(kernel.sent[0].dataOut, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));

  // The same command with only two bytes given; RunOn pads the other six with zeros.
  select.dataOut = {9, 9};  // shorter: the rest goes as zeros
  kernel.sent.clear();
  Run(select);
  ASSERT_EQ(kernel.sent.size(), 1u);
  EXPECT_EQ(kernel.sent[0].dataOut, (Bytes{9, 9, 0, 0, 0, 0, 0, 0}));
}

// The kernel's status bytes in ASPI terms.
struct ResultCase {
  const char* name;
  unsigned char status;
  unsigned short hostStatus;
  unsigned short driverStatus;
  std::uint8_t srbStatus, haStat, targStat;
};

void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class SgResult : public SgExecute, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(SgResult, Maps) {
  const ResultCase& r = GetParam();
  kernel.answer.status = r.status;
  kernel.answer.hostStatus = r.hostStatus;
  kernel.answer.driverStatus = r.driverStatus;
  const Result out = Run(TestUnitReady());
  EXPECT_EQ(out.srbStatus, r.srbStatus);
  EXPECT_EQ(out.haStat, r.haStat);
  EXPECT_EQ(out.targStat, r.targStat);
}

// SCSI status byte values: CHECK CONDITION, CONDITION MET, BUSY, RESERVATION CONFLICT and TASK
// ABORTED.
constexpr unsigned char kCheck = 0x02, kConditionMet = 0x04, kBusy = 0x08, kConflict = 0x18, kTaskAborted = 0x40;
// Driver-byte values as the Linux sg driver reports them: DRIVER_SENSE and SUGGEST_SENSE.
constexpr unsigned short kDriverSense = 0x08, kSuggestSense = 0x80;

// The cases show these rules: CONDITION MET counts as success; any other nonzero status gives
// SS_ERR with targStat equal to the raw status; a nonzero host byte picks haStat from a table and
// clears targStat even under CHECK CONDITION; a driver byte alone also picks haStat; DRIVER_SENSE
// with GOOD status still completes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SgResult,
    ::testing::Values(
        ResultCase{"Good", 0, 0, 0, SS_COMP, 0, 0},
        ResultCase{"ConditionMet", kConditionMet, 0, 0, SS_COMP, 0, 0},
        ResultCase{"CheckCondition", kCheck, 0, kDriverSense, SS_ERR, 0, 0x02},
        ResultCase{"CheckConditionWithSuggestion", kCheck, 0, kSuggestSense | kDriverSense, SS_ERR, 0, 0x02},
        ResultCase{"Busy", kBusy, 0, 0, SS_ERR, 0, 0x08},
        ResultCase{"ReservationConflict", kConflict, 0, 0, SS_ERR, 0, 0x18},
        ResultCase{"TaskAborted", kTaskAborted, 0, 0, SS_ERR, 0, 0x40},
        ResultCase{"NoConnect", 0, 0x01, 0, SS_ERR, HASTAT_SEL_TO, 0},
        ResultCase{"BusBusy", 0, 0x02, 0, SS_ERR, HASTAT_BUS_FREE, 0},
        ResultCase{"TimeOut", 0, 0x03, 0, SS_ERR, HASTAT_TIMEOUT, 0},
        ResultCase{"BadTarget", 0, 0x04, 0, SS_ERR, HASTAT_SEL_TO, 0},
        ResultCase{"Abort", 0, 0x05, 0, SS_ERR, HASTAT_TIMEOUT, 0},
        ResultCase{"Parity", 0, 0x06, 0, SS_ERR, HASTAT_PHASE_ERR, 0},
        ResultCase{"Error", 0, 0x07, 0, SS_ERR, HASTAT_PHASE_ERR, 0},
        ResultCase{"Reset", 0, 0x08, 0, SS_ERR, HASTAT_BUS_FREE, 0},
        ResultCase{"TransportDisrupted", 0, 0x0E, 0, SS_ERR, HASTAT_BUS_FREE, 0},
        ResultCase{"TransportFailfast", 0, 0x0F, 0, SS_ERR, HASTAT_SEL_TO, 0},
        ResultCase{"UnknownHostByte", 0, 0x7F, 0, SS_ERR, HASTAT_PHASE_ERR, 0},
        ResultCase{"HostErrorOutranksStatus", kCheck, 0x03, kDriverSense, SS_ERR, HASTAT_TIMEOUT, 0},
        ResultCase{"DriverTimeout", 0, 0, 0x06, SS_ERR, HASTAT_TIMEOUT, 0},
        ResultCase{"DriverBusy", 0, 0, 0x01, SS_ERR, HASTAT_BUS_FREE, 0},
        ResultCase{"DriverHard", 0, 0, 0x07, SS_ERR, HASTAT_PHASE_ERR, 0},
        ResultCase{"SenseWithGoodStatus", 0, 0, kDriverSense, SS_COMP, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SgExecute, CheckConditionHandsBackFixedSense) {
  kernel.answer.status = kCheck;
  kernel.answer.driverStatus = kDriverSense;
  // Descriptor sense (0x72) with key 2 in byte 1 and ASC 0x3A in byte 2 becomes fixed sense: 0x70,
  // with the key in byte 2 and ASC/ASCQ in bytes 12 and 13.
  kernel.answer.sense = {0x72, 0x02, 0x3A, 0x00, 0, 0, 0, 0x00};  // NOT READY, medium not present
  Result out = Run(TestUnitReady());
  EXPECT_EQ(out.srbStatus, SS_ERR);
  EXPECT_EQ(out.targStat, 0x02);
  ASSERT_GE(out.sense.size(), 14u);
  EXPECT_EQ(out.sense[0], 0x70);
  EXPECT_EQ(out.sense[2], 0x02);
  EXPECT_EQ(out.sense[12], 0x3A);
  EXPECT_EQ(out.sense[13], 0x00);

  // Fixed sense whose additional length is 0x0A, 18 bytes in all, must come back byte for byte.
  const Bytes fixed = {0x70, 0, 0x06, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x29, 0x00, 0, 0, 0, 0};
  kernel.answer.sense = fixed;  // unit attention, power on: untouched
  out = Run(TestUnitReady());
  EXPECT_EQ(out.sense, fixed);

  kernel.answer.sense.clear();  // CHECK CONDITION without sense: nothing invented
  out = Run(TestUnitReady());
  EXPECT_EQ(out.srbStatus, SS_ERR);
  EXPECT_TRUE(out.sense.empty());
}

TEST_F(SgExecute, ShortReadWithCheckConditionKeepsWhatArrived) {
  kernel.answer.status = kCheck;
  kernel.answer.sense = {0x70, 0, 0x03, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x11, 0x00, 0, 0, 0, 0};
  kernel.answer.data = {0xAA, 0xBB};
  // With 510 of 512 bytes left over, the 2 bytes that did arrive are kept even though the command
  // failed.
  kernel.answer.resid = 510;
  const Result out = Run(Inquiry(512));
  EXPECT_EQ(out.srbStatus, SS_ERR);
  EXPECT_EQ(out.dataIn, (Bytes{0xAA, 0xBB}));
}

// A failed SG_IO call: the command did not reach the device.
struct ErrnoCase {
  const char* name;
  int error;
  std::uint8_t srbStatus, haStat;
};

void PrintTo(const ErrnoCase& c, std::ostream* os) { *os << c.name; }

class SgIoctlError : public SgExecute, public ::testing::WithParamInterface<ErrnoCase> {};

// A failed ioctl never yields a target status, data or sense, whatever its errno.
TEST_P(SgIoctlError, Maps) {
  kernel.answer.error = GetParam().error;
  const Result out = Run(Inquiry(36));
  EXPECT_EQ(out.srbStatus, GetParam().srbStatus);
  EXPECT_EQ(out.haStat, GetParam().haStat);
  EXPECT_EQ(out.targStat, 0);
  EXPECT_TRUE(out.dataIn.empty());
  EXPECT_TRUE(out.sense.empty());
}

// ENODEV and ENXIO mean the device is gone, ENOMEM means the transfer is too big, EINVAL means the
// request is invalid and EINTR means it was aborted; EPERM, EIO and EBUSY all become SS_ERR with a
// selection timeout.
INSTANTIATE_TEST_SUITE_P(
    Cases, SgIoctlError,
    ::testing::Values(ErrnoCase{"DeviceGone", ENODEV, SS_NO_DEVICE, 0},
                      ErrnoCase{"NoSuchDevice", ENXIO, SS_NO_DEVICE, 0},
                      ErrnoCase{"OutOfMemory", ENOMEM, SS_BUFFER_TOO_BIG, 0},
                      ErrnoCase{"Invalid", EINVAL, SS_INVALID_SRB, 0},
                      ErrnoCase{"Interrupted", EINTR, SS_ABORTED, 0},
                      ErrnoCase{"NotPermitted", EPERM, SS_ERR, HASTAT_SEL_TO},
                      ErrnoCase{"Io", EIO, SS_ERR, HASTAT_SEL_TO},
                      ErrnoCase{"Busy", EBUSY, SS_ERR, HASTAT_SEL_TO}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SgExecute, ReadOnlyNodeServesCommandsThatSendNothing) {
  // With read-write refused, INQUIRY still works through a read-only open, tried second.
  kernel.openRdwrError = EACCES;
  EXPECT_EQ(Run(Inquiry(36)).srbStatus, SS_COMP);
  EXPECT_EQ(kernel.openModes, (std::vector<int>{O_RDWR, O_RDONLY}));
  EXPECT_EQ(kernel.sent.size(), 1u);

  TestCommand select;
  select.target = 1;
  select.cdb = {0x15, 0x10, 0, 0, 4, 0};
  select.direction = DataDirection::Out;
  select.transferLength = 4;
  select.dataOut = {0, 0, 0, 0};
  kernel.sent.clear();
  // A command that sends data opens read-write only; when that is refused, nothing is sent and the
  // result looks like a selection timeout.
  const Result out = Run(select);
  EXPECT_EQ(out.srbStatus, SS_ERR);
  EXPECT_EQ(out.haStat, HASTAT_SEL_TO);
  // Run made a new backend and cleared openModes, so this list holds only this command's opens.
  EXPECT_EQ(kernel.openModes, (std::vector<int>{O_RDWR}));
  EXPECT_TRUE(kernel.sent.empty());
}

TEST_F(SgExecute, NodeThatCannotBeOpened) {
  kernel.openRdwrError = EACCES;
  kernel.openRdonlyError = EACCES;
  // Both modes refused: the command fails as a selection timeout before any SG_IO.
  Result out = Run(TestUnitReady());
  EXPECT_EQ(out.srbStatus, SS_ERR);
  EXPECT_EQ(out.haStat, HASTAT_SEL_TO);
  EXPECT_TRUE(kernel.sent.empty());

  // With the real open(): the node is listed in sysfs but missing from /dev.
  std::filesystem::remove(tree.dev() / "sg0");
  std::ostringstream ignored;
  // Default system calls, so the real open() finds no node file, and the backend reports no
  // device; its start-up lines go to ignored.
  SgBackend backend(tree.sys(), tree.dev(), {}, ignored);
  out = RunOn(backend, TestUnitReady());
  EXPECT_EQ(out.srbStatus, SS_NO_DEVICE);
}

TEST_F(SgExecute, RequestsRefusedBeforeTheKernel) {
  struct Case {
    const char* name;
    TestCommand command;
    std::uint8_t srbStatus;
  };
  TestCommand badAdapter = TestUnitReady();
  badAdapter.adapter = 1;
  TestCommand noDevice = TestUnitReady();
  noDevice.target = 2;
  TestCommand shortCdb = TestUnitReady();
  shortCdb.cdb = {0x00, 0, 0};
  TestCommand longCdb = TestUnitReady();
  longCdb.cdb.assign(17, 0);
  TestCommand tooBig = Inquiry(0);
  // Inquiry(0) gives an INQUIRY CDB; the length is then set one byte past the 1 << 20 limit that
  // the fixture's queue gives.
  tooBig.transferLength = (1u << 20) + 1;  // one byte past what the adapter advertises

  // Every refusal is expected to happen before the kernel sees the command, so sent must stay
  // empty.
  for (const Case& c : {Case{"bad adapter", badAdapter, SS_INVALID_HA}, Case{"no device", noDevice, SS_NO_DEVICE},
                        Case{"short CDB", shortCdb, SS_INVALID_SRB}, Case{"long CDB", longCdb, SS_INVALID_SRB},
                        Case{"too big", tooBig, SS_BUFFER_TOO_BIG}}) {
    kernel.sent.clear();
    const Result out = Run(c.command);
    EXPECT_EQ(out.srbStatus, c.srbStatus) << c.name;
    EXPECT_TRUE(kernel.sent.empty()) << c.name;
    EXPECT_TRUE(out.dataIn.empty()) << c.name;
  }
}

// A stop reaches a SCSI disk only once the kernel will start the disk again
// for its block device; where that cannot be arranged it is not sent at all.
// An ATA disk behind libata leaves standby by itself: its attribute does not
// matter and is left alone (a user who may not write it still stops it).
TEST_F(SgExecute, StopOnlyWhereTheDiskRestartsOnDemand) {
  // The CDBs are START STOP UNIT (0x1B): byte 4 0x00 stops, 0x01 starts and 0x02 ejects; byte 1
  // 0x01 sets the immediate bit.
  enum class Disk { None, AllowRestart0, AllowRestart1, AttributeMissing, AttributeUnwritable, Libata };
  const struct {
    const char* name;
    Disk disk;
    Bytes cdb;
    bool sent;
    const char* allowRestartAfter;  // nullptr: not looked at
  } cases[] = {
      {"stop, not a disk", Disk::None, {0x1B, 0, 0, 0, 0x00, 0}, true, nullptr},
      {"stop, restart off", Disk::AllowRestart0, {0x1B, 0, 0, 0, 0x00, 0}, true, "1\n"},
      {"stop, restart on", Disk::AllowRestart1, {0x1B, 0, 0, 0, 0x00, 0}, true, "1\n"},
      {"immediate stop, restart off", Disk::AllowRestart0, {0x1B, 1, 0, 0, 0x00, 0}, true, "1\n"},
      {"stop, no attribute", Disk::AttributeMissing, {0x1B, 0, 0, 0, 0x00, 0}, false, nullptr},
      {"stop, attribute unwritable", Disk::AttributeUnwritable, {0x1B, 0, 0, 0, 0x00, 0}, false, nullptr},
      {"start, no attribute", Disk::AttributeMissing, {0x1B, 0, 0, 0, 0x01, 0}, true, nullptr},
      {"eject, no attribute", Disk::AttributeMissing, {0x1B, 1, 0, 0, 0x02, 0}, true, nullptr},
      {"start, restart off", Disk::AllowRestart0, {0x1B, 0, 0, 0, 0x01, 0}, true, "0\n"},
      {"stop, libata disk, attribute unwritable", Disk::Libata, {0x1B, 0, 0, 0, 0x00, 0}, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scsi_disk class is removed in each pass so that every case starts without the previous
    // case's disk.
    std::filesystem::remove_all(tree.sys() / "class" / "scsi_disk");
    std::filesystem::path attribute;
    switch (c.disk) {
      case Disk::None: break;
      // AddScsiDisk returns the attribute's path, which the checks below read back and look for in
      // the error text.
      case Disk::AllowRestart0: attribute = tree.AddScsiDisk("0:0:1:0", "0\n"); break;
      case Disk::AllowRestart1: attribute = tree.AddScsiDisk("0:0:1:0", "1\n"); break;
      case Disk::AttributeMissing: attribute = tree.AddScsiDisk("0:0:1:0", std::nullopt); break;
      case Disk::AttributeUnwritable:
        // Root may write any file; a directory in its place refuses everyone.
        attribute = tree.AddScsiDisk("0:0:1:0", std::nullopt);
        std::filesystem::create_directory(attribute);
        break;
      case Disk::Libata: {
        attribute = tree.AddScsiDisk("0:0:1:0", std::nullopt);
        std::filesystem::create_directory(attribute);
        // The disk's device link goes through an ata1 directory; in the shown code this link is
        // what sets the Libata case apart from AttributeUnwritable.
        const auto device = tree.sys() / "devices" / "pci0000:00" / "ata1" / "host0" / "target0:0:1" / "0:0:1:0";
        std::filesystem::create_directories(device);
        std::filesystem::create_directory_symlink(device, attribute.parent_path() / "device");
        break;
      }
    }
    kernel.sent.clear();
    // Cleared so that the one-line check counts only this case's lines.
    errors.str("");
    TestCommand command = TestUnitReady();
    command.cdb = c.cdb;
    const Result out = Run(command);

    EXPECT_EQ(kernel.sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(out.srbStatus, SS_COMP);
      EXPECT_EQ(errors.str(), "");
    } else {
      EXPECT_EQ(out.srbStatus, SS_ERR);
      EXPECT_EQ(out.haStat, 0);
      EXPECT_EQ(out.targStat, 0);
      const std::string text = errors.str();
      // A stop that is refused writes exactly one line, naming both the disk and the attribute
      // path.
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
      EXPECT_NE(text.find("not stopping disk 0:0:1:0"), std::string::npos) << text;
      EXPECT_NE(text.find(attribute.string()), std::string::npos) << text;
    }
    if (c.allowRestartAfter != nullptr) {
      EXPECT_EQ(FakeSysfs::Read(attribute), c.allowRestartAfter);
    }
  }
}

}  // namespace
}  // namespace qvl::aspi
