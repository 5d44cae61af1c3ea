// A SCSI port device over one SCSI host of this machine: it executes the
// request blocks of the drivers above as SG_IO commands on the block device
// of the addressed disk.
//
// Each disk (logical unit) has its own thread and runs one request at a
// time, in arrival order, so a disk that takes long to spin up holds up only
// itself. Completion runs on that thread at DISPATCH_LEVEL. Linux keeps no
// frozen queue, so a failed request never carries SRB_STATUS_QUEUE_FROZEN and
// queue releases and flushes simply succeed.
//
// Before a START STOP UNIT that stops the disk the port flushes the disk's
// write cache with SYNCHRONIZE CACHE, as Linux's own disk driver does before
// it stops one: a stopped disk holds no unwritten data. A unit that does not
// know the command (ILLEGAL REQUEST) has no cache to flush; any other failure
// fails the stop, which is then not sent.
//
// An ATA disk behind libata answers TEST UNIT READY GOOD even in standby
// (libata answers it, not the drive). For such a unit a TEST UNIT READY from
// above is asked of the drive as ATA CHECK POWER MODE through ATA
// PASS-THROUGH(16) with CK_COND, and answered as a SCSI disk would: NOT
// READY 04h/02h in standby, GOOD otherwise. A unit that refuses the
// pass-through gets its TEST UNIT READY from then on, as sent.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/kernel/io.h"
#include "platform/linux/sg_io.h"

namespace qvl::kernel::real {

// The machine's own log lines: syslog priority (3 error, 4 warning, 5
// notice, 6 info) and text.
using MachineLog = std::function<void(int priority, const std::string& line)>;

class HostPort {
 public:
  HostPort(unsigned host, linux_scsi::SgIoCall sgIo, MachineLog log);
  ~HostPort();  // fails what is still queued and ends the units' threads
  HostPort(const HostPort&) = delete;
  HostPort& operator=(const HostPort&) = delete;

  // The port device's answer to IRP_MJ_SCSI.
  NTSTATUS DispatchScsi(PIRP irp);

  // A disk on this host: `fd` is its open block device, owned by the port
  // from now on. `label` names it in log lines ("1:0:0:0 (sdb)"); `ata`:
  // an ATA disk behind libata.
  void AddUnit(UCHAR pathId, UCHAR targetId, UCHAR lun, int fd, const std::string& label, bool ata = false);
  // The disk is gone: requests that arrive from now on fail at once, those
  // waiting fail when their turn comes.
  void MarkUnitGone(UCHAR pathId, UCHAR targetId, UCHAR lun);
  // Drops a gone unit once nothing of it is outstanding; true when it is
  // dropped (or was never there).
  bool ReapUnit(UCHAR pathId, UCHAR targetId, UCHAR lun);
  // Requests of the unit accepted and not yet completed (completion
  // routines included).
  ULONG Outstanding(UCHAR pathId, UCHAR targetId, UCHAR lun);
  ULONG Outstanding();  // of every unit
  // Whether the unit refused START STOP UNIT as a command it does not know.
  bool RefusesStartStop(UCHAR pathId, UCHAR targetId, UCHAR lun);
  // Whether the unit is gone: marked so, or its block device answered that
  // there is no such device any more (ENODEV, ENXIO).
  bool UnitGone(UCHAR pathId, UCHAR targetId, UCHAR lun);

  unsigned host() const { return host_; }
  PDEVICE_OBJECT device = nullptr;

 private:
  using UnitKey = std::uint32_t;
  struct Unit;
  static UnitKey KeyOf(UCHAR pathId, UCHAR targetId, UCHAR lun);
  void Execute(Unit& unit, PIRP irp);
  void Complete(Unit* unit, PIRP irp, NTSTATUS status, ULONG_PTR information);

  const unsigned host_;
  const linux_scsi::SgIoCall sgIo_;
  const MachineLog log_;
  std::mutex mutex_;  // units_
  std::map<UnitKey, std::shared_ptr<Unit>> units_;
};

}  // namespace qvl::kernel::real
