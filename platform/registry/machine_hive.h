// The machine's registry: the one hive a process's registry calls use.
//
// QVL_REGISTRY names its file. Unset, it is the system hive shared by the
// tool and the daemon; a process that cannot write that falls back to a hive
// of its own under the user's state folder and says so once on stderr.
#pragma once

#include <memory>
#include <string>

#include "platform/registry/hive.h"

namespace qvl::registry {

inline constexpr char kSystemHivePath[] = "/var/lib/qvltools/registry.db";

struct HiveLocation {
  std::string path;
  std::string notice;  // one line for stderr when the system hive was passed over
};

// Picks the hive file from the environment's values (null when unset).
HiveLocation ChooseHiveLocation(const char* registryEnv, const char* xdgStateHome, const char* home,
                                const std::string& systemPath = kSystemHivePath);

// The hive the registry calls use, opened on first use from the environment.
std::shared_ptr<Hive> MachineHive();

// Installs `hive` as the machine hive (tests, benchmarks); null forgets the
// current one, so the next use opens it again from the environment.
void SetMachineHive(std::shared_ptr<Hive> hive);

// Creates the keys every machine has ("System\CurrentControlSet\Services",
// "Hardware\DeviceMap") where they are missing. Writes nothing when they exist.
HiveStatus EnsureMachineKeys(Hive& hive);

}  // namespace qvl::registry
