// One strict reading of an iscsi://HOST[:PORT]/TARGET-NAME URL. The URL is
// shown and logged, so nothing in it may be a secret: an '@' anywhere is
// refused (credentials have their own variables), and a refusal never
// repeats what the user wrote beyond a host that passed its check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvl::aspi {

struct IscsiUrl {
  std::string host;  // a name or an address; IPv6 without its brackets
  std::uint16_t port = 3260;
  std::string targetName;
};

// True for the iSCSI name forms: iqn.YYYY-MM.NAMING-AUTHORITY[:UNIQUE],
// eui. and 16 hex digits, naa. and 16 or 32 hex digits; at most 223 bytes of
// letters, digits, '-', '.' and ':'.
bool IsIscsiName(std::string_view name);

// The URL, or none with `error` set to one line. `which` names the item in
// that line ("the iscsi:// URL", "iscsi:// URL 2").
std::optional<IscsiUrl> ParseIscsiUrl(std::string_view text, const std::string& which, std::string& error);

}  // namespace qvl::aspi
