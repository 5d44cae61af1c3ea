// What QVL_ASPI=iscsi://... names, and the CHAP account the sessions log in
// with. Credentials never come from the URL: a URL is shown and logged, so a
// secret in it would be too.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvl::aspi {

struct IscsiTargetAddress {
  std::string host;  // a name or an address; IPv6 without its brackets
  std::uint16_t port = 3260;
  std::string iqn;

  // "HOST:PORT" with IPv6 bracketed, as the initiator library wants it.
  std::string Portal() const;
  // "iscsi://HOST:PORT/IQN": the form every message shows.
  std::string Url() const;
};

struct ChapAccount {
  std::string user;
  std::string secret;
};

// Parses one or more iscsi://HOST[:PORT]/TARGET-NAME, separated by spaces or
// commas, each read by ParseIscsiUrl. On a malformed item returns nothing and
// sets `error` to one line that names the item by its place and repeats
// nothing of it but a checked host.
std::optional<std::vector<IscsiTargetAddress>> ParseIscsiTargets(const std::string& text, std::string& error);

// The environment as the credential lookup sees it; null for an unset name.
using EnvironmentLookup = std::function<const char*(const char* name)>;

constexpr char kChapUserVariable[] = "QVL_ISCSI_CHAP_USER";
constexpr char kChapSecretVariable[] = "QVL_ISCSI_CHAP_SECRET";
constexpr char kChapFileVariable[] = "QVL_ISCSI_CHAP_FILE";

// The CHAP account from QVL_ISCSI_CHAP_USER and QVL_ISCSI_CHAP_SECRET, or from
// the file QVL_ISCSI_CHAP_FILE names (lines "user = NAME" and
// "secret = SECRET", '#' starts a comment). The file must be a regular file
// that neither group nor others may read.
//
// Returns true with `account` empty when nothing is configured, true with it
// set when an account was read, and false with `error` set (one line, never
// containing the secret) when the configuration is unusable.
bool LoadChapAccount(const EnvironmentLookup& env, std::optional<ChapAccount>& account, std::string& error);

}  // namespace qvl::aspi
