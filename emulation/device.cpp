/*
 * Emulates one SCSI target on the emulated bus, with the caller always supplying the time. Execute
 * first settles any spin-up or spin-down whose time has passed, then applies injected faults (a
 * hang, a delay, queued failures, a one-time unit attention) before Dispatch checks the CDB length
 * and routes the command by opcode and device type to a handler. The handlers share the spin state
 * and the time it ends, whether a medium is present or was ejected, the prevent flag, the mode
 * page set, the start-stop count, the map of written blocks and the sense kept for the next
 * REQUEST SENSE. Data replies go through Good, which trims them, and refusals go through Check,
 * which also stores the sense as pending.
 */
#include "emulation/device.h"

#include <algorithm>

namespace qvl::emulation {
namespace {

std::uint32_t Be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 8) | bytes[at + 1];
}

// Reads big-endian: bytes 00 01 02 03 give 0x00010203.
std::uint32_t Be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (Be16(bytes, at) << 16) | Be16(bytes, at + 2);
}

// Writes `width` bytes big-endian and drops any higher bytes: 0x1234567 with width 3 writes 23 45
// 67.
void PutBe(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

// Little-endian, as the boot record's LBA fields need.
void PutLe32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Copies text into a blank-padded INQUIRY field, as devices report them.
void PutText(std::vector<std::uint8_t>& out, std::size_t at, std::size_t width, const std::string& text) {
  // Longer text is cut to the field width, and shorter text is padded with blanks.
  for (std::size_t i = 0; i < width; ++i) {
    out[at + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ';
  }
}

// These are the types whose media access depends on medium and spin; a changer is not among them.
bool HasMedium(std::uint8_t type) {
  return type == device_type::kDisk || type == device_type::kTape || type == device_type::kWorm ||
         type == device_type::kCdRom || type == device_type::kOptical;
}

}  // namespace

Device::Device(DeviceModel model) : model_(std::move(model)) {
  const PageContext context{model_.type, model_.blocks, model_.blockSize, model_.rmb};
  // The model's own page list, when it has one, replaces the default set for its type.
  pages_ = model_.pages.empty() ? ModePageSet(context, model_.savedPagesSupported)
                                : ModePageSet(context, model_.savedPagesSupported, model_.pages);
  for (const auto& override : model_.pageOverrides) {
    // Saved values are what the unit loads at power-on, so they become the
    // current ones too unless the file also names current bytes.
    if (!override.saved.empty()) {
      // The call comes before `&& valid_`, so every override is still applied after one has
      // failed, and any failure leaves valid_ false.
      valid_ = pages_.OverrideSaved(override.page, override.saved) && valid_;
      valid_ = pages_.OverrideCurrent(override.page, override.saved) && valid_;
    }
    // Current bytes are applied after the saved ones, so they win over the saved bytes copied into
    // the current values.
    if (!override.current.empty()) valid_ = pages_.OverrideCurrent(override.page, override.current) && valid_;
    // Overriding a page the set does not have marks the model invalid.
    if (!pages_.Has(override.page)) valid_ = false;
  }
  mediumPresent_ = model_.mediumPresent;
  spin_ = model_.stopped ? Spin::Stopped : Spin::Running;
  // The count starts from the model's accumulated cycles and grows with each start from rest or
  // from spinning down.
  startStopCycles_ = model_.startStopCycles.accumulated;

  for (const auto& failure : model_.faults.failNext) {
    faults_.FailNext(failure.opcode, failure.count, failure.status, failure.sense, failure.hostStatus);
  }
  for (auto opcode : model_.faults.neverComplete) faults_.NeverComplete(opcode);
  for (const auto& delay : model_.faults.delays) faults_.Delay(delay.opcode, delay.ms);
  if (model_.faults.unitAttention) faults_.UnitAttentionOnce();
}

// Media access is refused from the moment a stop is accepted, so a disk
// that is still spinning down counts as stopped whatever the time.
bool Device::Stopped(std::int64_t /*nowMs*/) const {
  // A stop counts as soon as it is accepted, so the time is not used here.
  return spin_ == Spin::Stopped || spin_ == Spin::SpinningDown;
}

// A spin-up counts only until its end time; after that, Settle makes the device Running.
bool Device::SpinningUp(std::int64_t nowMs) const { return spin_ == Spin::SpinningUp && nowMs < spinDoneMs_; }

// Called at the start of Execute and after each spin change, so handlers see the current state.
void Device::Settle(std::int64_t nowMs) {
  if (spin_ == Spin::SpinningUp && nowMs >= spinDoneMs_) spin_ = Spin::Running;
  if (spin_ == Spin::SpinningDown && nowMs >= spinDoneMs_) spin_ = Spin::Stopped;
}

// Tape is excluded here but included in HasMedium, which sends START STOP UNIT to LoadUnload for
// tapes.
bool Device::IsBlockDevice() const {
  const auto type = model_.type;
  return type == device_type::kDisk || type == device_type::kWorm || type == device_type::kCdRom ||
         type == device_type::kOptical;
}

// The sense is kept as pending, so a REQUEST SENSE that follows returns it.
CommandResult Device::Check(SenseCode code) {
  CommandResult result;
  result.status = kStatusCheckCondition;
  result.sense = FixedSense(code);
  pendingSense_ = result.sense;
  return result;
}

// Keeps the shortest of the three lengths: 36 INQUIRY bytes with an allocation of 96 and a
// transfer length of 24 return 24 bytes.
CommandResult Device::Good(std::vector<std::uint8_t> data, std::uint32_t allocation, std::uint32_t transferLength) {
  CommandResult result;
  const std::size_t keep = std::min<std::size_t>({data.size(), allocation, transferLength});
  data.resize(keep);
  result.data = std::move(data);
  return result;
}

CommandResult Device::Execute(const CommandRequest& request) {
  // An empty CDB is refused before its opcode is read.
  if (request.cdb.empty()) return Check(sense::kInvalidOpcode);
  const std::uint8_t opcode = request.cdb[0];
  Settle(request.nowMs);

  // A hang takes precedence over all else and stores no sense.
  if (faults_.IsNever(opcode)) {
    CommandResult hung;
    hung.timing = Timing::Never;
    return hung;
  }
  const std::int64_t extraDelay = faults_.DelayFor(opcode);
  // The injected delay applies to any result except a hang, and the longer of the two delays wins:
  // a 3000 ms spin-up with a 500 ms injected delay still takes 3000 ms.
  auto finish = [extraDelay](CommandResult result) {
    if (extraDelay > 0 && result.timing != Timing::Never) {
      result.timing = Timing::Delayed;
      result.delayMs = std::max(result.delayMs, extraDelay);
    }
    return result;
  };

  // A queued failure is consumed; only an injected CHECK CONDITION replaces the pending sense.
  if (auto injected = faults_.TakeFailure(opcode)) {
    if (injected->status == kStatusCheckCondition) pendingSense_ = injected->sense;
    return finish(std::move(*injected));
  }
  // Sense is kept for the command that follows a CHECK CONDITION only.
  if (opcode != op::kRequestSense) pendingSense_.clear();
  // The unit attention is reported once, to the first command that takes it.
  if (faults_.TakeUnitAttention(opcode)) return finish(Check(sense::kPowerOnReset));
  return finish(Dispatch(request));
}

CommandResult Device::Dispatch(const CommandRequest& request) {
  const auto cdb = request.cdb;
  const std::uint8_t opcode = cdb[0];
  const bool hasMedium = HasMedium(model_.type);
  const bool removableCapable = hasMedium || model_.type == device_type::kChanger;
  // Group 0 commands are 6 bytes, group 1 commands 10.
  const std::size_t needed = opcode >= 0x20 && opcode < 0x60 ? 10 : 6;
  if (cdb.size() < needed) return Check(sense::kInvalidFieldInCdb);

  switch (opcode) {
    case op::kTestUnitReady: return TestUnitReady(request);
    case op::kRequestSense: return RequestSense(request);
    case op::kInquiry: return Inquiry(request);
    case op::kModeSense6: return ModeSense6(request);
    case op::kModeSelect6: return ModeSelect6(request);
    case op::kLogSense:
      // Only disks answer LOG SENSE; other types fall through to the invalid-opcode refusal.
      if (model_.type == device_type::kDisk) return LogSense(request);
      break;
    case op::kStartStopUnit:
      if (IsBlockDevice()) return StartStopUnit(request);
      if (model_.type == device_type::kTape) return LoadUnload(request);
      break;
    case op::kPreventAllowMediumRemoval:
      if (removableCapable) return PreventAllow(request);
      break;
    case op::kReadCapacity10:
      if (IsBlockDevice()) return ReadCapacity10(request);
      break;
    case op::kServiceActionIn16:
      if (cdb.size() < 16) return Check(sense::kInvalidFieldInCdb);
      // The service action is the low five bits of byte 1, and only 10h (READ CAPACITY(16)) is
      // answered.
      if (IsBlockDevice() && (cdb[1] & 0x1F) == 0x10) return ReadCapacity16(request);
      break;
    case op::kRead6:
    case op::kWrite6:
      if (IsBlockDevice()) {
        // The LBA is 21 bits: CDB 08 01 02 03 04 reads 4 blocks from LBA 0x10203.
        const std::uint64_t lba = ((cdb[1] & 0x1Fu) << 16) | Be16(cdb, 2);
        const std::uint32_t count = cdb[4] == 0 ? 256 : cdb[4];  // 0 means 256 blocks
        return ReadWrite(request, opcode == op::kWrite6, lba, count);
      }
      break;
    case op::kRead10:
    case op::kWrite10:
      // The LBA is in bytes 2-5 and the count in bytes 7-8; unlike READ(6), a count of 0 transfers
      // nothing.
      if (IsBlockDevice()) return ReadWrite(request, opcode == op::kWrite10, Be32(cdb, 2), Be16(cdb, 7));
      break;
    default: break;
  }
  // A known opcode sent to a type that does not take it is refused as an invalid opcode as well.
  return Check(sense::kInvalidOpcode);
}

// The checks run in order: no medium, then becoming ready, then stopped. The refusal is filled in
// only when false is returned, and Check has already made its sense pending.
bool Device::MediaAccessAllowed(CommandResult& refusal, std::int64_t nowMs) {
  if (!HasMedium(model_.type)) return true;
  if (!mediumPresent_) {
    refusal = Check(sense::kMediumNotPresent);
    return false;
  }
  if (SpinningUp(nowMs)) {
    refusal = Check(sense::kNotReadyBecomingReady);
    return false;
  }
  if (Stopped(nowMs)) {
    refusal = Check(sense::kNotReadyInitializingRequired);
    return false;
  }
  return true;
}

std::vector<std::uint8_t> Device::InquiryData() const {
  // Raw INQUIRY bytes from the model are returned exactly as given.
  if (!model_.inquiryRaw.empty()) return model_.inquiryRaw;
  std::vector<std::uint8_t> data(36, 0);
  data[0] = model_.type & 0x1F;  // qualifier 0: the unit is connected
  data[1] = model_.rmb ? 0x80 : 0x00;
  data[2] = model_.versions;
  data[3] = model_.responseFormat & 0x0F;
  // Counts the bytes after byte 4: 36 - 5 = 31.
  data[4] = static_cast<std::uint8_t>(data.size() - 5);  // additional length
  data[7] = model_.capabilities;
  PutText(data, 8, 8, model_.vendor);
  PutText(data, 16, 16, model_.product);
  PutText(data, 32, 4, model_.revision);
  return data;
}

CommandResult Device::Inquiry(const CommandRequest& request) {
  const auto cdb = request.cdb;
  // EVPD goes to the vital product data pages only when the model has a serial number; otherwise
  // EVPD is refused below.
  if ((cdb[1] & 0x03) == 0x01 && !model_.serialNumber.empty()) return VitalProductData(request);
  // CmdDt, a page code without EVPD, or EVPD on a unit without pages: refused.
  if ((cdb[1] & 0x03) != 0 || cdb[2] != 0) return Check(sense::kInvalidFieldInCdb);
  // The allocation length is in CDB bytes 3-4.
  return Good(InquiryData(), Be16(cdb, 3), request.transferLength);
}

CommandResult Device::TestUnitReady(const CommandRequest& request) {
  CommandResult refusal;
  if (!MediaAccessAllowed(refusal, request.nowMs)) return refusal;
  return CommandResult{};
}

// Pending sense is handed out once. It is cleared after the move because a moved-from vector need
// not be empty.
CommandResult Device::RequestSense(const CommandRequest& request) {
  std::vector<std::uint8_t> data;
  if (!pendingSense_.empty()) {
    data = std::move(pendingSense_);
    pendingSense_.clear();
  } else {
    // Nothing pending: report the unit's present condition, as devices do.
    CommandResult refusal;
    // With nothing pending, a device able to take media access reports NO SENSE; otherwise the
    // sense of its present refusal.
    data = MediaAccessAllowed(refusal, request.nowMs) ? FixedSense(sense::kNoSense) : refusal.sense;
    pendingSense_.clear();
  }
  // The allocation length is the single byte 4.
  return Good(std::move(data), request.cdb[4], request.transferLength);
}

CommandResult Device::StartStopUnit(const CommandRequest& request) {
  const auto cdb = request.cdb;
  // The upper nibble of byte 4 is a power condition, and any nonzero value is refused.
  if ((cdb[4] & 0xF0) != 0) return Check(sense::kInvalidFieldInCdb);  // no power conditions
  const bool immediate = (cdb[1] & 0x01) != 0;
  const bool start = (cdb[4] & 0x01) != 0;
  // LoEj only means something for removable media.
  const bool loadEject = (cdb[4] & 0x02) != 0 && model_.rmb;
  return ChangeSpin(start, loadEject, immediate, request.nowMs);
}

CommandResult Device::LoadUnload(const CommandRequest& request) {
  const auto cdb = request.cdb;
  const bool immediate = (cdb[1] & 0x01) != 0;
  // On a tape, the load bit picks the direction, and ejection always comes with it.
  const bool load = (cdb[4] & 0x01) != 0;
  // A tape drive's unload ejects the cartridge; a load threads it again.
  return ChangeSpin(load, true, immediate, request.nowMs);
}

// A start with LoEj threads back a medium that was ejected. A start from rest adds a cycle and
// takes spinUpMs; during a spin-down it waits for the rest time first: rest due at 5000 with
// spinUpMs 3000 at time 4000 gives ready at 8000 and a delay of 4000. A stop from running or
// spinning up starts the spin-down from now, and a stop with LoEj is refused while removal is
// prevented.
CommandResult Device::ChangeSpin(bool start, bool loadEject, bool immediate, std::int64_t nowMs) {
  std::int64_t delay = 0;
  if (start) {
    if (loadEject && !mediumPresent_ && mediumEjected_) {
      mediumPresent_ = true;
      mediumEjected_ = false;
    }
    if (!mediumPresent_) return Check(sense::kMediumNotPresent);
    switch (spin_) {
      case Spin::Running: break;
      case Spin::SpinningUp: delay = spinDoneMs_ - nowMs; break;
      case Spin::Stopped:
        spinDoneMs_ = nowMs + model_.spinUpMs;
        delay = model_.spinUpMs;
        spin_ = Spin::SpinningUp;
        ++startStopCycles_;
        break;
      case Spin::SpinningDown:
        // The spindle has to come to rest before it can come up again.
        spinDoneMs_ += model_.spinUpMs;
        delay = spinDoneMs_ - nowMs;
        spin_ = Spin::SpinningUp;
        ++startStopCycles_;
        break;
    }
  } else {
    if (loadEject && prevented_) return Check(sense::kMediumRemovalPrevented);
    switch (spin_) {
      case Spin::Stopped: break;
      case Spin::SpinningDown: delay = spinDoneMs_ - nowMs; break;
      case Spin::Running:
      case Spin::SpinningUp:
        spinDoneMs_ = nowMs + model_.spinDownMs;
        delay = model_.spinDownMs;
        spin_ = Spin::SpinningDown;
        break;
    }
    // The medium leaves only after the spin-down has been set, and it is marked ejected so a later
    // start with LoEj can bring it back.
    if (loadEject && mediumPresent_) {
      mediumPresent_ = false;
      mediumEjected_ = true;
    }
  }
  // With spin times of zero the end time equals now, so this settles the change at once.
  Settle(nowMs);
  CommandResult result;
  // With the immediate bit set, the command returns at once while the spin continues.
  if (!immediate && delay > 0) {
    result.timing = Timing::Delayed;
    result.delayMs = delay;
  }
  return result;
}

CommandResult Device::PreventAllow(const CommandRequest& request) {
  // Only the prevent bit counts; a fixed medium accepts the command and ignores it.
  if (model_.rmb) prevented_ = (request.cdb[4] & 0x01) != 0;
  return CommandResult{};
}

bool Device::HasBlockDescriptor() const { return HasMedium(model_.type); }

CommandResult Device::LogSense(const CommandRequest& request) {
  const auto cdb = request.cdb;
  // Parameter values are kept only as the device counts them: no saving
  // (SP) and no "changed since last read" list (PPC).
  if (cdb[1] & 0x03) return Check(sense::kInvalidFieldInCdb);
  const std::uint8_t page = cdb[2] & 0x3F;
  // The parameter pointer is in bytes 5-6 and the allocation length in bytes 7-8.
  const std::uint16_t pointer = static_cast<std::uint16_t>(Be16(cdb, 5));
  const std::uint32_t allocation = Be16(cdb, 7);
  const bool startStop = model_.startStopCycles.present;
  if (page == kLogSupportedPages) return Good(SupportedLogPages(startStop), allocation, request.transferLength);
  // The start-stop page exists only when the model has it, and it is built from the running cycle
  // count.
  if (page == kLogStartStopCycles && startStop) {
    return Good(StartStopCyclePage(model_.startStopCycles, startStopCycles_, pointer), allocation,
                request.transferLength);
  }
  return Check(sense::kInvalidFieldInCdb);
}

CommandResult Device::ModeSense6(const CommandRequest& request) {
  const auto cdb = request.cdb;
  const bool disableBlockDescriptors = (cdb[1] & 0x08) != 0;
  // Page control is the top two bits of byte 2.
  const auto control = static_cast<PageControl>(cdb[2] >> 6);
  const std::uint8_t pageCode = cdb[2] & 0x3F;
  if (cdb[3] != 0) return Check(sense::kInvalidFieldInCdb);  // no subpages
  if (control == PageControl::Saved && !pages_.SavedSupported()) return Check(sense::kSavingParametersNotSupported);

  std::vector<std::uint8_t> codes;
  if (pageCode == 0x3F) {
    codes = pages_.Codes();
  } else if (pages_.Has(pageCode)) {
    codes.push_back(pageCode);
  } else {
    return Check(sense::kInvalidFieldInCdb);
  }

  std::vector<std::uint8_t> data(4, 0);
  // Byte 1 is the medium type on a CD-ROM; byte 2 is device-specific.
  if (model_.type == device_type::kCdRom) data[1] = mediumPresent_ ? 0x01 : 0x70;  // 120 mm data disc / no disc
  if (model_.type == device_type::kTape) data[2] = 0x10;  // buffered mode 1
  if (model_.type == device_type::kCdRom) data[2] = 0x80;  // write protected
  // The 8-byte descriptor is all zeros for changeable values. Otherwise it gives 24-bit block
  // count and length, with the count clamped to 0xFFFFFF and zero when no medium is present.
  if (!disableBlockDescriptors && HasBlockDescriptor()) {
    data[3] = 8;
    std::vector<std::uint8_t> descriptor(8, 0);
    if (control != PageControl::Changeable) {
      if (model_.type == device_type::kTape) descriptor[0] = 0x13;  // density code of the cartridge format
      const std::uint64_t blocks = mediumPresent_ ? std::min<std::uint64_t>(model_.blocks, 0xFFFFFF) : 0;
      PutBe(descriptor, 1, blocks, 3);
      PutBe(descriptor, 5, model_.blockSize, 3);
    }
    data.insert(data.end(), descriptor.begin(), descriptor.end());
  }
  for (auto code : codes) {
    auto page = pages_.Sense(code, control);
    // Pages stop at the first one that would take the reply past 256 bytes, and any pages after it
    // are dropped too.
    if (data.size() + page.size() > 256) break;  // the mode data length is one byte
    data.insert(data.end(), page.begin(), page.end());
  }
  // Raw subpages from the model are sent only for the all-pages request. One shorter than 4 bytes
  // ends the list, and for changeable values everything after each 4-byte header is zeroed.
  if (pageCode == 0x3F) {
    for (const auto& subpage : model_.subpages) {
      if (subpage.size() < 4 || data.size() + subpage.size() > 256) break;
      const std::size_t at = data.size();
      data.insert(data.end(), subpage.begin(), subpage.end());
      if (control == PageControl::Changeable) std::fill(data.begin() + static_cast<std::ptrdiff_t>(at) + 4, data.end(), 0);
    }
  }
  // The mode data length does not count its own byte.
  data[0] = static_cast<std::uint8_t>(data.size() - 1);
  return Good(std::move(data), cdb[4], request.transferLength);
}

// Checks run in order: saving support, an empty list as a no-op, too few bytes sent (reported as a
// host status, not sense), the list header, the block descriptor, the page format bit, then the
// pages.
CommandResult Device::ModeSelect6(const CommandRequest& request) {
  const auto cdb = request.cdb;
  const bool pageFormat = (cdb[1] & 0x10) != 0;
  const bool save = (cdb[1] & 0x01) != 0;
  const std::size_t length = cdb[4];
  if (save && !pages_.SavedSupported()) return Check(sense::kInvalidFieldInCdb);
  if (length == 0) return CommandResult{};
  if (request.dataOut.size() < length) {
    CommandResult underrun;
    underrun.hostStatus = kHostDataOverrunUnderrun;
    return underrun;
  }
  const auto list = request.dataOut.first(length);
  if (length < 4) return Check(sense::kParameterListLengthError);
  const std::size_t descriptorLength = list[3];
  if (4 + descriptorLength > length) return Check(sense::kParameterListLengthError);
  if (descriptorLength != 0) {
    if (descriptorLength != 8 || !HasBlockDescriptor()) return Check(sense::kInvalidFieldInParameterList);
    // The block length cannot be changed; 0 keeps the present one.
    const std::uint32_t blockLength = (std::uint32_t{list[9]} << 16) | Be16(list, 10);
    if (blockLength != 0 && blockLength != model_.blockSize) return Check(sense::kInvalidFieldInParameterList);
  }
  const auto pages = list.subspan(4 + descriptorLength);
  // Only the page format is understood.
  if (!pages.empty() && !pageFormat) return Check(sense::kInvalidFieldInCdb);
  // The page set checks and applies the pages itself, and names the sense when it refuses them.
  if (auto fault = pages_.Select(pages, save)) return Check(*fault);
  return CommandResult{};
}

CommandResult Device::ReadCapacity10(const CommandRequest& request) {
  CommandResult refusal;
  if (!MediaAccessAllowed(refusal, request.nowMs)) return refusal;
  std::vector<std::uint8_t> data(8, 0);
  // READ CAPACITY(10) reports the last LBA, 0 for an empty model. It clamps at 0xFFFFFFFF, the
  // value that sends initiators to READ CAPACITY(16).
  const std::uint64_t last = model_.blocks == 0 ? 0 : model_.blocks - 1;
  PutBe(data, 0, std::min<std::uint64_t>(last, 0xFFFFFFFF), 4);
  PutBe(data, 4, model_.blockSize, 4);
  // This command has no allocation length, so the reply is always at most 8 bytes.
  return Good(std::move(data), 8, request.transferLength);
}

CommandResult Device::ReadCapacity16(const CommandRequest& request) {
  CommandResult refusal;
  if (!MediaAccessAllowed(refusal, request.nowMs)) return refusal;
  std::vector<std::uint8_t> data(32, 0);
  PutBe(data, 0, model_.blocks == 0 ? 0 : model_.blocks - 1, 8);
  PutBe(data, 8, model_.blockSize, 4);
  // The allocation length is in bytes 10-13.
  return Good(std::move(data), Be32(request.cdb, 10), request.transferLength);
}

// Pages 00h (the list), 80h (unit serial number) and 83h (device
// identification, designators of the logical unit); any other is refused.
// Built byte by byte: GCC 12 misreads inserts into a short vector as writes
// past it.
CommandResult Device::VitalProductData(const CommandRequest& request) {
  const std::uint8_t page = request.cdb[2];
  std::vector<std::uint8_t> data;
  data.reserve(256);
  auto append = [&data](std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) data.push_back(b);
  };
  auto designator = [&](std::uint8_t codeSet, std::uint8_t type, std::span<const std::uint8_t> bytes) {
    const std::uint8_t header[4] = {codeSet, type, 0, static_cast<std::uint8_t>(bytes.size())};
    append(header);
    append(bytes);
  };
  auto be64 = [](std::uint64_t value) {
    std::vector<std::uint8_t> bytes(8);
    PutBe(bytes, 0, value, 8);
    return bytes;
  };
  // The page length in bytes 2-3 is filled in once the page is built.
  const std::uint8_t header[4] = {static_cast<std::uint8_t>(model_.type & 0x1F), page, 0, 0};
  append(header);
  switch (page) {
    case 0x00: {
      const std::uint8_t pages[3] = {0x00, 0x80, 0x83};
      append(pages);
      break;
    }
    case 0x80:
      for (const char c : model_.serialNumber) data.push_back(static_cast<std::uint8_t>(c));
      break;
    case 0x83:
      // Only designators the model sets are listed: a zero NAA or EUI-64, or an empty name, is
      // left out.
      if (model_.naa != 0) designator(0x01, 0x03, be64(model_.naa));
      if (model_.eui64 != 0) designator(0x01, 0x02, be64(model_.eui64));
      if (!model_.scsiName.empty()) {
        // UTF-8, NUL-terminated and padded to a multiple of four.
        std::vector<std::uint8_t> name(model_.scsiName.begin(), model_.scsiName.end());
        name.push_back(0);
        while (name.size() % 4 != 0) name.push_back(0);
        designator(0x03, 0x08, name);
      }
      break;
    default: return Check(sense::kInvalidFieldInCdb);
  }
  // The page length counts everything after the 4-byte header.
  PutBe(data, 2, data.size() - 4, 2);
  return Good(std::move(data), Be16(request.cdb, 3), request.transferLength);
}

