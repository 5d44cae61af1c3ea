// A second process for the hive tests, using the tool's store operations on
// the hive QVL_REGISTRY names:
//
//   settings_hive_writer write PREFIX COUNT
//       waits for a line on stdin, then writes PREFIX0 = 0 ... into the key of
//       adapter 0, path 0, target 0, LUN 0, printing each index once it is
//       committed. Exit 0 when all were written, 2 at the first failure.
//   settings_hive_writer read-global NAME
//       prints the global value in decimal, or "absent".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "settings/tool_store.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "write") == 0) {
    AdapterRecord adapter{};
    adapter.kind = kAdapterRecordKind;
    DeviceRecord device{};
    device.kind = kDeviceRecordKind;
    device.adapter = &adapter;
    std::string go;
    std::getline(std::cin, go);
    const long count = std::strtol(argv[3], nullptr, 10);
    for (long i = 0; i < count; ++i) {
      std::string name = argv[2] + std::to_string(i);
      if (!WriteDeviceSetting(&adapter, &device, name.c_str(), static_cast<DWORD>(i))) return 2;
      std::printf("%ld\n", i);
      std::fflush(stdout);
    }
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "read-global") == 0) {
    DWORD value = 0;
    if (ReadGlobalSetting(argv[2], &value)) {
      std::printf("%u\n", value);
    } else {
      std::printf("absent\n");
    }
    return 0;
  }
  std::fprintf(stderr, "usage: settings_hive_writer write PREFIX COUNT | read-global NAME\n");
  return 1;
}
