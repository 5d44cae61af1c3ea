// qvl's -v, -vv and --verbose, taken from anywhere on the command line.
#pragma once

// Removes each of them from argv (argc shrinks) and returns the level they
// ask for: -v or --verbose adds 1, -vv adds 2. Zero when none is given.
int TakeVerboseOptions(int& argc, char** argv);
