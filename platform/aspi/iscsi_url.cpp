#include "platform/aspi/iscsi_url.h"

#include <algorithm>
#include <cctype>

namespace qvl::aspi {
namespace {

constexpr std::string_view kScheme = "iscsi://";
constexpr std::size_t kMaxNameLength = 223;  // an iSCSI name's limit

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsNameCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == ':'; }

bool AllHex(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), IsHex); }

// "YYYY-MM." then a reversed domain name of at least one label; after it an
// optional ':' and the owner's own part.
bool IsIqn(std::string_view rest) {
  // Nine bytes is the shortest possible: "YYYY-MM." is eight, and the authority needs at least one
  // more, so indices 0 to 8 are safe to read.
  if (rest.size() < 9 || !std::all_of(rest.begin(), rest.begin() + 4, IsDigit) || rest[4] != '-' ||
      !IsDigit(rest[5]) || !IsDigit(rest[6]) || rest[7] != '.')
    return false;
  const int month = (rest[5] - '0') * 10 + (rest[6] - '0');
  if (month < 1 || month > 12) return false;
  std::string_view authority = rest.substr(8);
  // Only the authority before the first ':' is checked here; the part after it was already limited
  // to name characters by IsIscsiName.
  authority = authority.substr(0, authority.find(':'));
  // Refuses an empty label, as in "2020-01..com", ".com" or "com.".
  return !authority.empty() && authority.front() != '.' && authority.back() != '.' &&
         authority.find("..") == std::string_view::npos;
}

}  // namespace

bool IsIscsiName(std::string_view name) {
  if (name.size() > kMaxNameLength || !std::all_of(name.begin(), name.end(), IsNameCharacter)) return false;
  // Only the name's byte is lowercased, so the lowercase prefixes also match "IQN." or "Naa.".
  auto startsWith = [&](std::string_view prefix) {
    return name.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), name.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
  };
  if (startsWith("iqn.")) return IsIqn(name.substr(4));
  // The four prefix bytes plus 16 hex digits make 20; for naa., 32 digits make 36.
  if (startsWith("eui.")) return name.size() == 20 && AllHex(name.substr(4));
  if (startsWith("naa.")) return (name.size() == 20 || name.size() == 36) && AllHex(name.substr(4));
  return false;
}

std::optional<IscsiUrl> ParseIscsiUrl(std::string_view text, const std::string& which, std::string& error) {
  // Before anything else: whatever precedes an '@' may be a password.
  if (text.find('@') != std::string_view::npos) {
    error = which + " holds an '@': credentials do not belong in the URL";
    return std::nullopt;
  }
  if (text.size() < kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), text.begin(),
                  [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    error = which + " does not start with iscsi:// (write iscsi://HOST[:PORT]/TARGET-NAME)";
    return std::nullopt;
  }
  const std::string_view rest = text.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  // With no '/', the path stays empty and is refused below as naming no target.
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

  IscsiUrl url;
  std::string_view host, port;
  bool hasPort = false;
  const bool bracketed = !authority.empty() && authority[0] == '[';
  if (bracketed) {
    const std::size_t close = authority.find(']');
    // After ']' only the end or ':' may follow, so "[::1]x" is refused while "[::1]" and
    // "[::1]:3260" pass.
    if (close == std::string_view::npos || (close + 1 < authority.size() && authority[close + 1] != ':')) {
      error = which + ": an IPv6 address is written [ADDRESS] or [ADDRESS]:PORT";
      return std::nullopt;
    }
    host = authority.substr(1, close - 1);
    hasPort = close + 1 < authority.size();
    // close + 2 skips "]:"; "[::1]:" leaves an empty port, which the digit check below refuses.
    if (hasPort) port = authority.substr(close + 2);
  } else {
    const std::size_t colon = authority.find(':');
    // A second colon outside brackets means an IPv6 address written bare, which would make the
    // port ambiguous.
    if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos) {
      error = which + ": write an IPv6 address in brackets, as iscsi://[ADDRESS]:PORT/TARGET-NAME";
      return std::nullopt;
    }
    host = authority.substr(0, colon);
    hasPort = colon != std::string_view::npos;
    if (hasPort) port = authority.substr(colon + 1);
  }
  if (host.empty()) {
    error = which + " names no host (write iscsi://HOST[:PORT]/TARGET-NAME)";
    return std::nullopt;
  }
  // A name or an address, nothing else: the host goes into every message
  // and into the library's portal string.
  const bool plainHost = host.size() <= 253 && std::all_of(host.begin(), host.end(), [&](char c) {
                           const bool ordinary =
                               std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
                           return ordinary || (bracketed && (c == ':' || c == '%'));
                         });
  if (!plainHost) {
    error = which + ": the host must be a name or an address";
    return std::nullopt;
  }
  url.host = std::string(host);
  // Built only from the host that passed its check, so every later message shows no unchecked
  // text.
  const std::string shown = "iscsi://" + (bracketed ? "[" + url.host + "]" : url.host);
  if (hasPort) {
    // The port text itself is never repeated: "user:password" without an
    // '@' reads as a host and a port.
    const bool digits = !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), IsDigit);
    const unsigned long value = digits ? std::stoul(std::string(port)) : 0;
    if (value == 0 || value > 65535) {
      error = which + " (" + shown + "): the port must be a number from 1 to 65535";
      return std::nullopt;
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  if (path.empty()) {
    error = which + " (" + shown + ") names no target (write iscsi://HOST[:PORT]/TARGET-NAME)";
    return std::nullopt;
  }
  if (path.find('/') != std::string_view::npos) {
    error = which + " (" + shown + "): name the target only; its LUNs are found by REPORT LUNS";
    return std::nullopt;
  }
  if (!IsIscsiName(path)) {
    error = which + " (" + shown +
            "): the target name is not an iSCSI name (iqn.YYYY-MM.DOMAIN[:NAME], eui. and 16 hex digits, "
            "or naa. and 16 or 32 hex digits)";
    return std::nullopt;
  }
  url.targetName = std::string(path);
  return url;
}

}  // namespace qvl::aspi
