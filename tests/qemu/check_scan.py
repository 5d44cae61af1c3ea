#!/usr/bin/env python3
"""Compares what the scan found in the guest with what the guest kernel lists.

Reads the files tests/qemu/guest/scan.sh leaves in its output folder. Exit 0
when they agree; otherwise one line per disagreement and exit 1.
"""
import json
import sys
from pathlib import Path

# What ASPI can address: targets 0-15 and LUNs 0-7.
MAX_TARGET = 15
MAX_LUN = 7

# The kernel's cache_type text -> (write cache enabled, read cache disabled).
CACHE_TYPES = {
    "write through": (False, False),
    "none": (False, True),
    "write back": (True, False),
    "write back, no read (daring)": (True, True),
}


def fields(path, count):
    rows = []
    for line in Path(path).read_text().splitlines():
        parts = line.split("|")
        if len(parts) != count:
            raise SystemExit(f"{path}: bad line {line!r}")
        rows.append(parts)
    return rows


def expected_devices(out):
    """The devices the scan should find, by (adapter, target, lun), from sysfs.

    ASPI addresses targets 0-15 and LUNs 0-7 on channel 0 only, and the scan
    asks a target's LUNs from 0 upwards until one does not answer, so a LUN
    above a gap is never asked. Returns the hosts, the devices and the
    kernel's devices left out, each with the reason.
    """
    hosts = sorted((int(n), name) for n, name in fields(out / "hosts.txt", 2))
    adapter_of = {n: i for i, (n, _) in enumerate(hosts)}
    listed = {}
    for hctl, dtype, vendor, model, rev, cache in fields(out / "sysfs.txt", 6):
        listed[tuple(int(x) for x in hctl.split(":"))] = {
            "hctl": hctl, "type": int(dtype), "vendor": vendor, "product": model,
            "revision": rev, "cache": cache,
        }
    devices = {}
    left_out = []
    for (host, channel, target, lun), device in sorted(listed.items()):
        if target > MAX_TARGET or lun > MAX_LUN or channel != 0:
            left_out.append(f"{device['hctl']} (beyond ASPI's addresses)")
        elif any((host, channel, target, below) not in listed for below in range(lun)):
            left_out.append(f"{device['hctl']} (above a LUN the kernel does not list)")
        else:
            devices[(adapter_of[host], target, lun)] = device
    return hosts, devices, left_out


def check_scan(scan, hosts, devices, problems):
    adapters = scan["adapters"]
    names = [a["identifier"] for a in adapters]
    if names != [name for _, name in hosts]:
        problems.append(f"adapters {names}, the kernel's hosts {[n for _, n in hosts]}")
    found = {}
    for a in adapters:
        for d in a["devices"]:
            found[(a["adapter"], d["target"], d["lun"])] = d
    for key in sorted(set(devices) - set(found)):
        problems.append(f"{devices[key]['hctl']} is listed by the kernel but not found by the scan")
    for key in sorted(set(found) - set(devices)):
        problems.append(f"the scan found {key}, which the kernel does not list (or ASPI cannot address)")
    for key in sorted(set(found) & set(devices)):
        got, want = found[key], devices[key]
        for field in ("type", "vendor", "product", "revision"):
            if got[field] != want[field]:
                problems.append(f"{want['hctl']}: {field} {got[field]!r}, sysfs says {want[field]!r}")
        if got.get("kernelAddress") != want["hctl"]:
            problems.append(f"{want['hctl']}: kernel address {got.get('kernelAddress')!r}")
        if not (got.get("generic") or "").startswith("/dev/sg"):
            problems.append(f"{want['hctl']}: no /dev/sg node named ({got.get('generic')!r})")
        if want["type"] == 0 and want["cache"] in CACHE_TYPES:
            wce, rcd = CACHE_TYPES[want["cache"]]
            states = (got["writeCacheState"], got["readCacheState"])
            if states != (1 if wce else 2, 3 if rcd else 4):
                problems.append(f"{want['hctl']}: cache states {states}, the kernel says {want['cache']!r}")
        elif (got["writeCacheState"], got["readCacheState"]) != (0, 0):
            problems.append(f"{want['hctl']}: cache states read from a device without a caching page")


