/*
 * Builds LOG SENSE page bytes. Each page has a 4-byte header whose bytes 2–3 hold the parameter
 * length, filled in last. Each parameter follows as a 2-byte code, a control byte, a 1-byte length
 * and the value. StartStopCyclePage emits its parameters in rising code order and drops those
 * below the parameter pointer. SupportedLogPages lists page 00h itself and page 0Eh only when
 * asked.
 */
#include "emulation/log_pages.h"

namespace qvl::emulation {

namespace {

constexpr std::uint8_t kAsciiList = 0x01;   // parameter control byte: FORMAT AND LINKING 01b
constexpr std::uint8_t kBinaryList = 0x03;  // 11b

// The value length takes one byte. The values used here are 4 or 6 bytes long.
void Parameter(std::vector<std::uint8_t>& page, std::uint16_t code, std::uint8_t control,
               const std::vector<std::uint8_t>& value) {
  page.push_back(static_cast<std::uint8_t>(code >> 8));
  page.push_back(static_cast<std::uint8_t>(code));
  page.push_back(control);
  page.push_back(static_cast<std::uint8_t>(value.size()));
  page.insert(page.end(), value.begin(), value.end());
}

std::vector<std::uint8_t> Be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// The length leaves out the 4 header bytes. For example, the supported list with 0Eh is 6 bytes
// long, so its length field is 2.
void SetLength(std::vector<std::uint8_t>& page) {
  const std::size_t length = page.size() - 4;
  page[2] = static_cast<std::uint8_t>(length >> 8);
  page[3] = static_cast<std::uint8_t>(length);
}

}  // namespace

std::vector<std::uint8_t> StartStopCyclePage(const StartStopCycleModel& model, std::uint32_t accumulated,
                                             std::uint16_t parameterPointer) {
  // The accumulated count comes from the caller, not from model.accumulated, so the device can
  // pass its running counter.
  std::vector<std::uint8_t> page = {kLogStartStopCycles, 0x00, 0x00, 0x00};
  auto add = [&](std::uint16_t code, std::uint8_t control, const std::vector<std::uint8_t>& value) {
    // A pointer of 3 drops 0001h and 0002h and keeps two 8-byte parameters, so the length is 16. A
    // pointer of 0 keeps all of them, and one above the last code leaves only the header with
    // length 0.
    if (code >= parameterPointer) Parameter(page, code, control, value);
  };
  add(0x0001, kAsciiList, {'2', '0', '2', '5', '1', '0'});  // year and week of manufacture
  add(0x0002, kAsciiList, {' ', ' ', ' ', ' ', ' ', ' '});  // accounting date: not set
  add(0x0003, kBinaryList, Be32(model.specified));
  add(0x0004, kBinaryList, Be32(accumulated));
  if (model.loadUnloadSpecified) add(0x0005, kBinaryList, Be32(*model.loadUnloadSpecified));
  if (model.loadUnloadAccumulated) add(0x0006, kBinaryList, Be32(*model.loadUnloadAccumulated));
  SetLength(page);
  return page;
}

std::vector<std::uint8_t> SupportedLogPages(bool startStop) {
  std::vector<std::uint8_t> page = {kLogSupportedPages, 0x00, 0x00, 0x00, kLogSupportedPages};
  if (startStop) page.push_back(kLogStartStopCycles);
  SetLength(page);
  return page;
}

}  // namespace qvl::emulation
