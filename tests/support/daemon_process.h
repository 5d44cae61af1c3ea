// A program of the build run as a daemon for a test: its stderr is read line
// by line, so that the test waits for the daemon's own words, never for a
// time; it is stopped by its PID (SIGTERM) however the test ends.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qvl::test {

class DaemonProcess {
 public:
  // argv[0] is the program's path. The child does not log to the journal.
  explicit DaemonProcess(const std::vector<std::string>& argv) {
    int errPipe[2];
    if (pipe(errPipe) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(errPipe[1], 2);
      close(errPipe[0]);
      close(errPipe[1]);
      unsetenv("JOURNAL_STREAM");
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(errPipe[1]);
    if (pid_ < 0) {
      close(errPipe[0]);
      return;
    }
    err_ = fdopen(errPipe[0], "r");
  }
  ~DaemonProcess() {
    if (pid_ > 0 && !stopped_) Stop();
    if (err_ != nullptr) std::fclose(err_);
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  bool started() const { return pid_ > 0 && err_ != nullptr; }
  pid_t pid() const { return pid_; }
  // Everything it said on stderr so far.
  const std::string& said() const { return said_; }

  // Reads its stderr until `words` were said; false when it ended first.
  bool ReadUntil(const std::string& words) {
    char line[512];
    while (said_.find(words) == std::string::npos && err_ != nullptr && std::fgets(line, sizeof line, err_) != nullptr)
      said_ += line;
    return said_.find(words) != std::string::npos;
  }

  // SIGTERM (again, if the test sent one already), then its wait status.
  int Stop() {
    stopped_ = true;
    kill(pid_, SIGTERM);
    int status = 0;
    return waitpid(pid_, &status, 0) == pid_ ? status : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* err_ = nullptr;
  std::string said_;
  bool stopped_ = false;
};

}  // namespace qvl::test
