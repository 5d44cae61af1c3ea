// The ways a person names a device, and the ASPI address each comes to:
//   adapter:target:LUN   as qvl scan prints it (on Linux the adapter is the
//                        SCSI host number)
//   host:channel:target:LUN  as the kernel and lsscsi name it
//   a device path        /dev/sdb, /dev/sg3, /dev/st0, /dev/disk/by-id/...
//                        (links followed; a partition names its disk)
// Numbers are decimal or 0x hex. Resolving sends no command: the kernel's
// names come from sysfs and the transport's own list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tool/model/DeviceDetails.h"

struct AspiAddress {
  std::uint8_t adapter = 0, target = 0, lun = 0;
};

struct ResolvedDevice {
  AspiAddress aspi;
  std::optional<KernelNames> names;  // where the transport names the device
  int peripheralType = -1;           // where it knows it without asking; -1 not
};

// The accepted forms, for a message that refuses an address.
extern const char kAddressForms[];

// What the transport names the device at an ASPI address; sends nothing.
// nullopt when it names none there (or cannot name devices at all).
std::optional<KernelNames> DescribeAspiDevice(const AspiAddress& address, int* peripheralType = nullptr);

// The device that `text` names, or nullopt and one line in `why`. An
// adapter:target:LUN the transport cannot name is taken as it is (whether
// a device answers there is for the job to find out).
std::optional<ResolvedDevice> ResolveDeviceAddress(const std::string& text, const std::filesystem::path& sysRoot,
                                                   std::string& why);

// A number written in decimal or 0x hex, whole text, at most `max`; never
// octal, so "010" is ten.
std::optional<unsigned> ParseDecimalOrHex(const std::string& text, unsigned max);
