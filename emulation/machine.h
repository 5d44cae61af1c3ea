#pragma once
// A machine: host adapters, each with its targets and logical units, as a
// JSON file or the built-in demo describes them.
#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "emulation/command.h"
#include "emulation/device.h"

namespace qvl::emulation {

struct AdapterModel {
  std::uint8_t number = 0;
  std::uint8_t scsiId = 7;
  std::array<std::uint8_t, 16> identifier{};  // raw HA_Identifier bytes (may hold a non-printable byte after the name)
  std::array<std::uint8_t, 16> unique{};      // raw HA_Unique bytes; byte 3 = max targets
  std::uint32_t ioAddress = 0;                // the port's I/O address (0 = none)
  bool inquiryFails = false;                  // fault: host adapter inquiry fails

  // The name in `identifier` up to the first byte that is not printable.
  std::string Name() const;
  // The first byte of `identifier` that is not printable (0 when the name
  // fills all 16 bytes): the bus number the tool keys its settings with.
  std::uint8_t PathId() const;
  std::uint8_t MaxTargets() const { return unique[3]; }
  friend bool operator==(const AdapterModel&, const AdapterModel&) = default;
};

// Friendly fields of the HA_Unique bytes.
namespace unique_field {
inline constexpr std::size_t kAlignmentLow = 0;   // buffer alignment mask, 16 bits little-endian
inline constexpr std::size_t kFlags = 2;          // bit 1: residual byte count supported
inline constexpr std::size_t kMaxTargets = 3;
inline constexpr std::size_t kMaxTransfer = 4;    // 32 bits little-endian
}  // namespace unique_field

class Machine {
 public:
  static std::unique_ptr<Machine> Demo();
  // Null and a one-line error (what and where) on failure.
  static std::unique_ptr<Machine> FromJson(std::string_view text, std::string& error);
  static std::unique_ptr<Machine> FromFile(const std::string& path, std::string& error);

  std::size_t AdapterCount() const { return adapters_.size(); }
  AdapterModel& Adapter(std::size_t index) { return adapters_[index].model; }
  const AdapterModel& Adapter(std::size_t index) const { return adapters_[index].model; }
  // Null when no such LU.
  Device* Find(std::uint8_t adapter, std::uint8_t target, std::uint8_t lun);
  // All logical units of one adapter, in target then LUN order.
  std::vector<Device*> Devices(std::uint8_t adapter);

  // Thread-safe. No such target: hostStatus 0x11 and nothing else. Target
  // present but no LU at this LUN: INQUIRY answers 7Fh, anything else
  // ILLEGAL REQUEST 25h/00h.
  CommandResult Execute(std::uint8_t adapter, std::uint8_t target, std::uint8_t lun,
                        const CommandRequest& request);

  // Holds off Execute from other threads, e.g. while a test arms faults on a
  // device that a port thread is sending commands to.
  [[nodiscard]] std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mutex_); }

  // Builds a machine from models; used by the loader and the demo.
  struct AdapterSlot {
    AdapterModel model;
    std::vector<std::unique_ptr<Device>> devices;
  };
  explicit Machine(std::vector<AdapterSlot> adapters);

 private:
  bool TargetPresent(std::uint8_t adapter, std::uint8_t target) const;

  // Where each logical unit of an adapter sits, so that a command finds its
  // device at once. Addresses beyond the table are searched for.
  struct Lookup {
    static constexpr std::size_t kTargets = 16, kLuns = 8;
    std::array<std::array<Device*, kLuns>, kTargets> units{};
    std::bitset<256> targets;  // targets with at least one logical unit
  };

  std::vector<AdapterSlot> adapters_;
  std::vector<Lookup> lookup_;
  std::mutex mutex_;
};

// The 36 bytes a LUN without a device answers to INQUIRY.
std::vector<std::uint8_t> NoDeviceInquiry();

}  // namespace qvl::emulation
