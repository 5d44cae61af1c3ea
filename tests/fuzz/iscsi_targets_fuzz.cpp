// QVL_ASPI's iscsi:// list, through ParseIscsiTargets: either targets, each
// with a host and an iSCSI name and a URL that parses back to itself, or one
// error line without control bytes that never repeats what stood before an
// '@' (a user:password part).
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/aspi/iscsi_config.h"
#include "platform/aspi/iscsi_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto targets = qvl::aspi::ParseIscsiTargets(text, error);
  if (!targets) {
    FUZZ_CHECK(!error.empty());
    FUZZ_CHECK(error.find('\n') == std::string::npos);
    for (const char c : error) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    // The item is never echoed with its user part: "USER:PASSWORD" must not
    // stand in the message unless the same text stands elsewhere in the input.
    // Checked for a part of 8 bytes or more with a digit, which no word of the
    // messages themselves is.
    const auto scheme = text.find("://");
    const auto at = scheme == std::string::npos ? std::string::npos : text.find('@', scheme);
    if (at != std::string::npos) {
      const std::string userPart = text.substr(scheme + 3, at - scheme - 3);
      const bool telling = userPart.size() >= 8 && userPart.find_first_of("0123456789") != std::string::npos;
      if (telling && userPart.find_first_of(" ,/") == std::string::npos && text.find(userPart) == scheme + 3 &&
          text.find(userPart, at + 1) == std::string::npos) {
        FUZZ_CHECK(error.find(userPart) == std::string::npos);
      }
    }
    return 0;
  }
  FUZZ_CHECK(!targets->empty());
  for (const auto& target : *targets) {
    FUZZ_CHECK(!target.host.empty() && qvl::aspi::IsIscsiName(target.iqn));
    FUZZ_CHECK(target.Url().find('@') == std::string::npos);
    std::string again;
    const auto reparsed = qvl::aspi::ParseIscsiTargets(target.Url(), again);
    FUZZ_CHECK(reparsed && reparsed->size() == 1);
    FUZZ_CHECK((*reparsed)[0].host == target.host && (*reparsed)[0].port == target.port &&
               (*reparsed)[0].iqn == target.iqn);
  }
  return 0;
}
