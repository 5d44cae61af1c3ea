// The SG_IO backend's walk of sysfs, over a small tree built from the input
// in a temporary folder: hosts and sg nodes laid out as the kernel does, plus
// what a broken or hostile tree may hold (odd names, attributes with any text,
// links that dangle or loop, folders that are files). The walk must skip what
// it cannot use, and the adapters it offers must be ones the tool accepts.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/aspi/sg_backend.h"
#include "platform/aspi/sysfs_scan.h"
#include "tests/platform/aspi/sg/fake_sysfs.h"

namespace fs = std::filesystem;
using qvl::aspi::testing::FakeSysfs;
using qvl::fuzz::InputReader;

namespace {

// A name the file system can hold: no '/' or NUL, not "." or "..".
std::string FileName(std::string name) {
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '\0', '_');
  if (name.empty() || name == "." || name == "..") name = "x" + name;
  return name;
}

// An attribute file with text from the input, or none.
void MaybeWrite(InputReader& input, const fs::path& file) {
  if (input.Bit()) FakeSysfs::Write(file, input.Text(24));
}

void CheckHctlRoundTrip(const std::string& text) {
  const auto hctl = qvl::aspi::ParseHctl(text);
  if (!hctl) return;
  const auto again = qvl::aspi::ParseHctl(std::to_string(hctl->host) + ":" + std::to_string(hctl->channel) + ":" +
                                          std::to_string(hctl->target) + ":" + std::to_string(hctl->lun));
  FUZZ_CHECK(again && again->host == hctl->host && again->channel == hctl->channel &&
             again->target == hctl->target && again->lun == hctl->lun);
}

void Build(InputReader& input, FakeSysfs& tree) {
  const fs::path hosts = tree.sys() / "class" / "scsi_host";
  const fs::path generic = tree.sys() / "class" / "scsi_generic";
  std::set<std::string> used;  // the fixture refuses a second host or sg of one name
  for (int op = 0; op < 16 && !input.Empty(); ++op) {
    switch (input.Byte() % 8) {
      case 0: {  // a host as the kernel lays it out
        const unsigned n = input.Byte() % 12;
        if (!used.insert("host" + std::to_string(n)).second) break;
        const bool named = input.Bit();
        const fs::path real = tree.AddHost(n, named ? std::optional<std::string>(input.Text(24)) : std::nullopt);
        MaybeWrite(input, real / "this_id");
        MaybeWrite(input, real / "max_id");
        break;
      }
      case 1: {  // an sg node on a SCSI device named H:C:T:L
        const unsigned n = input.Byte() % 12;
        if (!used.insert("sg" + std::to_string(n)).second) break;
        std::string hctl;
        if (input.Bit()) {
          hctl = FileName(input.Text(24));
          CheckHctlRoundTrip(hctl);
        } else {
          // One read per statement: the order of operands is the compiler's choice.
          const unsigned host = input.Byte() % 12;
          const unsigned channel = input.Byte() % 3;
          const unsigned target = input.Byte() % 20;
          const std::uint64_t lun = input.Number(input.Byte() % 9);
          hctl = std::to_string(host) + ":" + std::to_string(channel) + ":" + std::to_string(target) + ":" +
                 std::to_string(lun);
        }
        const fs::path device = tree.AddSg(n, hctl);
        for (int queues = input.Byte() % 3; queues > 0; --queues) {
          MaybeWrite(input, device / "block" / FileName(input.Text(8)) / "queue" / "max_sectors_kb");
        }
        break;
      }
      case 2:  // a host entry that is a folder of its own, any name
        fs::create_directories(hosts / FileName(input.Text(16)));
        break;
      case 3: {  // an sg entry whose device link dangles, loops or leads to a file
        const fs::path entry = generic / FileName("sg" + input.Text(8));
        fs::create_directories(entry);
        const fs::path link = entry / "device";
        if (fs::exists(fs::symlink_status(link))) break;
        switch (input.Byte() % 3) {
          case 0: fs::create_symlink(FileName(input.Text(16)), link); break;
          case 1: fs::create_symlink("device", link); break;
          default:
            FakeSysfs::Write(entry / "target", "");
            fs::create_symlink("target", link);
            break;
        }
        break;
      }
      case 4: {  // an entry that is a file where a folder belongs
        const fs::path& folder = input.Bit() ? hosts : generic;
        const fs::path file = folder / FileName(input.Text(16));
        FakeSysfs::Write(file, input.Text(8));
        break;
      }
      case 5: {  // an attribute that is a folder
        const fs::path host = hosts / FileName(input.Text(16));
        fs::create_directories(host / (input.Bit() ? "proc_name" : "max_id"));
        break;
      }
      case 6:  // no scsi_generic class: the sg driver is not loaded
        fs::remove_all(generic);
        if (input.Bit()) FakeSysfs::Write(generic, "");
        break;
      default:  // no scsi_host class at all
        fs::remove_all(hosts);
        if (input.Bit()) FakeSysfs::Write(hosts, "");
        break;
    }
  }
}

