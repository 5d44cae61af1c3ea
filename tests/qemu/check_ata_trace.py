#!/usr/bin/env python3
"""Checks which ATA commands reached the guest's SATA disk, from QEMU's
ide_exec_cmd and process_ncq_command traces (OUTDIR/qemu-trace.log; AHCI
runs queued reads and writes apart from the other commands) of the qvlpwrd
guest test:

  - the daemon's questions are CHECK POWER MODE (E5h), which the kernel of
    the guest never sends by itself;
  - its idle stop reaches the drive as CHECK POWER MODE, then FLUSH CACHE
    (E7h or EAh), then STANDBY IMMEDIATE (E0h), nothing in between;
  - the later read reaches the drive as a read, and the daemon's start after
    it as READ VERIFY (40h or 42h, libata's translation of START UNIT), with
    no flush or standby between the stop and the read.

Usage: check_ata_trace.py OUTDIR
"""
import re
import sys

NAMES = {
    0x20: "READ SECTORS", 0x24: "READ SECTORS EXT", 0x25: "READ DMA EXT", 0x29: "READ MULTIPLE EXT",
    0x40: "READ VERIFY", 0x42: "READ VERIFY EXT", 0x60: "READ FPDMA QUEUED", 0x61: "WRITE FPDMA QUEUED", 0xC4: "READ MULTIPLE",
    0xC8: "READ DMA", 0xE0: "STANDBY IMMEDIATE", 0xE5: "CHECK POWER MODE", 0xE7: "FLUSH CACHE",
    0xEA: "FLUSH CACHE EXT", 0xEC: "IDENTIFY DEVICE", 0xEF: "SET FEATURES", 0x91: "INITIALIZE DEVICE PARAMETERS",
    0xB0: "SMART", 0xF8: "READ NATIVE MAX ADDRESS", 0x27: "READ NATIVE MAX ADDRESS EXT", 0x2F: "READ LOG EXT",
    0x47: "READ LOG DMA EXT", 0xCA: "WRITE DMA", 0x35: "WRITE DMA EXT", 0x30: "WRITE SECTORS",
    0x34: "WRITE SECTORS EXT", 0xC6: "SET MULTIPLE MODE",
}
CHECK_POWER_MODE = 0xE5
FLUSH = {0xE7, 0xEA}
STANDBY_IMMEDIATE = 0xE0
VERIFY = {0x40, 0x42}
READS = {0x20, 0x24, 0x25, 0x29, 0x60, 0xC4, 0xC8}


def name(op):
    return f"{op:02X}h {NAMES.get(op, '?')}"


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    path = sys.argv[1] + "/qemu-trace.log"
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError as e:
        print(f"check_ata_trace: {e}")
        return 1
    ops = []
    for line in lines:
        if "ide_exec_cmd" in line:
            m = re.search(r"cmd 0x([0-9a-fA-F]+)", line)
        elif "process_ncq_command " in line:
            m = re.search(r"NCQ op 0x([0-9a-fA-F]+)", line)
        else:
            continue
        if m:
            ops.append(int(m.group(1), 16))
    failures = []

    def check(what, ok):
        print(("ok: " if ok else "FAILED: ") + what)
        if not ok:
            failures.append(what)

    check(f"the trace names ATA commands ({len(ops)} in {path})", bool(ops))
    if CHECK_POWER_MODE not in ops:
        check("CHECK POWER MODE reached the drive", False)
        return 1
    first = ops.index(CHECK_POWER_MODE)
    print("ATA commands from the daemon's first question on:")
    for op in ops[first:]:
        print("  " + name(op))

    after = ops[first:]
    flush = next((i for i, op in enumerate(after) if op in FLUSH), None)
    check("a FLUSH CACHE came after the daemon's first question", flush is not None)
    if flush is None:
        return 1
    check("the stop: CHECK POWER MODE, FLUSH CACHE, STANDBY IMMEDIATE, nothing in between",
          after[flush - 1] == CHECK_POWER_MODE and flush + 1 < len(after)
          and after[flush + 1] == STANDBY_IMMEDIATE)
    rest = after[flush + 2:]
    read = next((i for i, op in enumerate(rest) if op in READS), None)
    check("a read reached the drive after the stop", read is not None)
    if read is None:
        return 1
    check("no flush or standby between the stop and the read",
          not any(op in FLUSH or op == STANDBY_IMMEDIATE for op in rest[:read]))
    check("the daemon's start after the read reached the drive as READ VERIFY",
          any(op in VERIFY for op in rest[read + 1:]))
    print("(a flush and a standby at the very end are the kernel's own, at power-off)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
