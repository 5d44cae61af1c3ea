// A small sysfs and /dev tree in a temporary folder, laid out like the
// kernel's: class entries are relative symlinks into devices/, and each sg
// node's "device" link climbs back to its H:C:T:L directory.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace qvl::aspi::testing {

class FakeSysfs {
 public:
  FakeSysfs() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvl-sg-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    std::filesystem::create_directories(sys() / "class" / "scsi_host");
    std::filesystem::create_directories(sys() / "class" / "scsi_generic");
    std::filesystem::create_directories(dev());
  }
  ~FakeSysfs() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  std::filesystem::path sys() const { return root_ / "sys"; }
  std::filesystem::path dev() const { return root_ / "dev"; }

  // hostN with its proc_name (none: no attribute file).
  std::filesystem::path AddHost(unsigned n, std::optional<std::string> procName = "fakehba") {
    const std::string name = "host" + std::to_string(n);
    const auto real = sys() / "devices" / name / "scsi_host" / name;
    std::filesystem::create_directories(real);
    if (procName) Write(real / "proc_name", *procName + "\n");
    std::filesystem::create_symlink("../../devices/" + name + "/scsi_host/" + name,
                                    sys() / "class" / "scsi_host" / name);
    return real;
  }

  // sgN on the SCSI device `hctl` (host number taken from it), with a block
  // queue when `maxSectorsKb` is given, and its /dev node.
  std::filesystem::path AddSg(unsigned n, const std::string& hctl,
                              std::optional<std::uint64_t> maxSectorsKb = std::nullopt) {
    const std::string name = "sg" + std::to_string(n);
    const std::string host = "host" + hctl.substr(0, hctl.find(':'));
    const auto device = sys() / "devices" / host / "target" / hctl;
    std::filesystem::create_directories(device / "scsi_generic" / name);
    std::filesystem::create_symlink("../../../" + hctl, device / "scsi_generic" / name / "device");
    if (maxSectorsKb) {
      const auto queue = device / "block" / ("sd" + name) / "queue";
      std::filesystem::create_directories(queue);
      Write(queue / "max_sectors_kb", std::to_string(*maxSectorsKb) + "\n");
    }
    std::filesystem::create_symlink("../../devices/" + host + "/target/" + hctl + "/scsi_generic/" + name,
                                    sys() / "class" / "scsi_generic" / name);
    Write(dev() / name, "");
    return device;
  }

  // The SCSI disk driver's entry for `hctl`, with its allow_restart attribute
  // holding `allowRestart` (none: the attribute is missing).
  std::filesystem::path AddScsiDisk(const std::string& hctl, std::optional<std::string> allowRestart) {
    const auto directory = sys() / "class" / "scsi_disk" / hctl;
    std::filesystem::create_directories(directory);
    if (allowRestart) Write(directory / "allow_restart", *allowRestart);
    return directory / "allow_restart";
  }

  static std::string Read(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static void Write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace qvl::aspi::testing
