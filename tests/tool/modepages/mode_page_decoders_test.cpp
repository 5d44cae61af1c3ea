// The page decoders, one table of cases per field table. Each case is one
// page as a device returns it, byte by byte; the mode data around it is made
// by Decode(). Flag bytes alternate between bits 0, 2, 4, 6 and bits 1, 3, 5,
// 7 so that a flag read from the wrong bit shows; every byte of a page has its
// own value so that a field read from the wrong byte shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tool/modepages/ModePageDecoders.h"

void PrintTo(const ModePageRow& row, std::ostream* out) { *out << '"' << row.label << "\" \"" << row.value << '"'; }

namespace {

constexpr std::uint8_t kDisk = 0, kTape = 1, kPrinter = 2, kProcessor = 3, kWriteOnce = 4, kCdRom = 5,
                       kScanner = 6, kOptical = 7, kChanger = 8, kNoDevice = 0xFF;

// Mode data of a header without block descriptors and `page`. The header's
// length covers the page as its own length byte gives it (or the bytes given,
// when more), so a page given short is one the device cut. The buffer holds
// exactly the bytes given, so that AddressSanitizer sees a read past them.
std::vector<ModePageRow> Decode(const std::vector<std::uint8_t>& page, std::uint8_t code, std::uint8_t type) {
  std::size_t claimed = 0xFF;  // a page cut before its length byte
  if (page.size() >= 2) claimed = std::max<std::size_t>(page.size(), std::size_t{page[1]} + 2);
  std::vector<std::uint8_t> data = {static_cast<std::uint8_t>(std::min<std::size_t>(3 + claimed, 0xFF)), 0x00,
                                    0x00, 0x00};
  data.insert(data.end(), page.begin(), page.end());
  const std::vector<std::uint8_t> exact(data.begin(), data.end());
  return DecodeModePage(exact, code, type);
}

// A table with fixed rows: the labels once, the values case by case ("Page
// saveable" first; a case with fewer values expects fewer rows).
struct PageCase {
  const char* what;
  std::uint8_t deviceType;
  std::vector<std::uint8_t> page;
  std::vector<std::string> values;
};

void ExpectTable(std::uint8_t code, const std::vector<std::string>& labels, const std::vector<PageCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto rows = Decode(c.page, code, c.deviceType);
    EXPECT_EQ(rows.size(), c.values.size());
    for (std::size_t i = 0; i < std::min(rows.size(), c.values.size()); ++i) {
      EXPECT_EQ(rows[i].label, i == 0 ? "Page saveable" : labels.at(i - 1)) << "row " << i;
      EXPECT_EQ(rows[i].value, c.values[i]) << rows[i].label;
    }
  }
}

// A table whose rows depend on the page length: every row written out.
struct RowsCase {
  const char* what;
  std::uint8_t code;
  std::uint8_t deviceType;
  std::vector<std::uint8_t> page;
  std::vector<ModePageRow> rows;
};

void ExpectRows(const std::vector<RowsCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.page, c.code, c.deviceType), c.rows) << c.what;
  }
}

// "TFFT" -> TRUE, FALSE, FALSE, TRUE; blanks are for the reader.
std::vector<std::string> Flags(const std::string& pattern) {
  std::vector<std::string> values;
  for (const char c : pattern) {
    if (c == 'T') values.push_back("TRUE");
    if (c == 'F') values.push_back("FALSE");
    if (c == '-') values.push_back("");
  }
  return values;
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DecodeModePage, ReadWriteErrorRecoveryDisk) {
  ExpectTable(0x01,
              {"DCR", "DTE", "PER", "EER", "RC", "TB", "ARRE", "AWRE", "Read retry count", "Correction span",
               "Head offset count", "Data strobe offset count", "Write retry count", "Recovery time limit"},
              {
                  {"direct-access, bits 0, 2, 4, 6",
                   kDisk,
                   {0x01, 0x0A,   // page 01h, 10 bytes follow
                    0x55,         // AWRE 0, ARRE 1, TB 0, RC 1, EER 0, PER 1, DTE 0, DCR 1
                    0x03,         // read retry count
                    0x04,         // correction span
                    0x05,         // head offset count
                    0x06,         // data strobe offset count
                    0xE7,         // reserved
                    0x08,         // write retry count
                    0xE9,         // reserved
                    0x01, 0x2C},  // recovery time limit, most significant first
                   Join({"No"}, Join(Flags("TFTF TFTF"), {"0x03", "0x04", "0x05", "0x06", "0x08", "0x012C"}))},
                  {"write-once, saveable, bits 1, 3, 5, 7, fields at their maximum",
                   kWriteOnce,
                   {0x81, 0x0A,   // PS, page 01h, 10 bytes follow
                    0xAA,         // AWRE 1, ARRE 0, TB 1, RC 0, EER 1, PER 0, DTE 1, DCR 0
                    0xFF,         // read retry count
                    0xFF,         // correction span
                    0xFF,         // head offset count
                    0xFF,         // data strobe offset count
                    0x00,         // reserved
                    0xFF,         // write retry count
                    0x00,         // reserved
                    0xFF, 0xFF},  // recovery time limit
                   Join({"Yes"}, Join(Flags("FTFT FTFT"), {"0xFF", "0xFF", "0xFF", "0xFF", "0xFF", "0xFFFF"}))},
                  {"optical memory, cut inside the recovery time limit",
                   kOptical,
                   {0x01, 0x0A,  // page 01h, 10 bytes follow
                    0x00,        // no flags
                    0x03, 0x04, 0x05, 0x06,  // retry count, span, head offset, strobe offset
                    0x00,        // reserved
                    0x08,        // write retry count
                    0x00,        // reserved
                    0x01},       // recovery time limit, first byte only: the reply ends here
                   Join({"No"}, Join(Flags("FFFF FFFF"), {"0x03", "0x04", "0x05", "0x06", "0x08", ""}))},
                  {"page length shorter than the table: the next page is not read",
                   kDisk,
                   {0x01, 0x06,  // page 01h, 6 bytes follow
                    0x01,        // DCR
                    0x03, 0x04, 0x05, 0x06,  // retry count, span, head offset, strobe offset
                    0xE7,        // reserved, the page's last byte
                    0x0A, 0x02,  // the next page: control mode, 2 bytes follow
                    0xFF, 0xFF},
                   Join({"No"}, Join(Flags("TFFF FFFF"), {"0x03", "0x04", "0x05", "0x06", "", ""}))},
              });
}