CommandResult Device::ReadWrite(const CommandRequest& request, bool write, std::uint64_t lba, std::uint32_t count) {
  CommandResult refusal;
  if (!MediaAccessAllowed(refusal, request.nowMs)) return refusal;
  if (write && model_.type == device_type::kCdRom) return Check(sense::kWriteProtected);
  // Subtracting instead of adding keeps lba + count from overflowing. With 100 blocks, LBA 98 with
  // count 2 passes and count 3 is refused; an LBA equal to the block count passes only with count
  // 0.
  if (lba > model_.blocks || count > model_.blocks - lba) return Check(sense::kLbaOutOfRange);
  if (count == 0) return CommandResult{};
  const std::size_t blockSize = model_.blockSize;
  const std::size_t total = std::size_t{count} * blockSize;
  if (write) {
    // A short write stores no block at all and fails with a host status.
    if (request.dataOut.size() < total) {
      CommandResult underrun;
      underrun.hostStatus = kHostDataOverrunUnderrun;
      return underrun;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto block = request.dataOut.subspan(i * blockSize, blockSize);
      // Written blocks are kept by LBA; blocks never written read back as zeros or, at LBA 0, as
      // the boot record.
      blocksStore_[lba + i].assign(block.begin(), block.end());
    }
    return CommandResult{};
  }
  // Build no more than the initiator's buffer can take.
  const std::size_t wanted = std::min<std::size_t>(total, request.transferLength);
  std::vector<std::uint8_t> data;
  data.reserve(wanted);
  // Whole blocks are appended until enough bytes are gathered, then trimmed: 512-byte blocks with
  // a 700-byte buffer read two blocks and return 700 bytes.
  for (std::uint64_t block = lba; data.size() < wanted; ++block) {
    const auto bytes = ReadBlock(block);
    data.insert(data.end(), bytes.begin(), bytes.end());
  }
  data.resize(wanted);
  CommandResult result;
  result.data = std::move(data);
  return result;
}

