// What the running qvlpwrd holds of one disk, asked through its control
// socket: its live state, idle count and limit, and its start-stop wear.
// Nothing is sent to the disk.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

struct DaemonView {
  bool reached = false;
  std::string problem;   // why the daemon could not be asked, when not reached
  nlohmann::json disk;   // the daemon's record of the disk; null when it holds none
};

// The socket is QVLPWRD_SOCKET when set, else the daemon's default.
DaemonView AskDaemonAbout(const std::string& kernelAddress);

// The lines `qvl power` prints for the view, each beginning with two blanks.
std::string DaemonViewText(const DaemonView& view);