TEST(DecodeModePage, ReadWriteErrorRecoveryTape) {
  ExpectTable(0x01, {"DCR", "DTE", "PER", "EER", "TB", "Read retry count", "Write retry count"},
              {
                  {"bits 0, 2, 4, 6",
                   kTape,
                   {0x01, 0x0A,  // page 01h, 10 bytes follow
                    0x55,        // TB 0, RC 1 (not shown), EER 0, PER 1, DTE 0, DCR 1
                    0x03,        // read retry count
                    0xE4, 0xE5, 0xE6, 0xE7,  // not shown
                    0x08,        // write retry count
                    0xE9, 0xEA, 0xEB},       // not shown
                   Join({"No"}, Join(Flags("TFTFF"), {"0x03", "0x08"}))},
                  {"saveable, bits 1, 3, 5, 7, fields at their maximum",
                   kTape,
                   {0x81, 0x0A,  // PS, page 01h, 10 bytes follow
                    0xAA,        // TB 1, EER 1, DTE 1
                    0xFF,        // read retry count
                    0x00, 0x00, 0x00, 0x00,
                    0xFF,        // write retry count
                    0x00, 0x00, 0x00},
                   Join({"Yes"}, Join(Flags("FTFTT"), {"0xFF", "0xFF"}))},
                  {"cut before the write retry count",
                   kTape,
                   {0x01, 0x0A,  // page 01h, 10 bytes follow
                    0x10,        // RC only, which a tape does not show
                    0x03},       // read retry count; the reply ends here
                   Join({"No"}, Join(Flags("FFFFF"), {"0x03", ""}))},
              });
}

TEST(DecodeModePage, ReadWriteErrorRecoveryCdRom) {
  ExpectTable(0x01, {"Error recovery parameter", "Read retry count"},
              {
                  {"saveable",
                   kCdRom,
                   {0x81, 0x06,  // PS, page 01h, 6 bytes follow
                    0x2C,        // error recovery parameter
                    0x03,        // read retry count
                    0xE4, 0xE5, 0xE6, 0xE7},
                   {"Yes", "0x2C", "0x03"}},
                  {"at their maximum", kCdRom, {0x01, 0x06, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}, {"No", "0xFF", "0xFF"}},
                  {"cut after the parameter",
                   kCdRom,
                   {0x01, 0x06,  // page 01h, 6 bytes follow
                    0x05},       // error recovery parameter; the reply ends here
                   {"No", "0x05", ""}},
              });
}

TEST(DecodeModePage, DisconnectReconnect) {
  ExpectTable(0x02,
              {"Buffer full ratio", "Buffer empty ratio", "Bus inactivty limit", "Disconnect time limit",
               "Connect time limit", "Maximum burst size", "DTDC"},
              {
                  {"disk",
                   kDisk,
                   {0x02, 0x0E,  // page 02h, 14 bytes follow
                    0x02,        // buffer full ratio
                    0x03,        // buffer empty ratio
                    0x04, 0x05,  // bus inactivity limit
                    0x06, 0x07,  // disconnect time limit
                    0x08, 0x09,  // connect time limit
                    0x0A, 0x0B,  // maximum burst size
                    0xFD,        // reserved bits 7-2 set, DTDC 1
                    0xED, 0xEE, 0xEF},
                   {"No", "0x02", "0x03", "0x0405", "0x0607", "0x0809", "0x0A0B", "0x01"}},
                  {"any device type, saveable, at their maximum",
                   kNoDevice,
                   {0x82, 0x0E,  // PS, page 02h, 14 bytes follow
                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                    0xFF,        // DTDC 3
                    0xFF, 0xFF, 0xFF},
                   {"Yes", "0xFF", "0xFF", "0xFFFF", "0xFFFF", "0xFFFF", "0xFFFF", "0x03"}},
                  {"printer, cut inside the maximum burst size",
                   kPrinter,
                   {0x02, 0x0E,  // page 02h, 14 bytes follow
                    0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                    0x0A},       // maximum burst size, first byte; the reply ends here
                   {"No", "0x02", "0x03", "0x0405", "0x0607", "0x0809", "", ""}},
              });
}

TEST(DecodeModePage, FormatDevice) {
  const std::vector<std::string> labels = {
      "Tracks per zone",     "Alternate sectors per zone",     "Alternate tracks per zone",
      "Alternate sectors logical unit", "Sectors per track", "Data bytes per physical sector",
      "Interleave",          "Track skew factor",              "Cylinder skew factor",
      "SURF", "RMB", "HSEC", "SSEC"};
  const std::vector<std::string> distinct = {"0x0203", "0x0405", "0x0607", "0x0809", "0x0A0B",
                                             "0x0C0D", "0x0E0F", "0x1011", "0x1213"};
  ExpectTable(0x03, labels,
              {
                  {"bits 4 and 6",
                   kDisk,
                   {0x03, 0x16,  // page 03h, 22 bytes follow
                    0x02, 0x03,  // tracks per zone
                    0x04, 0x05,  // alternate sectors per zone
                    0x06, 0x07,  // alternate tracks per zone
                    0x08, 0x09,  // alternate sectors per logical unit
                    0x0A, 0x0B,  // sectors per track
                    0x0C, 0x0D,  // data bytes per physical sector
                    0x0E, 0x0F,  // interleave
                    0x10, 0x11,  // track skew factor
                    0x12, 0x13,  // cylinder skew factor
                    0x5F,        // SSEC 0, HSEC 1, RMB 0, SURF 1, reserved bits 3-0 set
                    0xE5, 0xE6, 0xE7},
                   Join(Join({"No"}, distinct), Flags("TFTF"))},
                  {"saveable, bits 5 and 7, fields at their maximum",
                   kDisk,
                   {0x83, 0x16,  // PS, page 03h, 22 bytes follow
                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // bytes 2-19
                    0xA0,        // SSEC 1, HSEC 0, RMB 1, SURF 0
                    0x00, 0x00, 0x00},
                   Join({"Yes", "0xFFFF", "0xFFFF", "0xFFFF", "0xFFFF", "0xFFFF", "0xFFFF", "0xFFFF", "0xFFFF",
                         "0xFFFF"},
                        Flags("FTFT"))},
                  {"cut before the flags",
                   kDisk,
                   {0x03, 0x16,  // page 03h, 22 bytes follow
                    0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                    0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13},  // bytes 2-19; the reply ends here
                   Join(Join({"No"}, distinct), Flags("----"))},
              });
}

