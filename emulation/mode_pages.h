#pragma once
// Mode pages of one logical unit: for every page the device type carries,
// one generator produces the default values and the changeable mask; the
// device keeps the current and saved copies beside them.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "emulation/sense.h"

namespace qvl::emulation {

// Page control field of MODE SENSE.
enum class PageControl : std::uint8_t { Current = 0, Changeable = 1, Default = 2, Saved = 3 };

// What a page generator needs to know about its device.
struct PageContext {
  std::uint8_t type = 0;
  std::uint64_t blocks = 0;
  std::uint32_t blockSize = 512;
  bool removable = false;
};

// One page, each copy including its two header bytes (page code, page length).
struct ModePage {
  std::vector<std::uint8_t> defaults;
  std::vector<std::uint8_t> changeable;
  std::vector<std::uint8_t> current;
  std::vector<std::uint8_t> saved;
};

// The page codes a device type carries, in ascending order.
std::vector<std::uint8_t> PageCodesForType(std::uint8_t type);

// Default values and changeable mask of one page (page length included), or
// nothing when the page does not exist.
struct PageTemplate {
  std::vector<std::uint8_t> defaults;
  std::vector<std::uint8_t> changeable;
};
std::optional<PageTemplate> GeneratePage(std::uint8_t pageCode, const PageContext& context);

class ModePageSet {
 public:
  ModePageSet() = default;
  // The type's usual pages, or exactly the listed ones (codes without a
  // generator for this type are left out).
  ModePageSet(const PageContext& context, bool savedSupported);
  ModePageSet(const PageContext& context, bool savedSupported, const std::vector<std::uint8_t>& codes);

  bool Has(std::uint8_t pageCode) const { return pages_.count(pageCode) != 0; }
  const ModePage* Find(std::uint8_t pageCode) const;
  std::vector<std::uint8_t> Codes() const;
  bool SavedSupported() const { return savedSupported_; }

  // The page as MODE SENSE returns it for this page control (PS bit set in
  // byte 0 when the page can be saved).
  std::vector<std::uint8_t> Sense(std::uint8_t pageCode, PageControl control) const;

  // Replaces page bytes from a machine file. `bytes` starts at the page code
  // byte; a short override only replaces the leading bytes. Fails when the
  // page is absent or the bytes are longer than the page.
  bool OverrideCurrent(std::uint8_t pageCode, std::span<const std::uint8_t> bytes);
  bool OverrideSaved(std::uint8_t pageCode, std::span<const std::uint8_t> bytes);

  // MODE SELECT of a list of pages: every page is checked (known code, exact
  // length, only changeable bits differ from the current values) before any
  // is applied. Returns the sense code of the first fault, or nothing.
  std::optional<SenseCode> Select(std::span<const std::uint8_t> pages, bool save);

 private:
  std::map<std::uint8_t, ModePage> pages_;
  bool savedSupported_ = true;
};

}  // namespace qvl::emulation
