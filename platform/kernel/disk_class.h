// What the disk class driver keeps at the start of the extension of each of
// its devices ("\Device\Harddisk%d\Partition%d"). A driver attached directly
// above a class device may read it, for instance to reach the SCSI port
// device that serves the disk. Whatever builds the class devices (the
// simulated machine, or the devices over this machine's disks) lays its
// extensions out this way.
#pragma once

#include "platform/kernel/io.h"

struct DISK_CLASS_EXTENSION {
  PDEVICE_OBJECT DeviceObject;      // the class device itself
  PDEVICE_OBJECT PortDeviceObject;  // the SCSI port device the disk sits on
  UCHAR PortNumber;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  ULONG DiskNumber;
  ULONG PartitionNumber;            // 0 = the whole disk
  ULONG BytesPerSector;
  LARGE_INTEGER StartingOffset;     // of the partition on the disk, in bytes
  LARGE_INTEGER PartitionLength;    // in bytes
};
using PDISK_CLASS_EXTENSION = DISK_CLASS_EXTENSION*;