TEST(DecodeModePage, ParallelPrinterInterface) {
  ExpectTable(0x03, {"Autofd", "VES", "VCBS", "PIPC", "Parity select"},
              {
                  {"bits 0, 2, 5 and parity 1",
                   kPrinter,
                   {0x03, 0x06,  // page 03h, 6 bytes follow
                    0x65,        // parity 01, PIPC 1, bits 4-3 0, VCBS 1, VES 0, Autofd 1
                    0x00, 0x00, 0x00, 0x00, 0x00},
                   Join(Join({"No"}, Flags("TFTT")), {"0x1"})},
                  {"saveable, bit 1 and parity 2",
                   kPrinter,
                   {0x83, 0x06,  // PS, page 03h, 6 bytes follow
                    0x9A,        // parity 10, PIPC 0, bits 4-3 11, VCBS 0, VES 1, Autofd 0
                    0x00, 0x00, 0x00, 0x00, 0x00},
                   Join(Join({"Yes"}, Flags("FTFF")), {"0x2"})},
                  {"every bit", kPrinter, {0x03, 0x06, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00},
                   Join(Join({"No"}, Flags("TTTT")), {"0x3"})},
                  {"cut after the page length",
                   kPrinter,
                   {0x03, 0x06},  // page 03h, 6 bytes follow; the reply ends here
                   {"No", "", "", "", "", ""}},
              });
}

TEST(DecodeModePage, MeasurementUnits) {
  ExpectTable(0x03, {"Basic measurement unit", "Measurement unit divisor"},
              {
                  {"lower case unit",
                   kScanner,
                   {0x03, 0x06,  // page 03h, 6 bytes follow
                    0xAB,        // basic measurement unit
                    0xE3,        // reserved
                    0x01, 0x2C,  // measurement unit divisor
                    0x00, 0x00},
                   {"No", "0xab", "0x012C"}},
                  {"saveable, at their maximum", kScanner, {0x83, 0x06, 0xFF, 0x00, 0xFF, 0xFF, 0x00, 0x00},
                   {"Yes", "0xff", "0xFFFF"}},
                  {"cut inside the divisor",
                   kScanner,
                   {0x03, 0x06,  // page 03h, 6 bytes follow
                    0x0A,        // basic measurement unit
                    0x00,        // reserved
                    0x01},       // divisor, first byte; the reply ends here
                   {"No", "0x0a", ""}},
              });
}

TEST(DecodeModePage, RigidDiskGeometry) {
  const std::vector<std::string> labels = {"Number of cylinders",
                                           "Number of heads",
                                           "Starting cylinder-write precompensation",
                                           "Starting cylinder-reduced write current",
                                           "Drive step rate",
                                           "Landing zone cylinder",
                                           "RPL",
                                           "Rotational offset",
                                           "Medium rotation rate"};
  const std::vector<std::uint8_t> distinct = {
      0x04, 0x16,        // page 04h, 22 bytes follow
      0x02, 0x03, 0x04,  // number of cylinders
      0x05,              // number of heads
      0x06, 0x07, 0x08,  // starting cylinder, write precompensation
      0x09, 0x0A, 0x0B,  // starting cylinder, reduced write current
      0x0C, 0x0D,        // drive step rate
      0x0E, 0x0F, 0x10,  // landing zone cylinder
      0xFD,              // reserved bits 7-2 set, RPL 01
      0x12,              // rotational offset
      0xE3,              // reserved
      0x14, 0x15,        // medium rotation rate
      0xE6, 0xE7};
  std::vector<std::uint8_t> cut(distinct.begin(), distinct.begin() + 21);  // ends inside the rotation rate
  ExpectTable(0x04, labels,
              {
                  {"each byte its own value", kDisk, distinct,
                   {"No", "0x020304", "0x05", "0x060708", "0x090A0B", "0x0C0D", "0x0E0F10", "0x1", "0x12",
                    "0x1415"}},
                  {"saveable, at their maximum",
                   kDisk,
                   {0x84, 0x16,  // PS, page 04h, 22 bytes follow
                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // bytes 2-21
                    0x00, 0x00},
                   {"Yes", "0xFFFFFF", "0xFF", "0xFFFFFF", "0xFFFFFF", "0xFFFF", "0xFFFFFF", "0x3", "0xFF",
                    "0xFFFF"}},
                  {"cut inside the rotation rate", kDisk, cut,
                   {"No", "0x020304", "0x05", "0x060708", "0x090A0B", "0x0C0D", "0x0E0F10", "0x1", "0x12", ""}},
              });
}

