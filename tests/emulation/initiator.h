#pragma once
// A test initiator: sends CDBs to one device as a host adapter would and
// checks answers the way the tool reads them.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "emulation/device.h"
#include "emulation/machine.h"

namespace qvl::emulation::testing {

using Bytes = std::vector<std::uint8_t>;

struct Initiator {
  Device& device;
  std::int64_t nowMs = 0;

  // transferLength: the size of the initiator's buffer.
  CommandResult Send(const Bytes& cdb, std::uint32_t transferLength = 4096, const Bytes& dataOut = {}) {
    CommandRequest request;
    request.cdb = cdb;
    request.dataOut = dataOut;
    request.transferLength = transferLength;
    request.nowMs = nowMs;
    return device.Execute(request);
  }
};

inline ::testing::AssertionResult IsGood(const CommandResult& result) {
  if (result.hostStatus == 0 && result.status == kStatusGood && result.sense.empty()) {
    return ::testing::AssertionSuccess();
  }
  auto failure = ::testing::AssertionFailure() << "host " << int{result.hostStatus} << " status " << int{result.status};
  if (result.sense.size() >= 14) {
    failure << " sense " << std::hex << int{result.sense[2]} << "/" << int{result.sense[12]} << "/"
            << int{result.sense[13]};
  }
  return failure;
}

// CHECK CONDITION with fixed-format sense carrying exactly this code.
inline ::testing::AssertionResult IsCheck(const CommandResult& result, SenseCode code) {
  if (result.hostStatus != 0 || result.status != kStatusCheckCondition) {
    return ::testing::AssertionFailure() << "host " << int{result.hostStatus} << " status " << int{result.status}
                                         << ", expected CHECK CONDITION";
  }
  if (result.sense.size() != 18 || result.sense[0] != 0x70 || result.sense[7] != 10) {
    return ::testing::AssertionFailure() << "sense is not 18 bytes of fixed format";
  }
  if (result.sense[2] != code.key || result.sense[12] != code.asc || result.sense[13] != code.ascq) {
    return ::testing::AssertionFailure() << std::hex << "sense " << int{result.sense[2]} << "/" << int{result.sense[12]}
                                         << "/" << int{result.sense[13]} << ", expected " << int{code.key} << "/"
                                         << int{code.asc} << "/" << int{code.ascq};
  }
  return ::testing::AssertionSuccess();
}

// A plain fixed disk of 1000 blocks of 512 bytes that spins up in 3 s and down in 1 s.
inline DeviceModel SmallDisk() {
  DeviceModel model;
  model.type = device_type::kDisk;
  model.vendor = "TESTCO";
  model.product = "TD-1";
  model.revision = "0.1";
  model.blocks = 1000;
  model.blockSize = 512;
  model.spinUpMs = 3000;
  model.spinDownMs = 1000;
  return model;
}

inline DeviceModel SmallRemovable() {
  auto model = SmallDisk();
  model.rmb = true;
  return model;
}

}  // namespace qvl::emulation::testing
