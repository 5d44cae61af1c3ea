/*
 * Builds sysfs paths from SCSI addresses and makes sure allow_restart is 1 for a SCSI disk.
 * AllowRestart first requires the scsi_disk directory to exist. A disk that BehindLibata detects
 * is reported as Allowed without being touched. For any other disk, the attribute is read, and "1"
 * is written when it holds anything else.
 */
#include "platform/linux/scsi_disk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace qvl::linux_scsi {

std::string AddressText(const ScsiDeviceAddress& a) {
  return std::to_string(a.host) + ":" + std::to_string(a.channel) + ":" + std::to_string(a.target) + ":" +
         std::to_string(a.lun);
}

std::filesystem::path ScsiDiskDirectory(const std::filesystem::path& sysRoot, const ScsiDeviceAddress& a) {
  return sysRoot / "class" / "scsi_disk" / AddressText(a);
}

bool BehindLibata(const std::filesystem::path& sysRoot, const ScsiDeviceAddress& address) {
  const std::string text = AddressText(address);
  // Only the first class entry whose device link resolves decides the result; after it, the loop
  // returns without trying the next kind.
  for (const char* kind : {"scsi_device", "scsi_disk"}) {
    std::error_code ec;
    const std::filesystem::path device =
        std::filesystem::canonical(sysRoot / "class" / kind / text / "device", ec);
    if (ec) continue;
    for (const std::filesystem::path& part : device) {
      const std::string name = part.string();
      // Each component of the resolved path is tested: "ata3" matches, while "ata" and "ata3a" do
      // not.
      if (name.size() > 3 && name.compare(0, 3, "ata") == 0 &&
          std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return true;
      }
    }
    return false;
  }
  return false;
}

RestartResult AllowRestart(const std::filesystem::path& sysRoot, const ScsiDeviceAddress& address) {
  const std::filesystem::path directory = ScsiDiskDirectory(sysRoot, address);
  std::error_code ec;
  if (!std::filesystem::exists(directory, ec)) return {RestartSetting::NotADisk, {}};
  if (BehindLibata(sysRoot, address)) return {RestartSetting::Allowed, {}};

  const std::filesystem::path attribute = directory / "allow_restart";
  auto refused = [&](int error) {
    return RestartResult{RestartSetting::Refused, attribute.string() + ": " + std::strerror(error)};
  };
  {
    std::ifstream in(attribute);
    // Falls back to ENOENT when the stream left errno unset.
    if (!in) return refused(errno != 0 ? errno : ENOENT);
    int value = -1;
    // Any other number, or content that is not a number, falls through to the write.
    if (in >> value && value == 1) return {RestartSetting::Allowed, {}};
  }
  // Cleared so that an errno left over from the read is not blamed on the write.
  errno = 0;
  std::ofstream out(attribute);
  if (!out) return refused(errno != 0 ? errno : EACCES);
  out << "1\n";
  // Flushing makes a rejected sysfs write show up as a stream failure before Allowed is returned.
  out.flush();
  if (!out) return refused(errno != 0 ? errno : EIO);
  return {RestartSetting::Allowed, {}};
}

}  // namespace qvl::linux_scsi
