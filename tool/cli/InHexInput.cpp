/*
 * Reads the whole of a named file, or standard input for "-", into a string with a byte bound, and
 * builds the one-line messages that name the input. ReadBoundedText opens the file read-only and
 * refuses a directory. It reads until end of input or until one byte past the bound, and it closes
 * only a descriptor it opened itself.
 */
#include "tool/cli/InHexInput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/text/quote.h"

namespace {

constexpr std::size_t kNameExcerpt = 80;

std::string Reason(int error) { return std::strerror(error); }

}  // namespace

std::string InputName(const std::string& path) {
  // A path goes through Quote with kNameExcerpt as its limit, so a long or odd path still fits one
  // message line.
  return path == "-" ? "standard input" : qvl::text::Quote(path, kNameExcerpt);
}

bool ReadBoundedText(const std::string& path, std::size_t limit, std::string& text, std::string& error) {
  const bool standardInput = path == "-";
  const int fd = standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = InputName(path) + ": cannot open: " + Reason(errno);
    return false;
  }
  struct stat info {};
  // A directory can be opened read-only, so it is refused here with EISDIR; if fstat itself fails,
  // reading simply goes on.
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    if (!standardInput) ::close(fd);
    error = InputName(path) + ": cannot read: " + Reason(EISDIR);
    return false;
  }
  text.clear();
  // One byte more than the bound tells "exactly the bound" from "more".
  text.resize(limit + 1);
  std::size_t filled = 0;
  int readError = 0;
  while (filled < text.size()) {
    const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
    // A read cut short by a signal is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readError = errno;
      break;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // Standard input is left open for the caller.
  if (!standardInput) ::close(fd);
  text.resize(filled);
  if (readError != 0) {
    error = InputName(path) + ": cannot read: " + Reason(readError);
    return false;
  }
  // Only input longer than the bound can fill limit + 1 bytes; e.g. with limit 4 a 5-byte input
  // fails, while a 4-byte input ends on a zero-byte read at 4 and passes.
  if (filled > limit) {
    error = InputName(path) + ": longer than " + std::to_string(limit) +
            " bytes, more than any mode data written in hex";
    return false;
  }
  return true;
}
