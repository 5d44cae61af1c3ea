// QVL_ASPI's iscsi:// list, through ParseIscsiTargets: either targets, each
// with a host and an IQN and a URL that parses back to itself, or one error
// line that never repeats what stood before an '@' (a user:password part).
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/aspi/iscsi_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto targets = qvl::aspi::ParseIscsiTargets(text, error);
  if (!targets) {
    FUZZ_CHECK(!error.empty());
    FUZZ_CHECK(error.find('\n') == std::string::npos);
    // The item is never echoed with its user part: "USER:PASSWORD@" must not
    // stand in the message unless the same text stands elsewhere in the input.
    const auto scheme = text.find("://");
    const auto at = scheme == std::string::npos ? std::string::npos : text.find('@', scheme);
    if (at != std::string::npos) {
      const std::string userPart = text.substr(scheme + 3, at + 1 - scheme - 3);
      if (userPart.find_first_of(" ,/") == std::string::npos && text.find(userPart) == scheme + 3 &&
          text.find(userPart, at + 1) == std::string::npos) {
        FUZZ_CHECK(error.find(userPart) == std::string::npos);
      }
    }
    return 0;
  }
  FUZZ_CHECK(!targets->empty());
  for (const auto& target : *targets) {
    FUZZ_CHECK(!target.host.empty() && !target.iqn.empty());
    std::string again;
    const auto reparsed = qvl::aspi::ParseIscsiTargets(target.Url(), again);
    FUZZ_CHECK(reparsed && reparsed->size() == 1);
    FUZZ_CHECK((*reparsed)[0].host == target.host && (*reparsed)[0].port == target.port &&
               (*reparsed)[0].iqn == target.iqn);
  }
  return 0;
}
