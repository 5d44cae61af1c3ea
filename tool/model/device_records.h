// The records of the host adapters and devices found at start. Byte-packed;
// the first byte tells an adapter (1) from a device (2). Allocated one at a
// time by the scan, freed by the main dialog's teardown; everyone else holds
// plain pointers.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

struct DeviceRecord;

struct AdapterRecord {
  std::uint8_t kind;             // always 1
  AdapterRecord* next;
  std::uint8_t adapterNumber;    // SRB_HaId
  std::uint8_t adapterScsiId;    // HA_SCSI_ID
  char identifier[17];           // printable part of HA_Identifier, NUL-terminated
  std::uint8_t pathId;           // first non-printable byte of HA_Identifier
  std::uint8_t adapterUnique[16];  // HA_Unique as it came
  DeviceRecord* firstDevice;
};

struct DeviceRecord {
  std::uint8_t kind;             // always 2
  DeviceRecord* next;
  AdapterRecord* adapter;
  std::uint8_t deviceType;       // INQUIRY byte 0 AND 1Fh
  std::uint8_t target;
  std::uint8_t lun;
  char vendor[9];                // INQUIRY bytes 8-15, untrimmed
  char product[17];              // INQUIRY bytes 16-31
  char revision[5];              // INQUIRY bytes 32-35
  std::uint8_t inquiryByte1;     // bit 7: removable medium
  std::uint8_t versions;         // INQUIRY byte 2
  std::uint8_t capabilities;     // INQUIRY byte 7
  std::int32_t writeCacheState;  // 0 not read, 1 enabled, 2 disabled
  std::int32_t readCacheState;   // 0 not read, 3 disabled, 4 enabled
  std::int32_t removableClass;   // 0 none, 1 ZIP, 2 jaz, 3 HP processor device
};

#pragma pack(pop)

// The tree and the page host tell the records apart by their first byte.
static_assert(offsetof(AdapterRecord, kind) == 0 && offsetof(DeviceRecord, kind) == 0);
static_assert(offsetof(AdapterRecord, identifier) == 11);
static_assert(offsetof(AdapterRecord, adapterUnique) == 29);
static_assert(sizeof(AdapterRecord) == 53);
static_assert(offsetof(DeviceRecord, vendor) == 20);
static_assert(offsetof(DeviceRecord, writeCacheState) == 54);
static_assert(sizeof(DeviceRecord) == 66);

constexpr std::uint8_t kAdapterRecordKind = 1;
constexpr std::uint8_t kDeviceRecordKind = 2;

enum RemovableClass : std::int32_t { kRemovableNone = 0, kRemovableZip = 1, kRemovableJaz = 2, kRemovableHp = 3 };
enum CacheState : std::int32_t {
  kCacheNotRead = 0,
  kWriteCacheEnabled = 1,
  kWriteCacheDisabled = 2,
  kReadCacheDisabled = 3,
  kReadCacheEnabled = 4,
};

// The process-wide adapter list, in adapter-number order.
extern AdapterRecord* adapterListHead;
