#include "platform/linux/sense_conversion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvl::linux_scsi {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct SenseCase {
  std::string name;
  Bytes in;
  Bytes expected;
};

void PrintTo(const SenseCase& c, std::ostream* os) { *os << c.name; }

class SenseConversion : public ::testing::TestWithParam<SenseCase> {};

TEST_P(SenseConversion, GivesFixedFormat) {
  EXPECT_EQ(ToFixedSense(GetParam().in), GetParam().expected);
}

// Fixed-format results, 18 bytes:
//  0 VALID|70h/71h   1 obsolete   2 FM/EOM/ILI|key   3-6 information   7 add. length 0Ah
//  8-11 command-specific   12 ASC   13 ASCQ   14 FRU   15-17 sense-key-specific
INSTANTIATE_TEST_SUITE_P(
    Cases, SenseConversion,
    ::testing::Values(
        SenseCase{"FixedPassesUnchanged",
                  {0xF0, 0x00, 0x03, 0x00, 0x00, 0x12, 0x34, 0x0A, 0, 0, 0, 0, 0x11, 0x00, 0, 0, 0, 0},
                  {0xF0, 0x00, 0x03, 0x00, 0x00, 0x12, 0x34, 0x0A, 0, 0, 0, 0, 0x11, 0x00, 0, 0, 0, 0}},
        SenseCase{"ShortFixedPassesUnchanged", {0x70, 0x00, 0x02}, {0x70, 0x00, 0x02}},
        SenseCase{"VendorFormatPassesUnchanged", {0x7F, 0x01, 0x02}, {0x7F, 0x01, 0x02}},
        SenseCase{"EmptyStaysEmpty", {}, {}},
        SenseCase{"HeaderOnly",
                  {0x72,        // current, descriptor format
                   0x02,        // NOT READY
                   0x04, 0x02,  // ASC/ASCQ: initializing command required
                   0, 0, 0,     // reserved
                   0x00},       // no descriptors
                  {0x70, 0, 0x02, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x04, 0x02, 0, 0, 0, 0}},
        SenseCase{"DeferredStaysDeferred",
                  {0x73, 0x04, 0x44, 0x00, 0, 0, 0, 0x00},
                  {0x71, 0, 0x04, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x44, 0x00, 0, 0, 0, 0}},
        SenseCase{"CutAfterAscq",  // some bridges send only the first four bytes
                  {0x72, 0x06, 0x29, 0x00},
                  {0x70, 0, 0x06, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x29, 0x00, 0, 0, 0, 0}},
        SenseCase{"CutAfterKey",
                  {0x72, 0x05},
                  {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x00, 0x00, 0, 0, 0, 0}},
        SenseCase{"InformationFitsThirtyTwoBits",
                  {0x72, 0x03, 0x11, 0x00, 0, 0, 0, 0x0C,  // MEDIUM ERROR, unrecovered read error
                   0x00, 0x0A,                             // information descriptor
                   0x80, 0x00,                             // VALID
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56},  // LBA 123456h
                  {0xF0, 0, 0x03, 0x00, 0x12, 0x34, 0x56, 0x0A, 0, 0, 0, 0, 0x11, 0x00, 0, 0, 0, 0}},
        SenseCase{"InformationTooWideLeavesValidClear",
                  {0x72, 0x03, 0x11, 0x00, 0, 0, 0, 0x0C,
                   0x00, 0x0A, 0x80, 0x00,
                   0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},  // LBA 1_0000_0000h
                  {0x70, 0, 0x03, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x11, 0x00, 0, 0, 0, 0}},
        SenseCase{"InformationWithoutValidBitIsNotCopied",
                  {0x72, 0x03, 0x11, 0x00, 0, 0, 0, 0x0C,
                   0x00, 0x0A, 0x00, 0x00,
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07},
                  {0x70, 0, 0x03, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x11, 0x00, 0, 0, 0, 0}},
        SenseCase{"SeveralDescriptors",
                  {0x72, 0x05, 0x24, 0x00, 0, 0, 0, 0x18,     // ILLEGAL REQUEST, invalid field in CDB
                   0x02, 0x06, 0, 0, 0xCF, 0x00, 0x02, 0,     // sense-key-specific: SKSV C/D bit 3, field byte 2
                   0x03, 0x02, 0, 0x5A,                       // FRU code 5Ah
                   0x01, 0x0A, 0, 0, 0, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF},  // command-specific
                  {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0xDE, 0xAD, 0xBE, 0xEF, 0x24, 0x00, 0x5A, 0xCF,
                   0x00, 0x02}},
        SenseCase{"StreamBitsJoinTheKey",
                  {0x72, 0x00, 0x00, 0x01, 0, 0, 0, 0x04,     // NO SENSE, filemark detected
                   0x04, 0x02, 0x00, 0xE0},                   // FILEMARK, EOM, ILI
                  {0x70, 0, 0xE0, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x00, 0x01, 0, 0, 0, 0}},
        SenseCase{"BlockDescriptorGivesOnlyIli",
                  {0x72, 0x00, 0x00, 0x00, 0, 0, 0, 0x04,
                   0x05, 0x02, 0x00, 0xE0},                   // only ILI counts for block devices
                  {0x70, 0, 0x20, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x00, 0x00, 0, 0, 0, 0}},
        SenseCase{"TruncatedDescriptorIsSkipped",
                  {0x72, 0x03, 0x11, 0x00, 0, 0, 0, 0x0C,
                   0x00, 0x0A, 0x80, 0x00, 0x00, 0x00},       // information cut after 4 of 12 bytes
                  {0x70, 0, 0x03, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x11, 0x00, 0, 0, 0, 0}},
        SenseCase{"AdditionalLengthBoundsDescriptors",
                  {0x72, 0x03, 0x11, 0x00, 0, 0, 0, 0x04,     // says four bytes of descriptors
                   0x03, 0x02, 0, 0x21,                       // FRU: inside
                   0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x09},  // information: beyond, ignored
                  {0x70, 0, 0x03, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x11, 0x00, 0x21, 0, 0, 0}},
        SenseCase{"DescriptorCrossingTheAdditionalLengthIsIgnored",
                  {0x72, 0x03, 0x11, 0x00, 0, 0, 0, 0x06,     // says six bytes of descriptors
                   0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x09},  // twelve-byte information
                  {0x70, 0, 0x03, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x11, 0x00, 0, 0, 0, 0}},
        SenseCase{"DescriptorTooShortForItsTypeIsIgnored",
                  {0x72, 0x05, 0x20, 0x00, 0, 0, 0, 0x08,
                   0x02, 0x02, 0, 0,                          // sense-key-specific needs 6
                   0x03, 0x02, 0, 0x07},                      // FRU after it still counts
                  {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x20, 0x00, 0x07, 0, 0, 0}},
        SenseCase{"UnknownAndVendorDescriptorsAreSkipped",
                  {0x72, 0x01, 0x5D, 0x00, 0, 0, 0, 0x0A,     // RECOVERED ERROR, failure prediction
                   0x80, 0x02, 0xAA, 0xBB,                    // vendor descriptor
                   0x09, 0x00,                                // ATA-style, empty
                   0x03, 0x02, 0, 0x33},
                  {0x70, 0, 0x01, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x5D, 0x00, 0x33, 0, 0, 0}},
        SenseCase{"FirstDescriptorOfATypeWins",
                  {0x72, 0x04, 0x44, 0x00, 0, 0, 0, 0x08,
                   0x03, 0x02, 0, 0x01,
                   0x03, 0x02, 0, 0x02},
                  {0x70, 0, 0x04, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x44, 0x00, 0x01, 0, 0, 0}},
        // libata's answer to CHECK POWER MODE with CK_COND: the count (FFh,
        // active) ends up in byte 6, as the fixed format carries it.
        SenseCase{"AtaStatusReturnGoesWhereFixedFormatKeepsIt",
                  {0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 0x0E,     // RECOVERED ERROR, ATA information available
                   0x09, 0x0C, 0x01,                          // ATA status return, EXTEND
                   0x04,                                      // ERROR
                   0x00, 0xFF,                                // COUNT(15:8), COUNT(7:0)
                   0x00, 0x11, 0x00, 0x22, 0x00, 0x33,        // LBA, each (upper, lower) byte
                   0x40, 0x50},                               // DEVICE, STATUS
                  {0x70, 0, 0x01, 0x04, 0x50, 0x40, 0xFF, 0x0A, 0x80, 0x11, 0x22, 0x33, 0x00, 0x1D, 0, 0, 0, 0}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qvl::linux_scsi
