#pragma once
// Fixed-format sense data and the sense codes the devices report.
#include <cstdint>
#include <vector>

namespace qvl::emulation {

// Sense keys.
namespace sense_key {
inline constexpr std::uint8_t kNoSense = 0x0;
inline constexpr std::uint8_t kNotReady = 0x2;
inline constexpr std::uint8_t kMediumError = 0x3;
inline constexpr std::uint8_t kHardwareError = 0x4;
inline constexpr std::uint8_t kIllegalRequest = 0x5;
inline constexpr std::uint8_t kDataProtect = 0x7;
inline constexpr std::uint8_t kUnitAttention = 0x6;
inline constexpr std::uint8_t kAbortedCommand = 0xB;
}  // namespace sense_key

// One key/ASC/ASCQ triple.
struct SenseCode {
  std::uint8_t key = 0;
  std::uint8_t asc = 0;
  std::uint8_t ascq = 0;
  friend bool operator==(const SenseCode&, const SenseCode&) = default;
};

// The codes the devices use, named as the command set names them.
namespace sense {
inline constexpr SenseCode kNoSense{sense_key::kNoSense, 0x00, 0x00};
inline constexpr SenseCode kNotReadyBecomingReady{sense_key::kNotReady, 0x04, 0x01};
inline constexpr SenseCode kNotReadyInitializingRequired{sense_key::kNotReady, 0x04, 0x02};
inline constexpr SenseCode kMediumNotPresent{sense_key::kNotReady, 0x3A, 0x00};
inline constexpr SenseCode kInvalidOpcode{sense_key::kIllegalRequest, 0x20, 0x00};
inline constexpr SenseCode kLbaOutOfRange{sense_key::kIllegalRequest, 0x21, 0x00};
inline constexpr SenseCode kInvalidFieldInCdb{sense_key::kIllegalRequest, 0x24, 0x00};
inline constexpr SenseCode kLunNotSupported{sense_key::kIllegalRequest, 0x25, 0x00};
inline constexpr SenseCode kInvalidFieldInParameterList{sense_key::kIllegalRequest, 0x26, 0x00};
inline constexpr SenseCode kParameterListLengthError{sense_key::kIllegalRequest, 0x1A, 0x00};
inline constexpr SenseCode kSavingParametersNotSupported{sense_key::kIllegalRequest, 0x39, 0x00};
inline constexpr SenseCode kMediumRemovalPrevented{sense_key::kIllegalRequest, 0x53, 0x02};
inline constexpr SenseCode kWriteProtected{sense_key::kDataProtect, 0x27, 0x00};
inline constexpr SenseCode kPowerOnReset{sense_key::kUnitAttention, 0x29, 0x00};
}  // namespace sense

inline constexpr std::size_t kFixedSenseLength = 18;

// 18 bytes: 70h, key in byte 2, additional length 10 in byte 7, ASC in 12, ASCQ in 13.
std::vector<std::uint8_t> FixedSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);
std::vector<std::uint8_t> FixedSense(SenseCode code);

}  // namespace qvl::emulation
