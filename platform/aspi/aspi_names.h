// An entry point of libwnaspi32.so beyond ASPI's two: the names Linux gives a
// device at an ASPI address (its H:C:T:L and its /dev nodes), from what the
// transport learnt when it started. It sends no command, so a program may
// name devices without waking any of them.
#pragma once

#include "platform/win32/windows_types.h"

struct QvlAspiDeviceNames {
  DWORD host, channel, target, lun;  // the kernel's address of the device
  int peripheralType;                // -1 when the transport does not know it
  char generic[64];                  // "/dev/sg3", or empty
  char device[64];                   // "/dev/sdb", "/dev/sr0", "/dev/st0", or empty
};

extern "C" {
// 1 and `names` filled when the transport knows a device at the address.
int QvlAspiDescribeDevice(BYTE ha, BYTE target, BYTE lun, QvlAspiDeviceNames* names);
}

using QvlAspiDescribeDeviceFn = int (*)(BYTE, BYTE, BYTE, QvlAspiDeviceNames*);