TEST(DecodeModePage, SerialPrinterInterface) {
  ExpectTable(0x04,
              {"Stop bit length", "Bits per character", "Parity selection", "Pacing protocol", "CTS", "RTS",
               "Baud rate"},
              {
                  {"fields next to set bits",
                   kPrinter,
                   {0x04, 0x06,        // page 04h, 6 bytes follow
                    0xEA,              // reserved bits 7-6 set, stop bit length 2Ah
                    0x9C,              // parity selection 100, bit 4 reserved, bits per character Ch
                    0x7B,              // RTS 0, CTS 1, bits 5-4 reserved, pacing protocol Bh
                    0x01, 0xC2, 0x00}, // baud rate
                   {"No", "0x2a", "0xc", "0x4", "0xb", "TRUE", "FALSE", "0x01C200"}},
                  {"saveable, every bit",
                   kPrinter,
                   {0x84, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                   {"Yes", "0x3f", "0xf", "0x7", "0xf", "TRUE", "TRUE", "0xFFFFFF"}},
                  {"RTS alone",
                   kPrinter,
                   {0x04, 0x06, 0x00, 0x00,
                    0x80,              // RTS 1, CTS 0
                    0x00, 0x25, 0x80}, // baud rate
                   {"No", "0x00", "0x0", "0x0", "0x0", "FALSE", "TRUE", "0x002580"}},
                  {"cut before the baud rate",
                   kPrinter,
                   {0x04, 0x06,  // page 04h, 6 bytes follow
                    0x01,        // stop bit length
                    0x02,        // bits per character
                    0x03,        // pacing protocol
                    0x04},       // baud rate, first byte; the reply ends here
                   {"No", "0x01", "0x2", "0x0", "0x3", "FALSE", "FALSE", ""}},
              });
}

TEST(DecodeModePage, OpticalMemory) {
  ExpectTable(0x06, {"RUBR"},
              {
                  {"set", kOptical, {0x06, 0x02, 0x01, 0x00}, {"No", "TRUE"}},
                  {"clear, other bits set, any device type", kCdRom, {0x86, 0x02, 0xFE, 0xFF}, {"Yes", "FALSE"}},
                  {"cut after the page length", kOptical, {0x06, 0x02}, {"No", ""}},
              });
}

TEST(DecodeModePage, VerifyErrorRecoveryDisk) {
  ExpectTable(0x07,
              {"DCR", "DTE", "PER", "EER", "Verify retry count", "Verify correction span",
               "Verify recovery time limit"},
              {
                  {"optical memory, bits 0 and 2",
                   kOptical,
                   {0x07, 0x0A,   // page 07h, 10 bytes follow
                    0xF5,         // bits 7-4 reserved, EER 0, PER 1, DTE 0, DCR 1
                    0x03,         // verify retry count
                    0x04,         // verify correction span
                    0xE5, 0xE6, 0xE7, 0xE8, 0xE9,  // reserved
                    0x01, 0x2C},  // verify recovery time limit
                   Join(Join({"No"}, Flags("TFTF")), {"0x03", "0x04", "0x012C"})},
                  {"direct-access, saveable, bits 1 and 3, fields at their maximum",
                   kDisk,
                   {0x87, 0x0A, 0x0A, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF},
                   Join(Join({"Yes"}, Flags("FTFT")), {"0xFF", "0xFF", "0xFFFF"})},
                  {"write-once, cut inside the time limit",
                   kWriteOnce,
                   {0x07, 0x0A, 0x00, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,
                    0x01},  // time limit, first byte; the reply ends here
                   Join(Join({"No"}, Flags("FFFF")), {"0x03", "0x04", ""})},
              });
}

TEST(DecodeModePage, VerifyErrorRecoveryCdRom) {
  ExpectTable(0x07, {"Error recovery parameter", "Verify retry count"},
              {
                  {"saveable",
                   kCdRom,
                   {0x87, 0x06,  // PS, page 07h, 6 bytes follow
                    0x2C,        // error recovery parameter
                    0x03,        // verify retry count
                    0xE4, 0xE5, 0xE6, 0xE7},
                   {"Yes", "0x2C", "0x03"}},
                  {"at their maximum", kCdRom, {0x07, 0x06, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}, {"No", "0xFF", "0xFF"}},
                  {"cut after the parameter", kCdRom, {0x07, 0x06, 0x01}, {"No", "0x01", ""}},
              });
}

TEST(DecodeModePage, Caching) {
  ExpectTable(0x08,
              {"RCD", "MF", "WCE", "Write retention priority", "Demand read retention priority",
               "Disable pre-fetch transfer length", "Minimum pre-fetch", "Maximum pre-fetch",
               "Maximum pre-fetch ceiling"},
              {
                  {"saveable disk, RCD and WCE",
                   kDisk,
                   {0x88, 0x0A,  // PS, page 08h, 10 bytes follow
                    0x05,        // WCE 1, MF 0, RCD 1
                    0x21,        // demand read retention 2, write retention 1
                    0x04, 0x05,  // disable pre-fetch transfer length
                    0x06, 0x07,  // minimum pre-fetch
                    0x08, 0x09,  // maximum pre-fetch
                    0x0A, 0x0B}, // maximum pre-fetch ceiling
                   {"Yes", "TRUE", "FALSE", "TRUE", "0x1", "0x2", "0x0405", "0x0607", "0x0809", "0x0A0B"}},
                  {"tape, MF alone, fields at their maximum",
                   kTape,
                   {0x08, 0x0A,  // page 08h, 10 bytes follow
                    0xFA,        // reserved bits 7-3 set, WCE 0, MF 1, RCD 0
                    0xFF,        // both retention priorities Fh
                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                   {"No", "FALSE", "TRUE", "FALSE", "0xf", "0xf", "0xFFFF", "0xFFFF", "0xFFFF", "0xFFFF"}},
                  {"no device, page length shorter than the table: the next page is not read",
                   kNoDevice,
                   {0x08, 0x02,  // page 08h, 2 bytes follow
                    0x00,        // no flags
                    0xAB,        // demand read retention Ah, write retention Bh
                    0x0A, 0x02,  // the next page: control mode, 2 bytes follow
                    0xFF, 0xFF},
                   {"No", "FALSE", "FALSE", "FALSE", "0xb", "0xa", "", "", "", ""}},
                  {"CD-ROM, cut inside the minimum pre-fetch",
                   kCdRom,
                   {0x08, 0x0A,  // page 08h, 10 bytes follow
                    0x04,        // WCE
                    0x00,
                    0x00, 0x00,  // disable pre-fetch transfer length
                    0x12},       // minimum pre-fetch, first byte; the reply ends here
                   {"No", "FALSE", "FALSE", "TRUE", "0x0", "0x0", "0x0000", "", "", ""}},
              });
}

TEST(DecodeModePage, ControlMode) {
  ExpectTable(0x0A,
              {"RLEC", "DQue", "QErr", "Queue algorithm modifier", "EAENP", "UAAENP", "RAENP", "EECA",
               "Ready AEN holdoff period"},
              {
                  {"bits 0 and 7",
                   kDisk,
                   {0x0A, 0x06,   // page 0Ah, 6 bytes follow
                    0x01,         // RLEC
                    0xA1,         // queue algorithm modifier Ah, QErr 0, DQue 1
                    0x85,         // EECA 1, RAENP 1, UAAENP 0, EAENP 1
                    0xE5,         // reserved
                    0x01, 0x2C},  // ready AEN holdoff period
                   {"No", "TRUE", "TRUE", "FALSE", "0xa", "TRUE", "FALSE", "TRUE", "TRUE", "0x012C"}},
                  {"saveable, the other bits",
                   kTape,
                   {0x8A, 0x06,   // PS, page 0Ah, 6 bytes follow
                    0xFE,         // RLEC 0, reserved bits set
                    0x5E,         // queue algorithm modifier 5, QErr 1, DQue 0
                    0x7A,         // EECA 0, RAENP 0, UAAENP 1, EAENP 0
                    0x00,
                    0xFF, 0xFF},  // ready AEN holdoff period at its maximum
                   {"Yes", "FALSE", "FALSE", "TRUE", "0x5", "FALSE", "TRUE", "FALSE", "FALSE", "0xFFFF"}},
                  {"every bit", kProcessor, {0x0A, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                   {"No", "TRUE", "TRUE", "TRUE", "0xf", "TRUE", "TRUE", "TRUE", "TRUE", "0xFFFF"}},
                  {"cut inside the holdoff period",
                   kDisk,
                   {0x0A, 0x06, 0x00, 0x00, 0x00, 0x00,
                    0x01},  // holdoff period, first byte; the reply ends here
                   {"No", "FALSE", "FALSE", "FALSE", "0x0", "FALSE", "FALSE", "FALSE", "FALSE", ""}},
              });
}

TEST(DecodeModePage, MediumTypesSupported) {
  ExpectTable(0x0B,
              {"Medium type one supported", "Medium type two supported", "Medium type three supported",
               "Medium type four supported"},
              {
                  {"each byte its own value",
                   kDisk,
                   {0x0B, 0x06,  // page 0Bh, 6 bytes follow
                    0xE2, 0xE3,  // reserved
                    0x04, 0x05, 0x06, 0x07},  // medium types one to four
                   {"No", "0x04", "0x05", "0x06", "0x07"}},
                  {"saveable, at their maximum", kOptical, {0x8B, 0x06, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
                   {"Yes", "0xFF", "0xFF", "0xFF", "0xFF"}},
                  {"cut after type two", kDisk, {0x0B, 0x06, 0x00, 0x00, 0x04, 0x05}, {"No", "0x04", "0x05", "", ""}},
              });
}

TEST(DecodeModePage, NotchAndPartition) {
  const std::vector<std::uint8_t> distinct = {
      0x0C, 0x16,              // page 0Ch, 22 bytes follow
      0x40,                    // ND 0, LPN 1
      0xE3,                    // reserved
      0x04, 0x05,              // maximum number of notches
      0x06, 0x07,              // active notches
      0x08, 0x09, 0x0A, 0x0B,  // starting boundary
      0x0C, 0x0D, 0x0E, 0x0F,  // ending boundary
      0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};  // pages notched
  ExpectTable(0x0C,
              {"LPN", "ND", "Maximum number of notches", "Active notches", "Starting boundary",
               "Ending boundary", "Pages notched"},
              {
                  {"each byte its own value", kDisk, distinct,
                   {"No", "TRUE", "FALSE", "0x0405", "0x0607", "0x08090A0B", "0x0C0D0E0F",
                    "0x1011121314151617"}},
                  {"saveable, ND, at their maximum",
                   kDisk,
                   {0x8C, 0x16,  // PS, page 0Ch, 22 bytes follow
                    0xBF,        // ND 1, LPN 0, reserved bits set
                    0x00,
                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},  // bytes 4-23
                   {"Yes", "FALSE", "TRUE", "0xFFFF", "0xFFFF", "0xFFFFFFFF", "0xFFFFFFFF", "0xFFFFFFFFFFFFFFFF"}},
                  {"cut one byte short",
                   kDisk,
                   std::vector<std::uint8_t>(distinct.begin(), distinct.end() - 1),
                   {"No", "TRUE", "FALSE", "0x0405", "0x0607", "0x08090A0B", "0x0C0D0E0F", ""}},
              });
}

TEST(DecodeModePage, CdRomParameters) {
  ExpectTable(0x0D,
              {"Inactivity timer multiplier", "Number of MSF - S per MSF - M unit",
               "Number of MSF - F per MSF - S unit"},
              {
                  {"upper case multiplier",
                   kCdRom,
                   {0x0D, 0x06,  // page 0Dh, 6 bytes follow
                    0xE2,        // reserved
                    0xFA,        // reserved bits 7-4 set, inactivity timer multiplier Ah
                    0x00, 0x3C,  // seconds per minute
                    0x00, 0x4B}, // frames per second
                   {"No", "0xA", "0x003C", "0x004B"}},
                  {"saveable, at their maximum", kCdRom, {0x8D, 0x06, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                   {"Yes", "0xF", "0xFFFF", "0xFFFF"}},
                  {"cut before the multiplier", kCdRom, {0x0D, 0x06, 0x00}, {"No", "", "", ""}},
              });
}

TEST(DecodeModePage, CdRomAudioControl) {
  const std::vector<std::string> labels = {"SOTC",
                                           "Immed",
                                           "Format of LBA's / Sector",
                                           "APRVal",
                                           "Logical blocks per second of audio playback",
                                           "Output port 0 channel selection",
                                           "Output port 0 volume",
                                           "Output port 1 channel selection",
                                           "Output port 1 volume",
                                           "Output port 2 channel selection",
                                           "Output port 2 volume",
                                           "Output port 3 channel selection",
                                           "Output port 3 volume"};
  const std::vector<std::uint8_t> distinct = {
      0x0E, 0x0E,  // page 0Eh, 14 bytes follow
      0x02,        // Immed 0, SOTC 1
      0xE3, 0xE4,  // reserved
      0x08,        // APRVal 0, format of LBAs per second 8
      0x00, 0x4B,  // logical blocks per second of audio playback
      0xF1, 0x12,  // port 0: reserved bits 7-4 set, channel 1; volume
      0xF2, 0x34,  // port 1
      0xF4, 0x56,  // port 2
      0xF8, 0x78}; // port 3
  const std::vector<std::string> distinctValues = {"No",  "TRUE", "FALSE", "0x8",  "FALSE", "0x004B", "0x1",
                                                   "0x12", "0x2", "0x34",  "0x4", "0x56",  "0x8",    "0x78"};
  std::vector<std::string> cutValues = distinctValues;
  cutValues.back() = "";
  ExpectTable(0x0E, labels,
              {
                  {"each byte its own value", kCdRom, distinct, distinctValues},
                  {"saveable, the other flags, fields at their maximum",
                   kCdRom,
                   {0x8E, 0x0E,  // PS, page 0Eh, 14 bytes follow
                    0xFD,        // Immed 1, SOTC 0, other bits set
                    0x00, 0x00,
                    0xFF,        // APRVal 1, format Fh
                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                   {"Yes", "FALSE", "TRUE", "0xF", "TRUE", "0xFFFF", "0xF", "0xFF", "0xF", "0xFF", "0xF", "0xFF",
                    "0xF", "0xFF"}},
                  {"cut before port 3's volume", kCdRom,
                   std::vector<std::uint8_t>(distinct.begin(), distinct.end() - 1), cutValues},
              });
}

TEST(DecodeModePage, DeviceConfiguration) {
  const std::vector<std::string> labels = {
      "Active format", "CAF", "CAP", "Active partition", "Write buffer full ratio", "Read buffer empty ratio",
      "Write delay time", "REW", "RBO", "SOCF", "AVC", "RSmk", "BIS", "DBR", "Gap size", "SEW", "EEG",
      "EOD defined", "Buffer size at early warning", "Select data compression algorithm"};
  const std::vector<std::uint8_t> distinct = {
      0x10, 0x0E,        // page 10h, 14 bytes follow
      0xB3,              // reserved bit 7 set, CAP 0, CAF 1, active format 13h
      0x03,              // active partition
      0x04,              // write buffer full ratio
      0x05,              // read buffer empty ratio
      0x06, 0x07,        // write delay time
      0x55,              // DBR 0, BIS 1, RSmk 0, AVC 1, SOCF 01, RBO 0, REW 1
      0x09,              // gap size
      0x48,              // EOD defined 010, EEG 0, SEW 1, reserved bits 2-0
      0x0B, 0x0C, 0x0D,  // buffer size at early warning
      0x0E,              // select data compression algorithm
      0xEF};             // reserved
  ExpectTable(0x10, labels,
              {
                  {"bits 0, 2, 4, 6", kTape, distinct,
                   {"No", "0x13", "TRUE", "FALSE", "0x03", "0x04", "0x05", "0x0607", "TRUE", "FALSE", "0x1", "TRUE",
                    "FALSE", "TRUE", "FALSE", "0x09", "TRUE", "FALSE", "0x2", "0x0B0C0D", "0x0E"}},
                  {"saveable, bits 1, 3, 5, 7, fields at their maximum",
                   kTape,
                   {0x90, 0x0E,        // PS, page 10h, 14 bytes follow
                    0x4C,              // CAP 1, CAF 0, active format 0Ch
                    0xFF, 0xFF, 0xFF,  // partition, full ratio, empty ratio
                    0xFF, 0xFF,        // write delay time
                    0xAA,              // DBR 1, BIS 0, RSmk 1, AVC 0, SOCF 10, RBO 1, REW 0
                    0xFF,              // gap size
                    0xB7,              // EOD defined 101, EEG 1, SEW 0
                    0xFF, 0xFF, 0xFF,  // buffer size at early warning
                    0xFF,              // select data compression algorithm
                    0x00},
                   {"Yes", "0xC", "FALSE", "TRUE", "0xFF", "0xFF", "0xFF", "0xFFFF", "FALSE", "TRUE", "0x2", "FALSE",
                    "TRUE", "FALSE", "TRUE", "0xFF", "FALSE", "TRUE", "0x5", "0xFFFFFF", "0xFF"}},
                  {"every bit",
                   kTape,
                   {0x10, 0x0E, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                   {"No", "0x1F", "TRUE", "TRUE", "0xFF", "0xFF", "0xFF", "0xFFFF", "TRUE", "TRUE", "0x3", "TRUE",
                    "TRUE", "TRUE", "TRUE", "0xFF", "TRUE", "TRUE", "0x7", "0xFFFFFF", "0xFF"}},
                  {"cut inside the buffer size at early warning", kTape,
                   std::vector<std::uint8_t>(distinct.begin(), distinct.begin() + 13),
                   {"No", "0x13", "TRUE", "FALSE", "0x03", "0x04", "0x05", "0x0607", "TRUE", "FALSE", "0x1", "TRUE",
                    "FALSE", "TRUE", "FALSE", "0x09", "TRUE", "FALSE", "0x2", "", ""}},
              });
}

TEST(DecodeModePage, MediumPartitionOne) {
  const std::vector<ModePageRow> fixedDistinct = {
      {"Page saveable", "No"},
      {"Maximum additional partitions", "0x03"},
      {"Additional partitions defined", "0x01"},
      {"PSUM", "0x3"},
      {"IDP", "TRUE"},
      {"SDP", "FALSE"},
      {"FDP", "TRUE"},
      {"Medium format recognition", "0x03"},
  };
  const auto with = [](std::vector<ModePageRow> rows, const std::vector<ModePageRow>& more) {
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
  };
  ExpectRows({
      {"two partition sizes",
       0x11,
       kTape,
       {0x11, 0x0A,   // page 11h, 10 bytes follow
        0x03,         // maximum additional partitions
        0x01,         // additional partitions defined
        0xB8,         // FDP 1, SDP 0, IDP 1, PSUM 11, reserved bits 2-0
        0x03,         // medium format recognition
        0xE6, 0xE7,   // reserved, not shown
        0x01, 0x2C,   // partition size 0
        0xFF, 0xFF},  // partition size 1, at its maximum
       with(fixedDistinct, {{"Partition size", "0x012C"}, {"Partition size", "0xFFFF"}})},
      {"one partition size: page length 9 leaves half a descriptor",
       0x11,
       kTape,
       {0x11, 0x09, 0x03, 0x01, 0xB8, 0x03, 0x00, 0x00,
        0x01, 0x2C,  // partition size 0
        0x99},       // half a descriptor
       with(fixedDistinct, {{"Partition size", "0x012C"}})},
      {"saveable, page length 7: none",
       0x11,
       kTape,
       {0x91, 0x07,  // PS, page 11h, 7 bytes follow
        0xFF, 0xFF,
        0x4F,        // FDP 0, SDP 1, IDP 0, PSUM 01
        0xFF, 0x00, 0x00, 0x12},
       {{"Page saveable", "Yes"},
        {"Maximum additional partitions", "0xFF"},
        {"Additional partitions defined", "0xFF"},
        {"PSUM", "0x1"},
        {"IDP", "FALSE"},
        {"SDP", "TRUE"},
        {"FDP", "FALSE"},
        {"Medium format recognition", "0xFF"}}},
      {"cut inside the second partition size",
       0x11,
       kTape,
       {0x11, 0x0A, 0x03, 0x01, 0xB8, 0x03, 0x00, 0x00,
        0x01, 0x2C,  // partition size 0
        0xFF},       // partition size 1, first byte; the reply ends here
       with(fixedDistinct, {{"Partition size", "0x012C"}, {"Partition size", ""}})},
      {"cut before the page length: no count of partitions",
       0x11,
       kTape,
       {0x11},  // the reply ends after the page code
       {{"Page saveable", "No"},
        {"Maximum additional partitions", ""},
        {"Additional partitions defined", ""},
        {"PSUM", ""},
        {"IDP", ""},
        {"SDP", ""},
        {"FDP", ""},
        {"Medium format recognition", ""}}},
  });
}

TEST(DecodeModePage, MediumPartitionTwoToFour) {
  ExpectRows({
      {"page 12h, length 6: three",
       0x12,
       kTape,
       {0x12, 0x06,   // page 12h, 6 bytes follow
        0x00, 0x01,   // partition size
        0x01, 0x2C,   // partition size
        0xFF, 0xFF},  // partition size at its maximum
       {{"Page saveable", "No"},
        {"Partition size", "0x0001"},
        {"Partition size", "0x012C"},
        {"Partition size", "0xFFFF"}}},
      {"page 13h, saveable, length 5: two",
       0x13,
       kTape,
       {0x93, 0x05, 0x00, 0x02, 0x00, 0x03,
        0x77},  // half a descriptor
       {{"Page saveable", "Yes"}, {"Partition size", "0x0002"}, {"Partition size", "0x0003"}}},
      {"page 14h, length 0: none", 0x14, kTape, {0x14, 0x00}, {{"Page saveable", "No"}}},
      {"page 12h cut inside the second size",
       0x12,
       kTape,
       {0x12, 0x06, 0x00, 0x01,
        0x01},  // second size, first byte; the reply ends here
       {{"Page saveable", "No"}, {"Partition size", "0x0001"}, {"Partition size", ""}, {"Partition size", ""}}},
  });
}

TEST(DecodeModePage, ElementAddressAssignment) {
  const std::vector<std::uint8_t> distinct = {
      0x1D, 0x12,  // page 1Dh, 18 bytes follow
      0x00, 0x01,  // medium transport element address
      0x00, 0x02,  // number of medium transport elements
      0x03, 0xE8,  // first storage element address
      0x01, 0x2C,  // number of storage elements
      0x0B, 0xB8,  // first import export element address
      0x00, 0x04,  // number of import export elements
      0x07, 0xD0,  // first data transfer element address
      0x00, 0x06,  // number of data transfer elements
      0xE2, 0xE3}; // reserved
  ExpectTable(0x1D,
              {"Medium transport element address", "Number of medium transport elements",
               "First storage element address", "Number of storage elements", "First import export element address",
               "Number of import export elements", "First data transfer element address",
               "Number of data transfer elements"},
              {
                  {"each byte its own value", kChanger, distinct,
                   {"No", "0x0001", "0x0002", "0x03E8", "0x012C", "0x0BB8", "0x0004", "0x07D0", "0x0006"}},
                  {"saveable, at their maximum",
                   kChanger,
                   {0x9D, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00},
                   {"Yes", "0xFFFF", "0xFFFF", "0xFFFF", "0xFFFF", "0xFFFF", "0xFFFF", "0xFFFF", "0xFFFF"}},
                  {"cut inside the last field", kChanger,
                   std::vector<std::uint8_t>(distinct.begin(), distinct.begin() + 17),
                   {"No", "0x0001", "0x0002", "0x03E8", "0x012C", "0x0BB8", "0x0004", "0x07D0", ""}},
              });
}

TEST(DecodeModePage, TransportGeometryParameters) {
  ExpectRows({
      {"length 4: two descriptors",
       0x1E,
       kChanger,
       {0x1E, 0x04,  // page 1Eh, 4 bytes follow
        0x01, 0x00,  // rotate; member number 0
        0xFE, 0xFF}, // no rotate, other bits set; member number FFh
       {{"Page saveable", "No"},
        {"Rotate", "TRUE"},
        {"Member number in transport element list", "0x00"},
        {"Rotate", "FALSE"},
        {"Member number in transport element list", "0xFF"}}},
      {"saveable, length 3: one",
       0x1E,
       kChanger,
       {0x9E, 0x03, 0x00, 0x07,
        0x01},  // half a descriptor
       {{"Page saveable", "Yes"}, {"Rotate", "FALSE"}, {"Member number in transport element list", "0x07"}}},
      {"cut inside the second descriptor",
       0x1E,
       kChanger,
       {0x1E, 0x04, 0x01, 0x02,
        0x01},  // second descriptor, rotate byte; the reply ends here
       {{"Page saveable", "No"},
        {"Rotate", "TRUE"},
        {"Member number in transport element list", "0x02"},
        {"Rotate", "TRUE"},
        {"Member number in transport element list", ""}}},
  });
}

TEST(DecodeModePage, DeviceCapabilities) {
  const std::vector<std::string> labels = {
      "StorMT",  "StorST",  "StorI/E",  "StorDT",  "MT->MT",  "MT->ST",  "MT->I/E",  "MT->DT",  "ST->MT",
      "ST->ST",  "ST->I/E", "ST->DT",   "I/E->MT", "I/E->ST", "I/E->I/E", "I/E->DT", "DT->MT",  "DT->ST",
      "DT->I/E", "DT->DT",  "MT<>MT",   "MT<>ST",  "MT<>I/E", "MT<>DT",  "ST<>MT",  "ST<>ST",  "ST<>I/E",
      "ST<>DT",  "I/E<>MT", "I/E<>ST",  "I/E<>I/E", "I/E<>DT", "DT<>MT", "DT<>ST",  "DT<>I/E", "DT<>DT"};
  const std::vector<std::uint8_t> alternating = {
      0x1F, 0x0E,              // page 1Fh, 14 bytes follow
      0xF5,                    // storage: bits 7-4 reserved, DT 0, I/E 1, ST 0, MT 1
      0xFF,                    // reserved, not shown
      0xFA, 0xF5, 0xFA, 0xF5,  // moves from MT, ST, I/E, DT
      0xFF, 0xFF, 0xFF, 0xFF,  // reserved, not shown
      0xFA, 0xF5, 0xFA, 0xF5}; // exchanges from MT, ST, I/E, DT
  ExpectTable(0x1F, labels,
              {
                  {"bits 0 and 2, then 1 and 3", kChanger, alternating,
                   Join({"No"}, Flags("TFTF FTFT TFTF FTFT TFTF FTFT TFTF FTFT TFTF"))},
                  {"saveable, the other bits",
                   kChanger,
                   {0x9F, 0x0E,
                    0x0A,                    // storage: DT 1, I/E 0, ST 1, MT 0
                    0x00,
                    0x05, 0x0A, 0x05, 0x0A,  // moves
                    0x00, 0x00, 0x00, 0x00,
                    0x05, 0x0A, 0x05, 0x0A}, // exchanges
                   Join({"Yes"}, Flags("FTFT TFTF FTFT TFTF FTFT TFTF FTFT TFTF FTFT"))},
                  {"cut after the first exchange byte", kChanger,
                   std::vector<std::uint8_t>(alternating.begin(), alternating.begin() + 13),
                   Join({"No"}, Flags("TFTF FTFT TFTF FTFT TFTF FTFT ---- ---- ----"))},
              });
}

// A decoded page for a device type its table is not for shows whether it can
// be saved and nothing else; page 05h has no table for any type.
TEST(DecodeModePage, OtherDeviceTypesGetPageSaveableAlone) {
  // Bytes that any table would show as fields.
  const auto filled = [](std::uint8_t codeByte) {
    std::vector<std::uint8_t> page(24, 0xFF);
    page[0] = codeByte;
    page[1] = 0x16;  // 22 bytes follow
    return page;
  };
  const std::vector<ModePageRow> no = {{"Page saveable", "No"}};
  const std::vector<ModePageRow> yes = {{"Page saveable", "Yes"}};
  ExpectRows({
      {"01h, printer", 0x01, kPrinter, filled(0x01), no},
      {"01h, no device", 0x01, kNoDevice, filled(0x81), yes},
      {"03h, CD-ROM", 0x03, kCdRom, filled(0x83), yes},
      {"04h, tape", 0x04, kTape, filled(0x04), no},
      {"05h, disk", 0x05, kDisk, filled(0x85), yes},
      {"05h, no device", 0x05, kNoDevice, filled(0x05), no},
      {"07h, tape", 0x07, kTape, filled(0x07), no},
      {"10h, disk", 0x10, kDisk, filled(0x10), no},
      {"11h, disk", 0x11, kDisk, filled(0x91), yes},
      {"12h, CD-ROM", 0x12, kCdRom, filled(0x12), no},
      {"13h, changer", 0x13, kChanger, filled(0x13), no},
      {"14h, scanner", 0x14, kScanner, filled(0x14), no},
      {"1Dh, tape", 0x1D, kTape, filled(0x1D), no},
      {"1Eh, disk", 0x1E, kDisk, filled(0x9E), yes},
      {"1Fh, optical memory", 0x1F, kOptical, filled(0x1F), no},
      {"1Fh, device type 9", 0x1F, 9, filled(0x1F), no},
  });
}

TEST(DecodeModePage, CodesWithoutATableAreShownByteByByte) {
  ExpectRows({
      {"vendor-specific page 20h",
       0x20,
       kDisk,
       {0x20, 0x02, 0x12, 0x34},  // page 20h, 2 bytes follow
       {{"Byte: 0x00 -- Page code", "0x20"},
        {"Byte: 0x01 -- Page length", "0x02"},
        {"Byte: 0x02", "0x12"},
        {"Byte: 0x03", "0x34"}}},
      {"the code byte whole, PS included",
       0x20,
       kDisk,
       {0xA0, 0x02, 0x12, 0x34},  // PS, page 20h, 2 bytes follow
       {{"Byte: 0x00 -- Page code", "0xA0"},
        {"Byte: 0x01 -- Page length", "0x02"},
        {"Byte: 0x02", "0x12"},
        {"Byte: 0x03", "0x34"}}},
      {"09h, empty", 0x09, kDisk, {0x09, 0x00},
       {{"Byte: 0x00 -- Page code", "0x09"}, {"Byte: 0x01 -- Page length", "0x00"}}},
      {"0Fh, any device type", 0x0F, kNoDevice, {0x0F, 0x01, 0xFF},
       {{"Byte: 0x00 -- Page code", "0x0F"}, {"Byte: 0x01 -- Page length", "0x01"}, {"Byte: 0x02", "0xFF"}}},
      {"1Ch, whose neighbours have tables", 0x1C, kChanger, {0x1C, 0x01, 0x00},
       {{"Byte: 0x00 -- Page code", "0x1C"}, {"Byte: 0x01 -- Page length", "0x01"}, {"Byte: 0x02", "0x00"}}},
      {"00h, cut short",
       0x00,
       kDisk,
       {0x00, 0x03,  // page 00h, 3 bytes follow
        0xAB},       // the reply ends here
       {{"Byte: 0x00 -- Page code", "0x00"},
        {"Byte: 0x01 -- Page length", "0x03"},
        {"Byte: 0x02", "0xAB"},
        {"Byte: 0x03", ""},
        {"Byte: 0x04", ""}}},
      {"3Fh, cut before the page length", 0x3F, kDisk, {0x3F},
       {{"Byte: 0x00 -- Page code", "0x3F"}, {"Byte: 0x01 -- Page length", ""}}},
  });
}

// The longest page a length byte can give does not fit in the longest mode
// data: its rows run past byte FFh, the last ones without values.
TEST(DecodeModePage, LongestPageIsCutByTheModeDataLength) {
  std::vector<std::uint8_t> data = {0xFF, 0x00, 0x00, 0x00,  // header: 255 bytes follow byte 0
                                    0x3E, 0xFF};             // page 3Eh, 255 bytes follow
  for (unsigned i = 0; data.size() < 256; ++i) data.push_back(static_cast<std::uint8_t>(i));
  data.push_back(0xEE);  // a byte past the mode data length, never shown
  const auto rows = DecodeModePage(data, 0x3E, kDisk);
  ASSERT_EQ(rows.size(), 2u + 255u);
  EXPECT_EQ(rows[2], (ModePageRow{"Byte: 0x02", "0x00"}));
  EXPECT_EQ(rows[251], (ModePageRow{"Byte: 0xFB", "0xF9"}));  // the mode data's last byte
  EXPECT_EQ(rows[252], (ModePageRow{"Byte: 0xFC", ""}));
  EXPECT_EQ(rows[256], (ModePageRow{"Byte: 0x100", ""}));
}

TEST(DecodeModePage, FindsThePageAmongOthers) {
  const std::vector<std::uint8_t> data = {
      0x15, 0x00, 0x00, 0x08,                          // header: 21 bytes follow, 8 of block descriptor
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,  // block descriptor
      0x01, 0x02, 0xFF, 0xFF,                          // page 01h, 2 bytes follow
      0x86, 0x02, 0x01, 0x00,                          // PS, page 06h, 2 bytes follow: RUBR
      0x06, 0x00};                                     // page 06h again, never reached
  EXPECT_EQ(DecodeModePage(data, 0x06, kOptical),
            (std::vector<ModePageRow>{{"Page saveable", "Yes"}, {"RUBR", "TRUE"}}));
  EXPECT_TRUE(DecodeModePage(data, 0x08, kDisk).empty());
  EXPECT_TRUE(DecodeModePage(std::vector<std::uint8_t>{0x03, 0x00, 0x00}, 0x08, kDisk).empty());
  EXPECT_TRUE(DecodeModePage({}, 0x00, kDisk).empty());
}

}  // namespace
