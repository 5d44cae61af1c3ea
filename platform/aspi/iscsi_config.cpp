#include "platform/aspi/iscsi_config.h"

#include "platform/text/quote.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace qvl::aspi {
namespace {

constexpr char kScheme[] = "iscsi://";
constexpr std::size_t kSchemeLength = sizeof(kScheme) - 1;
constexpr std::size_t kMaxChapFile = 4096;

std::string CredentialsHint() {
  return std::string("set ") + kChapUserVariable + " and " + kChapSecretVariable + ", or " + kChapFileVariable +
         " naming a file only its owner can read";
}

// An item as a message may show it: any user part before an '@' of the
// authority dropped (it may hold a password, whatever the scheme), control
// bytes escaped and the length bounded.
std::string Shown(const std::string& item) {
  std::string shown = item;
  const std::size_t scheme = shown.find("://");
  const std::size_t authorityStart = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t authorityEnd = shown.find('/', authorityStart);
  const std::size_t at = shown.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
  if (at != std::string::npos && at >= authorityStart) shown.erase(authorityStart, at + 1 - authorityStart);
  return text::Quote(shown);
}

// "'ITEM" and then `rest` (which closes the quote), the item as Shown.
// Built by appending: GCC 12 misreads "literal" + a temporary string as an
// overlapping copy at -O3.
std::string Quoted(const std::string& item, const char* rest) {
  std::string message = "'";
  message += Shown(item);
  message += rest;
  return message;
}

std::optional<IscsiTargetAddress> ParseOne(const std::string& item, std::string& error) {
  if (item.compare(0, kSchemeLength, kScheme) != 0) {
    error = Quoted(item, "' is not an iscsi:// URL (write iscsi://HOST[:PORT]/TARGET-IQN)");
    return std::nullopt;
  }
  const std::string rest = item.substr(kSchemeLength);
  const std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "" : rest.substr(slash + 1);

  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
    // The user part is dropped from the message: it may hold the password.
    error = "credentials do not belong in the URL ";
    error += Shown(item);
    error += "; " + CredentialsHint();
    return std::nullopt;
  }

  IscsiTargetAddress target;
  std::string portText;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos || (close + 1 < authority.size() && authority[close + 1] != ':')) {
      error = Quoted(item, "': an IPv6 address is written [ADDRESS] or [ADDRESS]:PORT");
      return std::nullopt;
    }
    target.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) portText = authority.substr(close + 2);
    if (close + 1 < authority.size() && portText.empty()) portText.assign(1, '-');  // an empty port, refused below
  } else {
    const std::size_t colon = authority.find(':');
    if (colon != std::string::npos && authority.find(':', colon + 1) != std::string::npos) {
      error = Quoted(item, "': write an IPv6 address in brackets, as iscsi://[ADDRESS]:PORT/TARGET-IQN");
      return std::nullopt;
    }
    target.host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
    if (colon != std::string::npos && portText.empty()) portText.assign(1, '-');  // an empty port, refused below
  }
  if (target.host.empty()) {
    error = Quoted(item, "' names no host (write iscsi://HOST[:PORT]/TARGET-IQN)");
    return std::nullopt;
  }
  // A name or an address, nothing else: the host goes into every message
  // and into the library's portal string.
  const bool bracketed = authority[0] == '[';
  const bool plainHost = std::all_of(target.host.begin(), target.host.end(), [&](char c) {
    const bool ordinary = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    return ordinary || (bracketed && (c == ':' || c == '%'));
  });
  if (!plainHost) {
    error = Quoted(item, "': the host must be a name or an address");
    return std::nullopt;
  }
  if (!portText.empty()) {
    unsigned long port = 0;
    bool digits = portText.size() <= 5;
    for (char c : portText) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits) port = std::stoul(portText);
    if (!digits || port == 0 || port > 65535) {
      error = Quoted(item, "': the port must be a number from 1 to 65535");
      return std::nullopt;
    }
    target.port = static_cast<std::uint16_t>(port);
  }
  if (path.empty()) {
    error = Quoted(item, "' names no target (write iscsi://HOST[:PORT]/TARGET-IQN)");
    return std::nullopt;
  }
  if (path.find('/') != std::string::npos) {
    error = Quoted(item, "': name the target only; its LUNs are found by REPORT LUNS");
    return std::nullopt;
  }
  target.iqn = path;
  return target;
}

// "key = value" with blanks around both trimmed.
bool SplitSetting(const std::string& line, std::string& key, std::string& value) {
  const std::size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  auto trim = [](std::string s) {
    const char* blanks = " \t\r";
    const std::size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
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
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string key, value;
    if (!SplitSetting(line, key, value) || (key != "user" && key != "secret")) {
      // The line itself is not shown: it may be the secret.
      error = name + " line " + std::to_string(lineNumber) + ": expected 'user = NAME' or 'secret = SECRET'";
      return false;
    }
    (key == "user" ? read.user : read.secret) = value;
  }
  if (read.user.empty() || read.secret.empty()) {
    error = name + " needs both a 'user = NAME' and a 'secret = SECRET' line";
    return false;
  }
  account = std::move(read);
  return true;
}

}  // namespace

std::string IscsiTargetAddress::Portal() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::string IscsiTargetAddress::Url() const { return std::string(kScheme) + Portal() + "/" + iqn; }

std::optional<std::vector<IscsiTargetAddress>> ParseIscsiTargets(const std::string& text, std::string& error) {
  std::vector<IscsiTargetAddress> targets;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find_first_of(" \t,", start), text.size());
    if (end > start) {
      auto target = ParseOne(text.substr(start, end - start), error);
      if (!target) return std::nullopt;
      targets.push_back(std::move(*target));
    }
    start = end + 1;
  }
  if (targets.empty()) {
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