std::uint32_t MaxTransfer(const qvl::aspi::AdapterInfo& info) {
  return info.unique[4] | info.unique[5] << 8 | info.unique[6] << 16 | static_cast<std::uint32_t>(info.unique[7]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader input(data, size);
  FakeSysfs tree;
  try {
    Build(input, tree);
  } catch (const fs::filesystem_error&) {
    // The tree ends where the input asked for something the file system
    // cannot hold; what was built is scanned.
  }

  const auto scan = qvl::aspi::ScanSysfs(tree.sys());
  FUZZ_CHECK(std::is_sorted(scan.hosts.begin(), scan.hosts.end(),
                            [](const auto& a, const auto& b) { return a.number < b.number; }));
  FUZZ_CHECK(std::is_sorted(scan.devices.begin(), scan.devices.end(),
                            [](const auto& a, const auto& b) { return a.sgNumber < b.sgNumber; }));
  if (!scan.hostsError.empty()) FUZZ_CHECK(scan.hosts.empty());
  if (!scan.sgError.empty()) FUZZ_CHECK(scan.devices.empty());
  for (const auto& host : scan.hosts) FUZZ_CHECK(host.procName != "(null)");
  for (const auto& device : scan.devices) {
    FUZZ_CHECK(device.node.size() > 2 && device.node.compare(0, 2, "sg") == 0);
    FUZZ_CHECK(std::stoull(device.node.substr(2)) == device.sgNumber);
  }

  std::ostringstream errors;
  qvl::aspi::SgBackend backend(tree.sys(), tree.dev(), {}, errors);
  // Adapter N is host N; numbers no host has are gaps that do not answer.
  std::set<unsigned> hosts;
  for (const auto& host : scan.hosts)
    if (host.number < 255) hosts.insert(host.number);
  const int count = backend.AdapterCount();
  FUZZ_CHECK(count == (hosts.empty() ? 0 : static_cast<int>(*hosts.rbegin()) + 1));
  for (int a = 0; a < count; ++a) {
    qvl::aspi::AdapterInfo info;
    const bool present = backend.InquireAdapter(static_cast<std::uint8_t>(a), info);
    FUZZ_CHECK(present == (hosts.count(static_cast<unsigned>(a)) == 1));
    if (!present) continue;
    // A printable name, then zeros to the end; byte 15 is always zero.
    const auto end = std::find(info.identifier.begin(), info.identifier.end(), 0);
    FUZZ_CHECK(end != info.identifier.end());
    FUZZ_CHECK(std::all_of(info.identifier.begin(), end, [](std::uint8_t c) { return c >= 0x20 && c < 0x7F; }));
    FUZZ_CHECK(std::all_of(end, info.identifier.end(), [](std::uint8_t c) { return c == 0; }));
    FUZZ_CHECK(info.scsiId <= 15);
    FUZZ_CHECK(info.unique[3] == 8 || info.unique[3] == 16);
    const auto max = MaxTransfer(info);
    FUZZ_CHECK(max >= 1024 && max <= qvl::aspi::SgBackend::kMaxTransferCap && max % 1024 == 0);
  }
  qvl::aspi::AdapterInfo none;
  if (count < 255) FUZZ_CHECK(!backend.InquireAdapter(static_cast<std::uint8_t>(count), none));
  // The start-up problem is one line about our own paths and sg names.
  const std::string& problem = backend.StartupProblem();
  FUZZ_CHECK(std::none_of(problem.begin(), problem.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
  return 0;
}
