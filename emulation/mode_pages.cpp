#include "emulation/mode_pages.h"

namespace qvl::emulation {

std::vector<std::uint8_t> PageCodesForType(std::uint8_t) { return {}; }

std::optional<PageTemplate> GeneratePage(std::uint8_t, const PageContext&) { return std::nullopt; }

ModePageSet::ModePageSet(const PageContext&, bool savedSupported) : savedSupported_(savedSupported) {}

const ModePage* ModePageSet::Find(std::uint8_t pageCode) const {
  auto it = pages_.find(pageCode);
  return it == pages_.end() ? nullptr : &it->second;
}

std::vector<std::uint8_t> ModePageSet::Codes() const {
  std::vector<std::uint8_t> codes;
  for (const auto& [code, page] : pages_) codes.push_back(code);
  return codes;
}

std::vector<std::uint8_t> ModePageSet::Sense(std::uint8_t, PageControl) const { return {}; }
bool ModePageSet::OverrideCurrent(std::uint8_t, std::span<const std::uint8_t>) { return false; }
bool ModePageSet::OverrideSaved(std::uint8_t, std::span<const std::uint8_t>) { return false; }
std::optional<SenseCode> ModePageSet::Select(std::span<const std::uint8_t>, bool) {
  return sense::kInvalidFieldInParameterList;
}

}  // namespace qvl::emulation
