// qvlreg: reads and edits the registry hive from the command line.
#include <iostream>
#include <string>
#include <vector>

#include "platform/registry/qvlreg/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qvl::qvlreg::RunQvlreg(args, std::cin, std::cout, std::cerr);
}
