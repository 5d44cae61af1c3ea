/*
 * Builds the three nested key names of a disk's settings, each formatted onto the text of the
 * level before it.
 */
#include "settings/disk_key.h"

#include <cstdio>

std::array<std::string, 3> DiskKeyLevels(const DiskKey& key) {
  char port[32], bus[48], disk[64];
  std::snprintf(port, sizeof port, "ScsiPort%u", key.port);
  std::snprintf(bus, sizeof bus, "%s\\%04u", port, key.bus);
  std::snprintf(disk, sizeof disk, "%s\\%02u%02u", bus, key.target, key.lun);
  return {port, bus, disk};
}
