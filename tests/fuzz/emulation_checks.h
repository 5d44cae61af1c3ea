// The shape every answer of an emulated device keeps, whatever it was asked.
#pragma once

#include "emulation/command.h"
#include "fuzz/fuzz_input.h"

namespace qvl::fuzz {

// `ownSense`: faults armed from a machine file may carry sense bytes of any
// shape; without them every sense is 18 bytes of fixed format.
inline void CheckAnswerShape(const emulation::CommandRequest& request, const emulation::CommandResult& result,
                             bool ownSense) {
  FUZZ_CHECK(result.data.size() <= request.transferLength);
  if (result.hostStatus != emulation::kHostOk) {
    // The command never reached a device: nothing came back from one.
    FUZZ_CHECK(result.data.empty() && result.sense.empty() && result.status == emulation::kStatusGood);
    return;
  }
  if (result.status == emulation::kStatusCheckCondition) {
    FUZZ_CHECK(!result.sense.empty());
    if (!ownSense) FUZZ_CHECK(result.sense.size() == 18 && result.sense[0] == 0x70);
  } else {
    FUZZ_CHECK(result.sense.empty());
  }
  if (result.timing == emulation::Timing::Delayed) FUZZ_CHECK(result.delayMs > 0);
}

}  // namespace qvl::fuzz
