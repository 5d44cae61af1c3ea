// The lengths the mode sense sequences ask for when a device's length bytes
// claim more, or less, than the tool's buffers hold. A scripted device stands
// behind the bound entry point: it answers every MODE SENSE at once with the
// bytes the case gives, cut at the allocation length as a real device cuts
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/aspi/wnaspi32.h"
#include "tool/scsi/AspiBinding.h"
#include "tool/scsi/UnitSequences.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class ScriptedDevice {
 public:
  explicit ScriptedDevice(Bytes reply) : reply_(std::move(reply)) {
    saved_ = pfnSendASPI32Command;
    current_ = this;
    pfnSendASPI32Command = &Send;
  }
  ~ScriptedDevice() {
    pfnSendASPI32Command = saved_;
    current_ = nullptr;
  }
  const std::vector<int>& AllocationLengths() const { return lengths_; }

 private:
  static DWORD Send(void* block) {
    auto* srb = static_cast<SRB_ExecSCSICmd*>(block);
    current_->lengths_.push_back(srb->CDBByte[4]);
    const std::size_t n = std::min<std::size_t>(current_->reply_.size(), srb->CDBByte[4]);
    std::memcpy(srb->SRB_BufPointer, current_->reply_.data(), n);
    srb->SRB_Status = SS_COMP;
    return SS_COMP;
  }
  static inline ScriptedDevice* current_ = nullptr;
  SendASPI32CommandFn saved_ = nullptr;
  Bytes reply_;
  std::vector<int> lengths_;
};

// A caching reply: header (no block descriptors), code 08h, the length byte
// given, flags 05h (RCD, WCE), then filler up to 64 bytes.
Bytes CachingReply(std::uint8_t pageLength) {
  Bytes reply{0x13, 0x00, 0x00, 0x00, 0x08, pageLength, 0x05};
  reply.resize(64, 0xEE);
  return reply;
}

class UnitSequencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter_.kind = kAdapterRecordKind;
    device_.kind = kDeviceRecordKind;
    device_.adapter = &adapter_;
  }
  AdapterRecord adapter_{};
  DeviceRecord device_{};
};

TEST_F(UnitSequencesTest, TheCachingReadingAsksForThePageLengthWithinItsBuffer) {
  const struct {
    std::uint8_t pageLength;
    int secondRequest;
    bool flagsDelivered;
  } cases[] = {
      {0x0A, 0x0A, true},
      {0x12, 0x12, true},
      {0x24, 36, true},
      {0xFF, 36, true},  // never past the 36 bytes of the reply buffer
      {0x07, 0x07, true},
      {0x06, 0x06, false},  // the flags are reply byte 6: six bytes stop short
      {0x00, 0x00, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.pageLength));
    ScriptedDevice device(CachingReply(c.pageLength));
    std::uint8_t reply[kCachingReplySize];
    std::memset(reply, 0xAA, sizeof reply);
    CommandStatus status{};
    EXPECT_EQ(ReadCachingPage(&device_, 2, reply, &status), c.flagsDelivered);
    EXPECT_EQ(device.AllocationLengths(), (std::vector<int>{6, c.secondRequest}));
    if (c.flagsDelivered) {
      EXPECT_EQ(reply[6], 0x05);
    }
  }
}

TEST_F(UnitSequencesTest, AllPagesAreAskedForByTheModeDataLengthWithinOneByte) {
  const struct {
    std::uint8_t modeDataLength;
    int secondRequest;
    std::size_t kept;
  } cases[] = {
      {0x03, 4, 4},      // the header alone
      {0x2B, 0x2C, 0x2C},
      {0xFE, 0xFF, 0xFF},
      {0xFF, 0xFF, 0x100},  // 256 bytes do not fit the allocation byte: 255 are asked for
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.modeDataLength));
    Bytes reply(300, 0x11);
    reply[0] = c.modeDataLength;
    ScriptedDevice device(reply);
    std::vector<std::uint8_t> data;
    CommandStatus status{};
    ASSERT_TRUE(ReadAllModePages(&device_, 0, data, &status));
    EXPECT_EQ(device.AllocationLengths(), (std::vector<int>{4, c.secondRequest}));
    ASSERT_EQ(data.size(), c.kept);
    EXPECT_EQ(data[0], c.modeDataLength);
    // What the device did not send stays zero.
    EXPECT_EQ(data.back(), c.kept > static_cast<std::size_t>(c.secondRequest) ? 0x00 : 0x11);
  }
}

}  // namespace
