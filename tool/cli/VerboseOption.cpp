/*
 * Removes the verbosity flags from argv in place, moving the remaining arguments forward and
 * adding up the level.
 */
#include "tool/cli/VerboseOption.h"

#include <cstring>

int TakeVerboseOptions(int& argc, char** argv) {
  int level = 0;
  // Starts at 1, so argv[0], the program name, stays where it is.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") == 0 || std::strcmp(argv[i], "--verbose") == 0) {
      level += 1;
    } else if (std::strcmp(argv[i], "-vv") == 0) {
      level += 2;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return level;
}
