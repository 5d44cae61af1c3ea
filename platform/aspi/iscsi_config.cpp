/*
 * Turns the QVL_ASPI text and the CHAP settings into configuration. ParseIscsiTargets splits the
 * text on blanks and commas, parses each item through ParseOne and ParseIscsiUrl, and stops at the
 * first bad item. LoadChapAccount takes the account either from the two environment variables or
 * from a file read by ReadChapFile, and refuses both at once. Error strings name variables, files,
 * line numbers and item places, but never the secret or a line of the file. IscsiTargetAddress
 * formats its portal and URL for sessions and messages.
 */
#include "platform/aspi/iscsi_config.h"

#include "platform/aspi/iscsi_url.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace qvl::aspi {
namespace {

constexpr char kScheme[] = "iscsi://";
// sizeof counts the terminating null, so the length is 8.
constexpr std::size_t kSchemeLength = sizeof(kScheme) - 1;
constexpr std::size_t kMaxChapFile = 4096;

std::string CredentialsHint() {
  return std::string("set ") + kChapUserVariable + " and " + kChapSecretVariable + ", or " + kChapFileVariable +
         " naming a file only its owner can read";
}

std::optional<IscsiTargetAddress> ParseOne(const std::string& item, const std::string& which, std::string& error) {
  const auto url = ParseIscsiUrl(item, which, error);
  if (!url) {
    // An '@' in the item suggests credentials were written into the URL; the hint points to the
    // variables instead.
    if (item.find('@') != std::string::npos) error += "; " + CredentialsHint();
    return std::nullopt;
  }
  return IscsiTargetAddress{url->host, url->port, url->targetName};
}

// "key = value" with blanks around both trimmed.
bool SplitSetting(const std::string& line, std::string& key, std::string& value) {
  const std::size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  auto trim = [](std::string s) {
    const char* blanks = " \t\r";
    const std::size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    // The substring runs from the first to the last non-blank character, so "  a b \t" gives "a
    // b".
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
  };
  key = trim(line.substr(0, eq));
  value = trim(line.substr(eq + 1));
  return true;
}

bool ReadChapFile(const std::string& path, std::optional<ChapAccount>& account, std::string& error) {
  const std::string name = std::string(kChapFileVariable) + " " + path;
  // Opened first and checked through the descriptor, so that what is checked
  // is what is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = name + " cannot be opened";
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = name + " is not a regular file";
    return false;
  }
  // Any group or other permission bit refuses the file: mode 0640 is refused and shown as "0640",
  // while 0600 and 0400 pass.
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    error = name + " is refused: group or others may access it (mode " + mode + "); chmod 600 it";
    return false;
  }
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      ::close(fd);
      error = name + " cannot be read";
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The size is checked after each read of up to 512 bytes, so reading stops soon after 4096
    // bytes are passed, not at the end of the file.
    if (text.size() > kMaxChapFile) {
      ::close(fd);
      error = name + " is larger than a CHAP account file can be";
      return false;
    }
  }
  ::close(fd);

  ChapAccount read;
  std::size_t start = 0;
  int lineNumber = 0;
  // The `<=` visits the text after the last newline once, even when the text is empty; a trailing
  // newline gives an empty last line, which is skipped.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    // A '#' anywhere starts a comment, so a value cannot contain '#'.
    if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // A later line with the same key replaces the earlier value.
    std::string key, value;
    if (!SplitSetting(line, key, value) || (key != "user" && key != "secret")) {
      // The line itself is not shown: it may be the secret.
      error = name + " line " + std::to_string(lineNumber) + ": expected 'user = NAME' or 'secret = SECRET'";
      return false;
    }
    (key == "user" ? read.user : read.secret) = value;
  }
  // An empty value after '=' counts as missing.
  if (read.user.empty() || read.secret.empty()) {
    error = name + " needs both a 'user = NAME' and a 'secret = SECRET' line";
    return false;
  }
  account = std::move(read);
  return true;
}

}  // namespace

std::string IscsiTargetAddress::Portal() const {
  // Any ':' in the host marks IPv6 and brackets it, so host H with port 3260 becomes "[H]:3260".
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::string IscsiTargetAddress::Url() const { return std::string(kScheme) + Portal() + "/" + iqn; }

std::optional<std::vector<IscsiTargetAddress>> ParseIscsiTargets(const std::string& text, std::string& error) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start < text.size()) {
    // With no separator left, npos is clamped to the text's size; runs of separators give empty
    // pieces, which are skipped.
    const std::size_t end = std::min(text.find_first_of(" \t,", start), text.size());
    if (end > start) items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::vector<IscsiTargetAddress> targets;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Items are named by their place, never by their text.
    const std::string which = items.size() == 1 ? "the iscsi:// URL" : "iscsi:// URL " + std::to_string(i + 1);
    auto target = ParseOne(items[i], which, error);
    if (!target) return std::nullopt;
    targets.push_back(std::move(*target));
  }
  if (targets.empty()) {
    // Reached only when the text is empty or holds only separators.
    error = "no iscsi:// URL given";
    return std::nullopt;
  }
  return targets;
}

bool LoadChapAccount(const EnvironmentLookup& env, std::optional<ChapAccount>& account, std::string& error) {
  account.reset();
  const char* user = env(kChapUserVariable);
  const char* secret = env(kChapSecretVariable);
  const char* file = env(kChapFileVariable);
  const bool fromEnvironment = user != nullptr || secret != nullptr;
  if (fromEnvironment && file != nullptr) {
    error = std::string("both ") + kChapFileVariable + " and " + kChapUserVariable + "/" + kChapSecretVariable +
            " are set; set only one of them";
    return false;
  }
  // With a file named, the account comes only from that file.
  if (file != nullptr) return ReadChapFile(file, account, error);
  if (!fromEnvironment) return true;
  if (user == nullptr || *user == '\0' || secret == nullptr || *secret == '\0') {
    error = std::string(kChapUserVariable) + " and " + kChapSecretVariable + " go together; set both or neither";
    return false;
  }
  account = ChapAccount{user, secret};
  return true;
}

}  // namespace qvl::aspi