std::vector<std::uint8_t> Device::ReadBlock(std::uint64_t lba) const {
  auto it = blocksStore_.find(lba);
  if (it != blocksStore_.end()) return it->second;
  // A written LBA 0 takes precedence over the generated boot record.
  if (lba == 0 && !model_.partitions.empty()) return BootBlock();
  return std::vector<std::uint8_t>(model_.blockSize, 0);
}

// A master boot record holding the model's partitions, so that whatever
// reads the disk's layout finds the partitions the machine file names.
std::vector<std::uint8_t> Device::BootBlock() const {
  std::vector<std::uint8_t> block(model_.blockSize, 0);
  // A block shorter than 512 bytes cannot hold a boot record and is returned as zeros.
  if (block.size() < 512) return block;
  // Bytes 440-443 form the MBR disk signature; here it depends on the target and LUN.
  block[440] = 'Q';
  block[441] = 'V';
  block[442] = model_.target;
  block[443] = model_.lun;
  // At most four partition entries fit, and any further ones are ignored.
  for (std::size_t i = 0; i < model_.partitions.size() && i < 4; ++i) {
    const auto& partition = model_.partitions[i];
    const std::size_t entry = 446 + 16 * i;
    block[entry] = i == 0 ? 0x80 : 0x00;  // the first one is active
    // Addresses beyond what CHS can hold, so readers use the LBA fields.
    block[entry + 1] = 0xFE;
    block[entry + 2] = 0xFF;
    block[entry + 3] = 0xFF;
    block[entry + 4] = partition.type;
    block[entry + 5] = 0xFE;
    block[entry + 6] = 0xFF;
    block[entry + 7] = 0xFF;
    // Start and length are 32-bit little-endian fields, and the cast keeps only their low 32 bits.
    PutLe32(block, entry + 8, static_cast<std::uint32_t>(partition.startLba));
    PutLe32(block, entry + 12, static_cast<std::uint32_t>(partition.blockCount));
  }
  // Bytes 55h AAh at offset 510 mark the block as a boot record.
  block[510] = 0x55;
  block[511] = 0xAA;
  return block;
}

}  // namespace qvl::emulation
