// qvl: the tool's jobs without a window, for servers without a display and
// for scripts. Every subcommand runs the sequences and decoders the pages
// use; nothing here sends a command or decodes a byte on its own.
#pragma once

#include <cstdio>

// Runs one qvl command line (the caller loads the pass-through library
// first, except for the command lines that need no device). `scan` scans;
// every other job asks only the device it names, or finds it in an adapter
// list that a scan already built. Output goes to `out`, each refusal as one
// line to `err`; returns the exit status.
int RunQvl(int argc, char** argv, std::FILE* out, std::FILE* err);

// True when the command line needs no device: help, the version, the
// global policy, a job not understood and decoding saved mode data
// (`modes --inhex`).
bool QvlNeedsNoDevice(int argc, char** argv);
