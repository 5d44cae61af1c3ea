#include "platform/registry/machine_hive.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

namespace qvl::registry {
namespace {

// machine_mutex guards the pointer only and is never held while the hive is
// used: registry calls inside a hive transaction look the hive up again.
// opening_mutex lets one thread at a time open it.
std::mutex machine_mutex;
std::mutex opening_mutex;
std::shared_ptr<Hive> machine_hive;

std::shared_ptr<Hive> Installed() {
  std::lock_guard lock(machine_mutex);
  return machine_hive;
}

constexpr const char* kMachineKeys[] = {
    "System\\CurrentControlSet\\Services",
    "Hardware\\DeviceMap",
};

// True when this process could create or change the hive file at `path`,
// including the WAL files beside it. Creates the folder when it can.
bool CanWrite(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path file(path);
  fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (access(dir.c_str(), W_OK | X_OK) != 0) return false;
  if (fs::exists(file, ec)) return access(file.c_str(), R_OK | W_OK) == 0;
  return true;
}

}  // namespace

HiveLocation ChooseHiveLocation(const char* registryEnv, const char* xdgStateHome, const char* home,
                                const std::string& systemPath) {
  if (registryEnv != nullptr && *registryEnv != '\0') return {registryEnv, {}};
  if (CanWrite(systemPath)) return {systemPath, {}};
  std::string state;
  // The XDG rules ignore a relative state folder.
  if (xdgStateHome != nullptr && xdgStateHome[0] == '/') {
    state = xdgStateHome;
  } else if (home != nullptr && *home != '\0') {
    state = std::string(home) + "/.local/state";
  } else {
    return {systemPath, {}};  // nowhere else to go; opening will say why it fails
  }
  std::string fallback = state + "/qvltools/registry.db";
  std::error_code ec;
  std::filesystem::create_directories(state + "/qvltools", ec);
  return {fallback, "cannot write the system registry " + systemPath + "; using " + fallback};
}

std::shared_ptr<Hive> MachineHive() {
  if (auto hive = Installed()) return hive;
  std::lock_guard opening(opening_mutex);
  if (auto hive = Installed()) return hive;
  HiveLocation where =
      ChooseHiveLocation(std::getenv("QVL_REGISTRY"), std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
  if (!where.notice.empty()) std::fprintf(stderr, "%s\n", where.notice.c_str());
  std::shared_ptr<Hive> hive = Hive::Open(where.path);
  EnsureMachineKeys(*hive);
  std::lock_guard lock(machine_mutex);
  machine_hive = hive;
  return hive;
}

void SetMachineHive(std::shared_ptr<Hive> hive) {
  if (hive) EnsureMachineKeys(*hive);
  std::shared_ptr<Hive> old;
  std::lock_guard lock(machine_mutex);
  old = std::exchange(machine_hive, std::move(hive));
}

HiveStatus EnsureMachineKeys(Hive& hive) {
  for (const char* path : kMachineKeys) {
    Hive::KeyId key;
    HiveStatus status = hive.CreateKey(Hive::kRootKey, path, &key);
    if (status != HiveStatus::kOk) return status;
  }
  return HiveStatus::kOk;
}

}  // namespace qvl::registry
