// The tool's scan of adapters and devices, with every answer taken from the
// input: an ASPI stand-in in place of the library answers the adapter count,
// the host adapter inquiries, the INQUIRY replies and the cache probe's
// TEST UNIT READY, START UNIT and MODE SENSE. The records built must say what
// the answers said, and the scan must only ask what it may.
//
// Input: the adapter count byte, then per request a status byte (0 and the
// end of the input: the request fails; odd: SS_COMP; even: an ASPI error)
// and, for an adapter inquiry, HA_SCSI_ID, HA_Identifier and HA_Unique; for
// a SCSI command, on success a length byte and that much data-in (the rest
// of the buffer zero), on failure the 14 sense bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/aspi/wnaspi32.h"
#include "tool/scsi/AspiBinding.h"
#include "tool/model/AdapterList.h"
#include "tool/scsi/DeviceScan.h"

namespace {

struct ExpectedDevice {
  std::uint8_t target, lun;
  std::vector<std::uint8_t> inquiry;
  // The caching page's flags byte, when a MODE SENSE delivered it.
  std::optional<std::uint8_t> cacheFlags;
};
struct ExpectedAdapter {
  std::uint8_t number, scsiId;
  std::vector<std::uint8_t> identifier, unique;
  std::vector<ExpectedDevice> devices;
};

// What the stand-in answered, for the checks after the scan.
struct Answers {
  qvl::fuzz::InputReader* input = nullptr;
  std::uint8_t count = 0;
  std::vector<ExpectedAdapter> adapters;
  // The LUN scan of this adapter and target has ended (no answer or 7Fh).
  std::vector<bool> targetDone;
} g_answers;

BYTE Status(qvl::fuzz::InputReader& input) {
  const std::uint8_t b = input.Byte();
  if (b == 0) return SS_ERR;
  if (b & 1) return SS_COMP;
  static constexpr BYTE kErrors[] = {SS_ERR, SS_INVALID_HA, SS_NO_DEVICE, SS_ABORTED};
  return kErrors[(b >> 1) % std::size(kErrors)];
}

ExpectedAdapter* Adapter(std::uint8_t number) {
  for (auto& a : g_answers.adapters) {
    if (a.number == number) return &a;
  }
  return nullptr;
}

DWORD SupportInfo() { return 0x0100u | g_answers.count; }

void AnswerAdapterInquiry(SRB_HAInquiry& srb) {
  auto& input = *g_answers.input;
  FUZZ_CHECK(srb.SRB_HaId < g_answers.count);
  FUZZ_CHECK(Adapter(srb.SRB_HaId) == nullptr);  // each adapter asked once
  srb.SRB_Status = Status(input);
  if (srb.SRB_Status != SS_COMP) return;
  srb.HA_SCSI_ID = input.Byte();
  const auto identifier = input.Fixed(16);
  const auto unique = input.Fixed(16);
  std::copy(identifier.begin(), identifier.end(), srb.HA_Identifier);
  std::copy(unique.begin(), unique.end(), srb.HA_Unique);
  if (unique[3] == 8 || unique[3] == 16) {
    g_answers.adapters.push_back({srb.SRB_HaId, srb.HA_SCSI_ID, identifier, unique, {}});
    g_answers.targetDone.assign(16, false);
  }
}

void AnswerCommand(SRB_ExecSCSICmd& srb) {
  auto& input = *g_answers.input;
  ExpectedAdapter* adapter = Adapter(srb.SRB_HaId);
  FUZZ_CHECK(adapter != nullptr);  // only adapters that passed their inquiry
  FUZZ_CHECK(srb.SRB_Target < adapter->unique[3] && srb.SRB_Lun < 8);
  FUZZ_CHECK(srb.SRB_CDBLen == 6 && srb.SRB_SenseLen == SENSE_LEN);
  const std::uint8_t opcode = srb.CDBByte[0];
  const bool inquiry = opcode == 0x12;
  if (inquiry) {
    FUZZ_CHECK(adapter == &g_answers.adapters.back());  // adapters in turn
    FUZZ_CHECK(!g_answers.targetDone[srb.SRB_Target]);
  } else {
    // The cache probe, for the direct-access device just found.
    FUZZ_CHECK(opcode == 0x00 || opcode == 0x1B || opcode == 0x1A);
    FUZZ_CHECK(!adapter->devices.empty());
    ExpectedDevice& device = adapter->devices.back();
    FUZZ_CHECK(!device.cacheFlags);  // nothing follows the page's arrival
    FUZZ_CHECK(device.target == srb.SRB_Target && device.lun == srb.SRB_Lun && (device.inquiry[0] & 0x1F) == 0);
  }
  if (srb.SRB_BufPointer != nullptr) FUZZ_CHECK(srb.SRB_Flags & SRB_DIR_IN);

  srb.SRB_Status = Status(input);
  if (srb.SRB_Status == SS_COMP) {
    const auto data = input.Bytes(srb.SRB_BufLen);
    // The whole buffer the block describes is written, so a length larger
    // than the tool's buffer shows.
    if (srb.SRB_BufLen > 0) {
      std::memset(srb.SRB_BufPointer, 0, srb.SRB_BufLen);
      std::copy(data.begin(), data.end(), srb.SRB_BufPointer);
    }
    if (opcode == 0x1A && srb.SRB_BufLen >= 7) adapter->devices.back().cacheFlags = srb.SRB_BufPointer[6];
  } else {
    srb.SRB_HaStat = 0;
    srb.SRB_TargStat = STATUS_CHKCOND;
    const auto sense = input.Fixed(SENSE_LEN);
    std::copy(sense.begin(), sense.end(), srb.SenseArea);
  }
  if (inquiry) {
    std::vector<std::uint8_t> reply(36, 0);
    std::copy(srb.SRB_BufPointer, srb.SRB_BufPointer + std::min<DWORD>(srb.SRB_BufLen, 36), reply.begin());
    if (srb.SRB_Status != SS_COMP || reply[0] == 0x7F) {
      g_answers.targetDone[srb.SRB_Target] = true;
    } else {
      adapter->devices.push_back({srb.SRB_Target, srb.SRB_Lun, reply, std::nullopt});
    }
  }
}

DWORD Send(void* block) {
  auto* header = static_cast<SRB_Header*>(block);
  switch (header->SRB_Cmd) {
    case SC_HA_INQUIRY: AnswerAdapterInquiry(*static_cast<SRB_HAInquiry*>(block)); break;
    case SC_EXEC_SCSI_CMD: AnswerCommand(*static_cast<SRB_ExecSCSICmd*>(block)); break;
    default: FUZZ_CHECK(!"a request the scan never makes");
  }
  return header->SRB_Status;
}

bool Printable(std::uint8_t c) { return c >= 0x20 && c <= 0x7E; }

void CheckAdapter(const AdapterRecord* record, const ExpectedAdapter& expected) {
  FUZZ_CHECK(record->kind == kAdapterRecordKind);
  FUZZ_CHECK(record->adapterNumber == expected.number && record->adapterScsiId == expected.scsiId);
  FUZZ_CHECK(std::memcmp(record->adapterUnique, expected.unique.data(), 16) == 0);
  const auto name = std::find_if_not(expected.identifier.begin(), expected.identifier.end(), Printable);
  const auto length = static_cast<std::size_t>(name - expected.identifier.begin());
  FUZZ_CHECK(std::memcmp(record->identifier, expected.identifier.data(), length) == 0);
  FUZZ_CHECK(record->identifier[length] == '\0');
  FUZZ_CHECK(record->pathId == (name == expected.identifier.end() ? 0 : *name));
}

void CheckDevice(const DeviceRecord* record, const AdapterRecord* adapter, const ExpectedDevice& expected) {
  const auto& q = expected.inquiry;
  FUZZ_CHECK(record->kind == kDeviceRecordKind && record->adapter == adapter);
  FUZZ_CHECK(record->target == expected.target && record->lun == expected.lun);
  FUZZ_CHECK(record->deviceType == (q[0] & 0x1F));
  FUZZ_CHECK(record->inquiryByte1 == q[1] && record->versions == q[2] && record->capabilities == q[7]);
  FUZZ_CHECK(std::memcmp(record->vendor, &q[8], 8) == 0 && record->vendor[8] == '\0');
  FUZZ_CHECK(std::memcmp(record->product, &q[16], 16) == 0 && record->product[16] == '\0');
  FUZZ_CHECK(std::memcmp(record->revision, &q[32], 4) == 0 && record->revision[4] == '\0');
  const std::int32_t write = record->writeCacheState;
  const std::int32_t read = record->readCacheState;
  if (expected.cacheFlags) {
    FUZZ_CHECK(write == ((*expected.cacheFlags & 0x04) ? kWriteCacheEnabled : kWriteCacheDisabled));
    FUZZ_CHECK(read == ((*expected.cacheFlags & 0x01) ? kReadCacheDisabled : kReadCacheEnabled));
  } else {
    FUZZ_CHECK(write == kCacheNotRead && read == kCacheNotRead);
  }
  const std::int32_t removable = record->removableClass;
  FUZZ_CHECK(removable >= kRemovableNone && removable <= kRemovableHp);
  if (std::memcmp(&q[16], "ZIP", 3) == 0) FUZZ_CHECK(removable == kRemovableZip);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qvl::fuzz::InputReader input(data, size);
  g_answers = Answers{};
  g_answers.input = &input;
  g_answers.count = input.Byte();
  pfnGetASPI32SupportInfo = &SupportInfo;
  pfnSendASPI32Command = &Send;

  const int result = EnumerateDevices();
  FUZZ_CHECK(result == (g_answers.count == 0 ? 0 : 1));

  const AdapterRecord* record = adapterListHead;
  for (const ExpectedAdapter& expected : g_answers.adapters) {
    FUZZ_CHECK(record != nullptr);
    CheckAdapter(record, expected);
    const DeviceRecord* device = record->firstDevice;
    for (const ExpectedDevice& want : expected.devices) {
      FUZZ_CHECK(device != nullptr);
      CheckDevice(device, record, want);
      device = device->next;
    }
    FUZZ_CHECK(device == nullptr);
    record = record->next;
  }
  FUZZ_CHECK(record == nullptr);
  FreeAdapterList();
  return 0;
}
