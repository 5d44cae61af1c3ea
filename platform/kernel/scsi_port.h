// What a SCSI port driver takes from the drivers above it: the request
// block, its function, status and flag codes, and the port's control codes.
#pragma once

#include "platform/kernel/io.h"

// Control codes of SCSI port and class devices.
constexpr ULONG IOCTL_SCSI_BASE = FILE_DEVICE_CONTROLLER;
constexpr ULONG IOCTL_SCSI_GET_ADDRESS =
    CTL_CODE(IOCTL_SCSI_BASE, 0x0406, METHOD_BUFFERED, FILE_ANY_ACCESS);  // 41018h
static_assert(IOCTL_SCSI_GET_ADDRESS == 0x41018);

// The request block. Every field the port does not own sits where a driver
// above can fill it; the port keeps its own bookkeeping elsewhere, so the
// block is exactly 64 bytes on this platform too.
struct SCSI_REQUEST_BLOCK {
  USHORT Length;               // sizeof(SCSI_REQUEST_BLOCK)
  UCHAR Function;              // SRB_FUNCTION_*
  UCHAR SrbStatus;             // SRB_STATUS_*, set by the port
  UCHAR ScsiStatus;            // the target's status byte
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  UCHAR QueueTag;
  UCHAR QueueAction;
  UCHAR CdbLength;
  UCHAR SenseInfoBufferLength;
  ULONG SrbFlags;              // SRB_FLAGS_*
  ULONG DataTransferLength;    // bytes; the port sets the count moved
  ULONG TimeOutValue;          // seconds
  PVOID DataBuffer;
  PVOID SenseInfoBuffer;
  PIRP OriginalRequest;        // the request that carries the block
  UCHAR Cdb[16];
};
using PSCSI_REQUEST_BLOCK = SCSI_REQUEST_BLOCK*;
static_assert(sizeof(SCSI_REQUEST_BLOCK) == 64);
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbFlags) == 12);
static_assert(offsetof(SCSI_REQUEST_BLOCK, DataBuffer) == 24);
static_assert(offsetof(SCSI_REQUEST_BLOCK, Cdb) == 48);
constexpr USHORT SCSI_REQUEST_BLOCK_SIZE = sizeof(SCSI_REQUEST_BLOCK);

// Function.
constexpr UCHAR SRB_FUNCTION_EXECUTE_SCSI = 0x00;
constexpr UCHAR SRB_FUNCTION_CLAIM_DEVICE = 0x01;
constexpr UCHAR SRB_FUNCTION_IO_CONTROL = 0x02;
constexpr UCHAR SRB_FUNCTION_RELEASE_QUEUE = 0x04;
constexpr UCHAR SRB_FUNCTION_ATTACH_DEVICE = 0x05;
constexpr UCHAR SRB_FUNCTION_RELEASE_DEVICE = 0x06;
constexpr UCHAR SRB_FUNCTION_SHUTDOWN = 0x07;
constexpr UCHAR SRB_FUNCTION_FLUSH = 0x08;
constexpr UCHAR SRB_FUNCTION_ABORT_COMMAND = 0x10;
constexpr UCHAR SRB_FUNCTION_RESET_BUS = 0x12;
constexpr UCHAR SRB_FUNCTION_RESET_DEVICE = 0x13;
constexpr UCHAR SRB_FUNCTION_FLUSH_QUEUE = 0x15;

// SrbStatus: the low six bits are the outcome, the two high bits flags.
constexpr UCHAR SRB_STATUS_PENDING = 0x00;
constexpr UCHAR SRB_STATUS_SUCCESS = 0x01;
constexpr UCHAR SRB_STATUS_ABORTED = 0x02;
constexpr UCHAR SRB_STATUS_ABORT_FAILED = 0x03;
constexpr UCHAR SRB_STATUS_ERROR = 0x04;
constexpr UCHAR SRB_STATUS_BUSY = 0x05;
constexpr UCHAR SRB_STATUS_INVALID_REQUEST = 0x06;
constexpr UCHAR SRB_STATUS_INVALID_PATH_ID = 0x07;
constexpr UCHAR SRB_STATUS_NO_DEVICE = 0x08;
constexpr UCHAR SRB_STATUS_TIMEOUT = 0x09;
constexpr UCHAR SRB_STATUS_SELECTION_TIMEOUT = 0x0A;
constexpr UCHAR SRB_STATUS_COMMAND_TIMEOUT = 0x0B;
constexpr UCHAR SRB_STATUS_BUS_RESET = 0x0E;
constexpr UCHAR SRB_STATUS_DATA_OVERRUN = 0x12;
constexpr UCHAR SRB_STATUS_INVALID_LUN = 0x20;
constexpr UCHAR SRB_STATUS_INVALID_TARGET_ID = 0x21;
constexpr UCHAR SRB_STATUS_QUEUE_FROZEN = 0x40;
constexpr UCHAR SRB_STATUS_AUTOSENSE_VALID = 0x80;
constexpr UCHAR SRB_STATUS(UCHAR status) {
  return static_cast<UCHAR>(status & ~(SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN));
}

// SrbFlags.
constexpr ULONG SRB_FLAGS_QUEUE_ACTION_ENABLE = 0x00000002;
constexpr ULONG SRB_FLAGS_DISABLE_DISCONNECT = 0x00000004;
constexpr ULONG SRB_FLAGS_DISABLE_SYNCH_TRANSFER = 0x00000008;
constexpr ULONG SRB_FLAGS_BYPASS_FROZEN_QUEUE = 0x00000010;
constexpr ULONG SRB_FLAGS_DISABLE_AUTOSENSE = 0x00000020;
constexpr ULONG SRB_FLAGS_DATA_IN = 0x00000040;
constexpr ULONG SRB_FLAGS_DATA_OUT = 0x00000080;
constexpr ULONG SRB_FLAGS_NO_DATA_TRANSFER = 0x00000000;
constexpr ULONG SRB_FLAGS_UNSPECIFIED_DIRECTION = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;

// The target's status byte (ScsiStatus).
constexpr UCHAR SCSISTAT_GOOD = 0x00;
constexpr UCHAR SCSISTAT_CHECK_CONDITION = 0x02;
constexpr UCHAR SCSISTAT_BUSY = 0x08;
constexpr UCHAR SCSISTAT_RESERVATION_CONFLICT = 0x18;
