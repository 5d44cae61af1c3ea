// The field tables of the mode pages this tool decodes, and which device
// types each is shown for. Labels are the tool's own, spelling included.
#include "tool/modepages/ModePageFields.h"

namespace {

// Byte 2 is eight one-bit flags, bits 0 to 7; the recovery time limit spans bytes 10 and 11 with
// one conversion per byte, so arguments 01h and F4h print as 0x01F4.
constexpr ModeField kReadWriteErrorRecoveryDisk[] = {
    Flag("DCR", 2, 0),
    Flag("DTE", 2, 1),
    Flag("PER", 2, 2),
    Flag("EER", 2, 3),
    Flag("RC", 2, 4),
    Flag("TB", 2, 5),
    Flag("ARRE", 2, 6),
    Flag("AWRE", 2, 7),
    Bytes("Read retry count", 3, 3, "0x%02X"),
    Bytes("Correction span", 4, 4, "0x%02X"),
    Bytes("Head offset count", 5, 5, "0x%02X"),
    Bytes("Data strobe offset count", 6, 6, "0x%02X"),
    Bytes("Write retry count", 8, 8, "0x%02X"),
    Bytes("Recovery time limit", 10, 11, "0x%02X%02X"),
};

// A subset of the disk table: RC, ARRE and AWRE are left out, bit 4 of byte 2 is not shown, and
// only the two retry counts remain.
constexpr ModeField kReadWriteErrorRecoveryTape[] = {
    Flag("DCR", 2, 0),
    Flag("DTE", 2, 1),
    Flag("PER", 2, 2),
    Flag("EER", 2, 3),
    Flag("TB", 2, 5),
    Bytes("Read retry count", 3, 3, "0x%02X"),
    Bytes("Write retry count", 8, 8, "0x%02X"),
};

// Byte 2 is shown here as one whole-byte value instead of as separate flags.
constexpr ModeField kReadWriteErrorRecoveryCdRom[] = {
    Bytes("Error recovery parameter", 2, 2, "0x%02X"),
    Bytes("Read retry count", 3, 3, "0x%02X"),
};

// DTDC is bits 1 to 0 of byte 12, read as one argument; the four limits and sizes before it are
// two bytes each.
constexpr ModeField kDisconnectReconnect[] = {
    Bytes("Buffer full ratio", 2, 2, "0x%02X"),
    Bytes("Buffer empty ratio", 3, 3, "0x%02X"),
    Bytes("Bus inactivty limit", 4, 5, "0x%02X%02X"),
    Bytes("Disconnect time limit", 6, 7, "0x%02X%02X"),
    Bytes("Connect time limit", 8, 9, "0x%02X%02X"),
    Bytes("Maximum burst size", 10, 11, "0x%02X%02X"),
    Bits("DTDC", 12, 1, 0, "0x%02X"),
};

// Nine two-byte counts fill bytes 2 to 19; of byte 20 only bits 4 to 7 are shown, each as a flag.
constexpr ModeField kFormatDevice[] = {
    Bytes("Tracks per zone", 2, 3, "0x%02X%02X"),
    Bytes("Alternate sectors per zone", 4, 5, "0x%02X%02X"),
    Bytes("Alternate tracks per zone", 6, 7, "0x%02X%02X"),
    Bytes("Alternate sectors logical unit", 8, 9, "0x%02X%02X"),
    Bytes("Sectors per track", 10, 11, "0x%02X%02X"),
    Bytes("Data bytes per physical sector", 12, 13, "0x%02X%02X"),
    Bytes("Interleave", 14, 15, "0x%02X%02X"),
    Bytes("Track skew factor", 16, 17, "0x%02X%02X"),
    Bytes("Cylinder skew factor", 18, 19, "0x%02X%02X"),
    Flag("SURF", 20, 4),
    Flag("RMB", 20, 5),
    Flag("HSEC", 20, 6),
    Flag("SSEC", 20, 7),
};

// Parity select covers bits 7 and 6 of byte 2 and takes one conversion; bits 3 and 4 of byte 2 are
// not shown.
constexpr ModeField kParallelPrinterInterface[] = {
    Flag("Autofd", 2, 0),
    Flag("VES", 2, 1),
    Flag("VCBS", 2, 2),
    Flag("PIPC", 2, 5),
    Bits("Parity select", 2, 7, 6, "0x%01x"),
};

// Byte 3 is skipped, and the basic unit prints with lower-case hex digits while the divisor uses
// upper case.
constexpr ModeField kMeasurementUnits[] = {
    Bytes("Basic measurement unit", 2, 2, "0x%02x"),
    Bytes("Measurement unit divisor", 4, 5, "0x%02X%02X"),
};

// Three-byte fields take three conversions, so cylinder bytes 00h, 12h and 34h print as 0x001234;
// byte 19 and bytes from 22 on are not shown.
constexpr ModeField kRigidDiskGeometry[] = {
    Bytes("Number of cylinders", 2, 4, "0x%02X%02X%02X"),
    Bytes("Number of heads", 5, 5, "0x%02X"),
    Bytes("Starting cylinder-write precompensation", 6, 8, "0x%02X%02X%02X"),
    Bytes("Starting cylinder-reduced write current", 9, 11, "0x%02X%02X%02X"),
    Bytes("Drive step rate", 12, 13, "0x%02X%02X"),
    Bytes("Landing zone cylinder", 14, 16, "0x%02X%02X%02X"),
    Bits("RPL", 17, 1, 0, "0x%01X"),
    Bytes("Rotational offset", 18, 18, "0x%02X"),
    Bytes("Medium rotation rate", 20, 21, "0x%02X%02X"),
};

// Byte 3 holds two bit fields, bits 3 to 0 and 7 to 5, and the baud rate spans bytes 5 to 7 as one
// six-digit hex number.
constexpr ModeField kSerialPrinterInterface[] = {
    Bits("Stop bit length", 2, 5, 0, "0x%02x"),
    Bits("Bits per character", 3, 3, 0, "0x%01x"),
    Bits("Parity selection", 3, 7, 5, "0x%01x"),
    Bits("Pacing protocol", 4, 3, 0, "0x%01x"),
    Flag("CTS", 4, 6),
    Flag("RTS", 4, 7),
    Bytes("Baud rate", 5, 7, "0x%02X%02X%02X"),
};

// Only the RUBR bit of byte 2 is decoded for this page.
constexpr ModeField kOpticalMemory[] = {
    Flag("RUBR", 2, 0),
};

// Repeats the first four error-recovery flags of byte 2; bytes 5 to 9 are not shown.
constexpr ModeField kVerifyErrorRecoveryDisk[] = {
    Flag("DCR", 2, 0),
    Flag("DTE", 2, 1),
    Flag("PER", 2, 2),
    Flag("EER", 2, 3),
    Bytes("Verify retry count", 3, 3, "0x%02X"),
    Bytes("Verify correction span", 4, 4, "0x%02X"),
    Bytes("Verify recovery time limit", 10, 11, "0x%02X%02X"),
};

// As in the CD-ROM read-write table, byte 2 is one whole-byte value.
constexpr ModeField kVerifyErrorRecoveryCdRom[] = {
    Bytes("Error recovery parameter", 2, 2, "0x%02X"),
    Bytes("Verify retry count", 3, 3, "0x%02X"),
};

// Byte 3 packs two four-bit priorities, bits 3 to 0 and 7 to 4; the four pre-fetch values are two
// bytes each, from byte 4 to byte 11.
constexpr ModeField kCaching[] = {
    Flag("RCD", 2, 0),
    Flag("MF", 2, 1),
    Flag("WCE", 2, 2),
    Bits("Write retention priority", 3, 3, 0, "0x%01x"),
    Bits("Demand read retention priority", 3, 7, 4, "0x%01x"),
    Bytes("Disable pre-fetch transfer length", 4, 5, "0x%02X%02X"),
    Bytes("Minimum pre-fetch", 6, 7, "0x%02X%02X"),
    Bytes("Maximum pre-fetch", 8, 9, "0x%02X%02X"),
    Bytes("Maximum pre-fetch ceiling", 10, 11, "0x%02X%02X"),
};

// Flags come from bytes 2, 3 and 4, with the queue algorithm modifier in the high four bits of
// byte 3; byte 5 is skipped.
constexpr ModeField kControlMode[] = {
    Flag("RLEC", 2, 0),
    Flag("DQue", 3, 0),
    Flag("QErr", 3, 1),
    Bits("Queue algorithm modifier", 3, 7, 4, "0x%01x"),
    Flag("EAENP", 4, 0),
    Flag("UAAENP", 4, 1),
    Flag("RAENP", 4, 2),
    Flag("EECA", 4, 7),
    Bytes("Ready AEN holdoff period", 6, 7, "0x%02X%02X"),
};

// Starts at byte 4, so bytes 2 and 3 are not shown; each supported medium type is one byte.
constexpr ModeField kMediumTypesSupported[] = {
    Bytes("Medium type one supported", 4, 4, "0x%02X"),
    Bytes("Medium type two supported", 5, 5, "0x%02X"),
    Bytes("Medium type three supported", 6, 6, "0x%02X"),
    Bytes("Medium type four supported", 7, 7, "0x%02X"),
};

// Pages notched is the widest field in these tables, eight bytes with eight conversions;
// WellFormed rejects more than kMaxModeFieldBytes arguments, so that limit is at least 8 or this
// table's assert would fail.
constexpr ModeField kNotchAndPartition[] = {
    Flag("LPN", 2, 6),
    Flag("ND", 2, 7),
    Bytes("Maximum number of notches", 4, 5, "0x%02X%02X"),
    Bytes("Active notches", 6, 7, "0x%02X%02X"),
    Bytes("Starting boundary", 8, 11, "0x%02X%02X%02X%02X"),
    Bytes("Ending boundary", 12, 15, "0x%02X%02X%02X%02X"),
    Bytes("Pages notched", 16, 23, "0x%02X%02X%02X%02X%02X%02X%02X%02X"),
};

// Byte 2 is skipped; the inactivity timer multiplier is the low four bits of byte 3.
constexpr ModeField kCdRomParameters[] = {
    Bits("Inactivity timer multiplier", 3, 3, 0, "0x%01X"),
    Bytes("Number of MSF - S per MSF - M unit", 4, 5, "0x%02X%02X"),
    Bytes("Number of MSF - F per MSF - S unit", 6, 7, "0x%02X%02X"),
};

// Each of the four output ports is a channel selection in bits 3 to 0 of an even byte and a volume
// in the next byte, from bytes 8 and 9 up to 14 and 15.
constexpr ModeField kCdRomAudioControl[] = {
    Flag("SOTC", 2, 1),
    Flag("Immed", 2, 2),
    Bits("Format of LBA's / Sector", 5, 3, 0, "0x%01X"),
    Flag("APRVal", 5, 7),
    Bytes("Logical blocks per second of audio playback", 6, 7, "0x%02X%02X"),
    Bits("Output port 0 channel selection", 8, 3, 0, "0x%01X"),
    Bytes("Output port 0 volume", 9, 9, "0x%02X"),
    Bits("Output port 1 channel selection", 10, 3, 0, "0x%01X"),
    Bytes("Output port 1 volume", 11, 11, "0x%02X"),
    Bits("Output port 2 channel selection", 12, 3, 0, "0x%01X"),
    Bytes("Output port 2 volume", 13, 13, "0x%02X"),
    Bits("Output port 3 channel selection", 14, 3, 0, "0x%01X"),
    Bytes("Output port 3 volume", 15, 15, "0x%02X"),
};

// Byte 8 carries six flags around the two-bit SOCF field in bits 3 and 2; byte 10 has two flags
// and the three-bit EOD field in bits 7 to 5.
constexpr ModeField kDeviceConfiguration[] = {
    Bits("Active format", 2, 4, 0, "0x%01X"),
    Flag("CAF", 2, 5),
    Flag("CAP", 2, 6),
    Bytes("Active partition", 3, 3, "0x%02X"),
    Bytes("Write buffer full ratio", 4, 4, "0x%02X"),
    Bytes("Read buffer empty ratio", 5, 5, "0x%02X"),
    Bytes("Write delay time", 6, 7, "0x%02X%02X"),
    Flag("REW", 8, 0),
    Flag("RBO", 8, 1),
    Bits("SOCF", 8, 3, 2, "0x%01X"),
    Flag("AVC", 8, 4),
    Flag("RSmk", 8, 5),
    Flag("BIS", 8, 6),
    Flag("DBR", 8, 7),
    Bytes("Gap size", 9, 9, "0x%02X"),
    Flag("SEW", 10, 3),
    Flag("EEG", 10, 4),
    Bits("EOD defined", 10, 7, 5, "0x%01X"),
    Bytes("Buffer size at early warning", 11, 13, "0x%02X%02X%02X"),
    Bytes("Select data compression algorithm", 14, 14, "0x%02X"),
};

// Bytes 6 and 7 are not shown.
constexpr ModeField kMediumPartition1[] = {
    Bytes("Maximum additional partitions", 2, 2, "0x%02X"),
    Bytes("Additional partitions defined", 3, 3, "0x%02X"),
    Bits("PSUM", 4, 4, 3, "0x%01X"),
    Flag("IDP", 4, 5),
    Flag("SDP", 4, 6),
    Flag("FDP", 4, 7),
    Bytes("Medium format recognition", 5, 5, "0x%02X"),
};

// Offsets start at 0 rather than 2 and are checked against a limit of 2 below; the layouts for
// pages 11h to 14h pass this table to WithDescriptors as the repeated part.
constexpr ModeField kPartitionSize[] = {
    Bytes("Partition size", 0, 1, "0x%02X%02X"),
};

// Four pairs of a first address and a count, two bytes each, cover bytes 2 to 17.
constexpr ModeField kElementAddressAssignment[] = {
    Bytes("Medium transport element address", 2, 3, "0x%02X%02X"),
    Bytes("Number of medium transport elements", 4, 5, "0x%02X%02X"),
    Bytes("First storage element address", 6, 7, "0x%02X%02X"),
    Bytes("Number of storage elements", 8, 9, "0x%02X%02X"),
    Bytes("First import export element address", 10, 11, "0x%02X%02X"),
    Bytes("Number of import export elements", 12, 13, "0x%02X%02X"),
    Bytes("First data transfer element address", 14, 15, "0x%02X%02X"),
    Bytes("Number of data transfer elements", 16, 17, "0x%02X%02X"),
};

// As with kPartitionSize, offsets start at 0 and stay within two bytes: the rotate flag is bit 0
// of byte 0, the member number is byte 1.
constexpr ModeField kTransportGeometryDescriptor[] = {
    Flag("Rotate", 0, 0),
    Bytes("Member number in transport element list", 1, 1, "0x%02X"),
};

// Element types: MT medium transport, ST storage, I/E import export, DT data
// transfer. Byte 2 says where each type can store media; bytes 4-7 the moves
// from one type to another, bytes 12-15 the exchanges. Bytes 3 and 8-11 are
// not shown.
constexpr ModeField kDeviceCapabilities[] = {
    Flag("StorMT", 2, 0),   Flag("StorST", 2, 1),   Flag("StorI/E", 2, 2),   Flag("StorDT", 2, 3),
    Flag("MT->MT", 4, 0),   Flag("MT->ST", 4, 1),   Flag("MT->I/E", 4, 2),   Flag("MT->DT", 4, 3),
    Flag("ST->MT", 5, 0),   Flag("ST->ST", 5, 1),   Flag("ST->I/E", 5, 2),   Flag("ST->DT", 5, 3),
    Flag("I/E->MT", 6, 0),  Flag("I/E->ST", 6, 1),  Flag("I/E->I/E", 6, 2),  Flag("I/E->DT", 6, 3),
    Flag("DT->MT", 7, 0),   Flag("DT->ST", 7, 1),   Flag("DT->I/E", 7, 2),   Flag("DT->DT", 7, 3),
    Flag("MT<>MT", 12, 0),  Flag("MT<>ST", 12, 1),  Flag("MT<>I/E", 12, 2),  Flag("MT<>DT", 12, 3),
    Flag("ST<>MT", 13, 0),  Flag("ST<>ST", 13, 1),  Flag("ST<>I/E", 13, 2),  Flag("ST<>DT", 13, 3),
    Flag("I/E<>MT", 14, 0), Flag("I/E<>ST", 14, 1), Flag("I/E<>I/E", 14, 2), Flag("I/E<>DT", 14, 3),
    Flag("DT<>MT", 15, 0),  Flag("DT<>ST", 15, 1),  Flag("DT<>I/E", 15, 2),  Flag("DT<>DT", 15, 3),
};

// A table is well formed when every flag is one bit of one byte, every bit
// field lies in one byte, and every format has one conversion per argument.
constexpr unsigned Conversions(const char* format) {
  unsigned count = 0;
  for (const char* at = format; *at != '\0'; ++at) {
    // Must test the same pattern as FormatModeValue, which prints anything else literally; if the
    // formatter learns a new conversion, this test has to learn it too.
    if (at[0] == '%' && at[1] == '0' && at[2] >= '1' && at[2] <= '9' && (at[3] == 'x' || at[3] == 'X')) {
      ++count;
      // Skips the rest of the conversion, so in 0x%02X%02X the scan resumes at the second percent
      // sign.
      at += 3;
    } else if (at[0] == '%') {
      return 0xFFFF;  // a conversion the formatter does not know
    }
  }
  return count;
}

// Runs at compile time through the static_asserts below; limit is one past the highest byte offset
// a field may use, 0x100 for page tables and 2 for the descriptor tables.
constexpr bool WellFormed(std::span<const ModeField> fields, unsigned limit = 0x100) {
  for (const ModeField& field : fields) {
    // Rejects a missing label, a reversed byte range, or a range reaching the limit.
    if (field.label == nullptr || field.lastByte < field.firstByte || field.lastByte >= limit) return false;
    // Bits are numbered 7 down to 0 and given high first, so Bits("RPL", 17, 1, 0, ...) passes
    // while a low bit above the high one fails.
    if (field.highBit > 7 || field.highBit < field.lowBit) return false;
    if (field.format == nullptr) {
      // A field without a format is a flag and must name exactly one bit of one byte.
      if (field.firstByte != field.lastByte || field.highBit != field.lowBit) return false;
      continue;
    }
    // Whole-byte fields take one argument per byte, e.g. bytes 6 to 8 take three; a bit field
    // takes one.
    const unsigned arguments = IsWholeBytes(field) ? field.lastByte - field.firstByte + 1u : 1u;
    // A bit field may not reach into a second byte.
    if (!IsWholeBytes(field) && field.firstByte != field.lastByte) return false;
    if (arguments > kMaxModeFieldBytes) return false;
    // Conversions answers 0xFFFF for an unknown conversion, which no argument count can match.
    if (Conversions(field.format) != arguments) return false;
  }
  return true;
}

// A table that breaks a rule stops the build here rather than showing a wrong row at run time, so
// each new table needs its own assert.
static_assert(WellFormed(kReadWriteErrorRecoveryDisk));
static_assert(WellFormed(kReadWriteErrorRecoveryTape));
static_assert(WellFormed(kReadWriteErrorRecoveryCdRom));
static_assert(WellFormed(kDisconnectReconnect));
static_assert(WellFormed(kFormatDevice));
static_assert(WellFormed(kParallelPrinterInterface));
static_assert(WellFormed(kMeasurementUnits));
static_assert(WellFormed(kRigidDiskGeometry));
static_assert(WellFormed(kSerialPrinterInterface));
static_assert(WellFormed(kOpticalMemory));
static_assert(WellFormed(kVerifyErrorRecoveryDisk));
static_assert(WellFormed(kVerifyErrorRecoveryCdRom));
static_assert(WellFormed(kCaching));
static_assert(WellFormed(kControlMode));
static_assert(WellFormed(kMediumTypesSupported));
static_assert(WellFormed(kNotchAndPartition));
static_assert(WellFormed(kCdRomParameters));
static_assert(WellFormed(kCdRomAudioControl));
static_assert(WellFormed(kDeviceConfiguration));
static_assert(WellFormed(kMediumPartition1));
// Descriptor tables get a limit of 2, keeping every field within a descriptor's two bytes.
static_assert(WellFormed(kPartitionSize, 2));
static_assert(WellFormed(kElementAddressAssignment));
static_assert(WellFormed(kTransportGeometryDescriptor, 2));
static_assert(WellFormed(kDeviceCapabilities));

// Each layout is a named constant because the choices below keep its address.
constexpr ModePageLayout kLayout01A = FixedRows(kReadWriteErrorRecoveryDisk);
constexpr ModePageLayout kLayout01B = FixedRows(kReadWriteErrorRecoveryTape);
constexpr ModePageLayout kLayout01C = FixedRows(kReadWriteErrorRecoveryCdRom);
constexpr ModePageLayout kLayout02 = FixedRows(kDisconnectReconnect);
constexpr ModePageLayout kLayout03A = FixedRows(kFormatDevice);
constexpr ModePageLayout kLayout03B = FixedRows(kParallelPrinterInterface);
constexpr ModePageLayout kLayout03C = FixedRows(kMeasurementUnits);
constexpr ModePageLayout kLayout04A = FixedRows(kRigidDiskGeometry);
constexpr ModePageLayout kLayout04B = FixedRows(kSerialPrinterInterface);
constexpr ModePageLayout kLayout06 = FixedRows(kOpticalMemory);
constexpr ModePageLayout kLayout07A = FixedRows(kVerifyErrorRecoveryDisk);
constexpr ModePageLayout kLayout07B = FixedRows(kVerifyErrorRecoveryCdRom);
constexpr ModePageLayout kLayout08 = FixedRows(kCaching);
constexpr ModePageLayout kLayout0A = FixedRows(kControlMode);
constexpr ModePageLayout kLayout0B = FixedRows(kMediumTypesSupported);
constexpr ModePageLayout kLayout0C = FixedRows(kNotchAndPartition);
constexpr ModePageLayout kLayout0D = FixedRows(kCdRomParameters);
constexpr ModePageLayout kLayout0E = FixedRows(kCdRomAudioControl);
constexpr ModePageLayout kLayout10 = FixedRows(kDeviceConfiguration);
// Page 11h shows its fixed fields followed by kPartitionSize descriptors; page 12h has no fixed
// fields, and kLayout12 also serves pages 13h and 14h.
constexpr ModePageLayout kLayout11 = WithDescriptors(kMediumPartition1, kPartitionSize, 8, 2);
constexpr ModePageLayout kLayout12 = WithDescriptors({}, kPartitionSize, 2, 2);
constexpr ModePageLayout kLayout1D = FixedRows(kElementAddressAssignment);
// Page 1Eh likewise has only descriptors, each a kTransportGeometryDescriptor.
constexpr ModePageLayout kLayout1E = WithDescriptors({}, kTransportGeometryDescriptor, 2, 2);
constexpr ModePageLayout kLayout1F = FixedRows(kDeviceCapabilities);

// Peripheral device types.
constexpr unsigned kDirectAccess = 0, kSequentialAccess = 1, kPrinter = 2, kWriteOnce = 4, kCdRom = 5,
                   kScanner = 6, kOpticalMemoryDevice = 7, kMediumChanger = 8;

// A code may appear once per set of device types, and the sets for one code do not overlap: 01h
// has separate layouts for disk, WORM and optical, for tape and for CD-ROM, and 03h splits direct
// access, printer and scanner. A type no entry lists, such as a scanner for page 01h, gets no
// layout from this table.
constexpr ModePageChoice kModePageChoices[] = {
    {0x01, DeviceTypes({kDirectAccess, kWriteOnce, kOpticalMemoryDevice}), &kLayout01A},
    {0x01, DeviceTypes({kSequentialAccess}), &kLayout01B},
    {0x01, DeviceTypes({kCdRom}), &kLayout01C},
    {0x02, kEveryDeviceType, &kLayout02},
    {0x03, DeviceTypes({kDirectAccess}), &kLayout03A},
    {0x03, DeviceTypes({kPrinter}), &kLayout03B},
    {0x03, DeviceTypes({kScanner}), &kLayout03C},
    {0x04, DeviceTypes({kDirectAccess}), &kLayout04A},
    {0x04, DeviceTypes({kPrinter}), &kLayout04B},
    {0x05, 0, nullptr},  // named, but never decoded: "Page saveable" alone
    {0x06, kEveryDeviceType, &kLayout06},
    {0x07, DeviceTypes({kDirectAccess, kWriteOnce, kOpticalMemoryDevice}), &kLayout07A},
    {0x07, DeviceTypes({kCdRom}), &kLayout07B},
    {0x08, kEveryDeviceType, &kLayout08},
    {0x0A, kEveryDeviceType, &kLayout0A},
    {0x0B, kEveryDeviceType, &kLayout0B},
    {0x0C, kEveryDeviceType, &kLayout0C},
    {0x0D, kEveryDeviceType, &kLayout0D},
    {0x0E, kEveryDeviceType, &kLayout0E},
    {0x10, DeviceTypes({kSequentialAccess}), &kLayout10},
    {0x11, DeviceTypes({kSequentialAccess}), &kLayout11},
    {0x12, DeviceTypes({kSequentialAccess}), &kLayout12},
    {0x13, DeviceTypes({kSequentialAccess}), &kLayout12},
    {0x14, DeviceTypes({kSequentialAccess}), &kLayout12},
    {0x1D, DeviceTypes({kMediumChanger}), &kLayout1D},
    {0x1E, DeviceTypes({kMediumChanger}), &kLayout1E},
    {0x1F, DeviceTypes({kMediumChanger}), &kLayout1F},
};

}  // namespace

// Returns a span over the static table, valid for the whole run, in the table's order.
std::span<const ModePageChoice> ModePageChoices() { return kModePageChoices; }