def check_info_and_cache(out, devices, problems):
    for info_file in sorted(out.glob("info-*.json")):
        addr = info_file.stem[len("info-"):]
        key = tuple(int(x) for x in addr.split(":"))
        want = devices[key]
        info = json.loads(info_file.read_text())
        header = [f"{want['vendor']} {want['product']}", f"Revision: {want['revision']}",
                  f"SCSI ID: {key[1]}  LUN: {key[2]}"]
        if info["header"] != header:
            problems.append(f"qvl info {addr}: header {info['header']}, sysfs gives {header}")
        rows = {r["name"]: r["value"] for r in info["rows"]}
        if rows.get("Media type") != "Fixed":
            problems.append(f"qvl info {addr}: media type {rows.get('Media type')!r} for a fixed disk")
        # The kernel keeps the INQUIRY version as scsi_level, one above the ANSI version.
        level = int((out / f"scsi_level-{want['hctl']}").read_text())
        if rows.get("ANSI version", "").strip() != str(level - 1):
            problems.append(f"qvl info {addr}: ANSI version {rows.get('ANSI version')!r}, scsi_level {level}")

    for cache_file in sorted(out.glob("cache-*.json")):
        addr = cache_file.stem[len("cache-"):]
        want = devices[tuple(int(x) for x in addr.split(":"))]
        cache = json.loads(cache_file.read_text())
        if want["type"] != 0:
            if cache["supported"] or cache["current"] is not None:
                problems.append(f"qvl cache {addr}: cache states for a device of type {want['type']}")
            continue
        wce, rcd = CACHE_TYPES[want["cache"]]
        current = {"read": "disabled" if rcd else "enabled", "write": "enabled" if wce else "disabled"}
        if not cache["supported"] or cache["current"] != current:
            problems.append(f"qvl cache {addr}: current {cache['current']}, the kernel says {want['cache']!r}")


def main():
    out = Path(sys.argv[1])
    hosts, devices, left_out = expected_devices(out)
    problems = []
    scan = json.loads((out / "scan.json").read_text())
    check_scan(scan, hosts, devices, problems)
    # The same scan by qvlscan, without QVL_ASPI (sg by default), and by a
    # user who may only read the nodes; a user who may not open them sees
    # the adapters without devices.
    for other, what in (("qvlscan.json", "qvlscan --json"),
                        ("scan-default.json", "qvl scan --json without QVL_ASPI"),
                        ("scan-readonly.json", "qvl scan --json on read-only nodes")):
        if json.loads((out / other).read_text()) != scan:
            problems.append(f"{what} differs from qvl scan --json")
    # The scan without --wake: the same devices, the stopped disk's caches
    # unread with the reason, nothing else different.
    quiet = json.loads((out / "scan-quiet.json").read_text())
    unread = []
    for qa, wa in zip(quiet["adapters"], scan["adapters"]):
        for qd, wd in zip(qa["devices"], wa["devices"]):
            if qd.get("cacheNotRead"):
                unread.append(qd["kernelAddress"])
                qd = dict(qd, writeCacheState=wd["writeCacheState"], readCacheState=wd["readCacheState"],
                          cacheNotRead=None)
            if qd != wd:
                problems.append(f"qvl scan without --wake differs at {wd['kernelAddress']}: {qd} / {wd}")
    if len(unread) != 1:
        problems.append(f"qvl scan without --wake left the caches of {unread} unread, not of the one stopped disk")
    denied = json.loads((out / "scan-denied.json").read_text())
    if [a["identifier"] for a in denied["adapters"]] != [a["identifier"] for a in scan["adapters"]] or \
            any(a["devices"] for a in denied["adapters"]):
        problems.append("a scan without access to the nodes differs in adapters or finds devices")
    # The fixture puts devices out of the scan's reach; none may be found.
    if len(left_out) < 3:
        problems.append(f"the guest lacks the fixture's devices out of reach: only {left_out}")
    check_info_and_cache(out, devices, problems)
    for p in problems:
        print("FAILED:", p)
    if problems:
        return 1
    print(f"ok: the scan matches the kernel's {len(devices)} devices within its reach; "
          f"left out: {', '.join(left_out)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
