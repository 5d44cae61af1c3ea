// The command sequences the device pages run, kept apart from the pages so
// that the command line runs the very same ones: readiness before reading a
// device, the readings of the caching page and of all mode pages, and the
// lock, unlock and eject of a removable medium.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tool/scsi/ScsiCommands.h"
#include "tool/model/device_records.h"

// TEST UNIT READY attempts after a START UNIT, and before a lock, unlock or
// eject; back to back, without pause.
constexpr int kReadyAttempts = 5;

// The buffer every caching page reading goes into.
constexpr std::size_t kCachingReplySize = 36;

// NOT READY with this additional sense code; sense byte 2 is compared as a
// whole byte, so filemark, end-of-medium or length bits beside the key make
// it no match.
bool IsNotReady(const CommandStatus& status, std::uint8_t asc);

// Makes sure the unit can answer before its mode pages are read: TEST UNIT
// READY; on NOT READY 04h START UNIT (whose result does not matter) and up to
// kReadyAttempts more TEST UNIT READY; NOT READY 3Ah (no medium) goes on
// without starting. False when the unit is not ready for any other reason
// or stays not ready after the start.
bool PrepareUnit(const DeviceRecord* device, CommandStatus* status);

// One reading of the caching page (08h) with `pageControl`: six bytes for the
// header, the code and the length, then as many as the length byte says,
// never more than the reply holds. True when both requests succeeded and the
// second delivered reply byte 6, the flags (RCD bit 0, WCE bit 2).
bool ReadCachingPage(const DeviceRecord* device, std::uint8_t pageControl,
                     std::uint8_t (&reply)[kCachingReplySize], CommandStatus* status);

// All mode pages (3Fh) with `pageControl`: the 4-byte header first, then the
// mode data length plus one byte (at most 255, what one allocation byte
// holds). On success `data` holds what was asked for, zero where the device
// sent less; on failure it is left empty.
bool ReadAllModePages(const DeviceRecord* device, std::uint8_t pageControl, std::vector<std::uint8_t>& data,
                      CommandStatus* status);

// PREVENT (lock) or ALLOW (unlock) MEDIUM REMOVAL once a TEST UNIT READY of
// at most kReadyAttempts succeeds. False when the unit never became ready
// and nothing else was sent; the removal command's own result is not looked
// at.
bool LockMedium(const DeviceRecord* device, bool prevent);

// ALLOW MEDIUM REMOVAL then the eject form of START STOP UNIT, once a TEST
// UNIT READY of at most kReadyAttempts succeeds or finds no medium (NOT
// READY 3Ah): a drive with an empty tray still opens it. False when neither
// happened and nothing else was sent.
bool EjectMedium(const DeviceRecord* device);
