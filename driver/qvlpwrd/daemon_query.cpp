/*
 * Sends the daemon one request with no input and prints its text answer. Ask turns a failed send
 * or any non-zero status into one stderr line. DaemonQuery reads its options, asks for status JSON
 * or for metrics, and turns the status into a table unless --json was given. Exits 2 on a bad
 * option, 1 when there is no usable answer, and 0 otherwise.
 */
#include "driver/qvlpwrd/daemon_query.h"

#include <cstdio>
#include <iostream>

#include "driver/qvlpwrd/control_socket.h"
#include "driver/qvlpwrd/daemon_requests.h"
#include "driver/qvlpwrd/status.h"

namespace qvl::qvlpwrd {

namespace {

// The daemon's text answer; false (and the line said) when there is none.
bool Ask(const std::string& socketPath, std::uint32_t code, std::string& text) {
  ControlReply reply;
  std::string error;
  // The reply's output is capped at kMaxReplyOutput, the most the daemon's own requests answer.
  if (!SendControlRequest(socketPath, code, {}, 0, reply, error, kMaxReplyOutput)) {
    std::cerr << "qvlpwrd: " << error << "\n";
    return false;
  }
  if (reply.status == kStatusAccessDenied) {
    std::cerr << "qvlpwrd: the daemon refused the request: only root and the qvltools group may use it\n";
    return false;
  }
  if (reply.status == kStatusRequestNotAccepted) {
    std::cerr << "qvlpwrd: the daemon serves as many clients as it may at once; try again\n";
    return false;
  }
  if (reply.status != 0) {
    char line[96];
    std::snprintf(line, sizeof line, "qvlpwrd: the daemon refused the request, status %08Xh\n", reply.status);
    std::cerr << line;
    return false;
  }
  text.assign(reply.output.begin(), reply.output.end());
  return true;
}

}  // namespace

int DaemonQuery(int argc, char** argv, const std::string& defaultSocket) {
  const std::string command = argv[1];
  std::string socketPath = defaultSocket;
  bool json = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // A trailing --socket with no path falls through to the error branch. --json is taken only for
    // status, so metrics rejects it.
    if (arg == "--socket" && i + 1 < argc) {
      socketPath = argv[++i];
    } else if (arg == "--json" && command == "status") {
      json = true;
    } else {
      std::cerr << "qvlpwrd: " << command << " takes " << (command == "status" ? "--json and " : "")
                << "--socket PATH, not " << arg << "\n";
      return 2;
    }
  }
  std::string text;
  if (!Ask(socketPath, command == "status" ? kDaemonStatusJson : kDaemonMetrics, text)) return 1;
  if (command == "status" && !json) {
    std::string table;
    // The table is built from the JSON text; if that text doesn't parse, nothing goes to stdout.
    if (!StatusTable(text, table)) {
      std::cerr << "qvlpwrd: the daemon's status is not readable\n";
      return 1;
    }
    text = table;
  }
  std::cout << text;
  return 0;
}

int ReloadCommand(const std::string& socketPath) {
  std::string text;
  if (!Ask(socketPath, kDaemonReload, text)) return 1;
  std::cout << text;
  return 0;
}

}  // namespace qvl::qvlpwrd
