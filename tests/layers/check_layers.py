#!/usr/bin/env python3
"""Checks the build graph against the layers: which folder may link which,
and that every target links the targets whose headers it includes.

Usage: check_layers.py SOURCE_DIR TARGET_GRAPH_TSV
Prints one line per problem and exits 1 when there is any.
"""
import os
import re
import sys

# Which project folders a folder's targets may link directly. A folder not
# listed here may link anything of the project.
PLATFORM = ("platform/",)
ALLOWED = {
    "emulation": (),
    "platform": PLATFORM + ("emulation",),
    "settings": PLATFORM + ("settings", "tool/model"),
    "tool/model": ("tool/model",),
    "tool/modepages": ("tool/modepages",),
    "driver": ("platform/win32", "platform/registry", "platform/kernel", "settings", "driver"),
    "resources": ("platform/ui", "platform/win32", "resources"),
}
# Only the daemon program puts the driver on a machine; the driver itself
# never sees the simulation or the real-disk backend.
COMPOSITION_ROOTS = {"qvlpwrd": ("platform/kernel/sim", "platform/kernel/linux", "emulation")}
# Libraries that must stay free of Qt.
QT_FREE = ("tool/model", "tool/modepages", "tool/scsi", "settings", "emulation", "driver",
           "platform/win32", "platform/registry", "platform/aspi", "platform/kernel")
# Pages send commands only through tool/scsi and reach the store only through settings/.
PAGES_NEVER = ("platform/aspi", "platform/registry")

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(folder):
    best = None
    for key in ALLOWED:
        if folder == key or folder.startswith(key + "/"):
            if best is None or len(key) > len(best):
                best = key
    return best


def under(folder, prefixes):
    for p in prefixes:
        p = p.rstrip("/")
        if folder == p or folder.startswith(p + "/"):
            return True
    return False


def main():
    source_dir, graph_path = sys.argv[1], sys.argv[2]
    targets = {}
    for line in open(graph_path, encoding="utf-8"):
        line = line.rstrip("\n")
        if not line:
            continue
        name, kind, folder, sources, links = (line.split("\t") + [""] * 5)[:5]
        targets[name] = {
            "kind": kind,
            "folder": folder,
            "sources": [s for s in sources.split(";") if s],
            "links": [l for l in links.split(";") if l],
        }

    problems = []

    def closure(name, seen=None):
        seen = set() if seen is None else seen
        for l in targets.get(name, {}).get("links", []):
            if l in targets and l not in seen:
                seen.add(l)
                closure(l, seen)
        return seen

    # Folder rules on direct links.
    for name, t in sorted(targets.items()):
        folder = t["folder"]
        if folder.startswith(("tests", "bench")):
            continue
        layer = layer_of(folder)
        for l in t["links"]:
            if l.startswith("Qt6::") and under(folder, QT_FREE):
                problems.append(f"{name} ({folder}) links {l}: this layer is Qt-free")
            if l not in targets:
                continue
            to = targets[l]["folder"]
            if name in COMPOSITION_ROOTS:
                if under(to, COMPOSITION_ROOTS[name]):
                    continue
            if layer is not None and not under(to, ALLOWED[layer]):
                problems.append(f"{name} ({folder}) links {l} ({to})")
            if folder == "tool/pages" and under(to, PAGES_NEVER):
                problems.append(f"{name} ({folder}) links {l} ({to}): pages go through tool/scsi and settings/")

    # Which targets a header belongs to: the one compiling the .cpp beside it
    # and the header-only targets of its folder, else any library of its folder.
    by_source = {}
    by_folder = {}
    for name, t in targets.items():
        for s in t["sources"]:
            by_source.setdefault(os.path.splitext(s)[0], set()).add(name)
        if t["kind"] != "EXECUTABLE":
            by_folder.setdefault(t["folder"], []).append(name)

    def owners(header):
        folder = os.path.dirname(header)
        libs = by_folder.get(folder, [])
        interface = {n for n in libs if targets[n]["kind"] == "INTERFACE_LIBRARY"}
        found = by_source.get(os.path.splitext(header)[0], set()) | interface
        return found or set(libs)

    for name, t in sorted(targets.items()):
        reachable = closure(name) | {name}
        # Each source and the header beside it, which its users include.
        files = []
        for s in t["sources"]:
            files.append(s)
            stem = os.path.splitext(s)[0]
            if s.endswith(".cpp") and os.path.isfile(os.path.join(source_dir, stem + ".h")):
                files.append(stem + ".h")
        for s in files:
            path = os.path.join(source_dir, s)
            if not os.path.isfile(path):
                continue
            text = open(path, encoding="utf-8", errors="replace").read()
            for inc in INCLUDE.findall(text):
                header = inc if os.path.isfile(os.path.join(source_dir, inc)) else None
                if header is None and os.path.isfile(os.path.join(source_dir, "tests", inc)):
                    header = "tests/" + inc
                if header is None:
                    continue
                found = owners(header)
                if not found or found & reachable:
                    continue
                # A header of the target's own folder or a test's own helper.
                if os.path.dirname(header) == t["folder"]:
                    continue
                problems.append(f"{name}: {s} includes {inc} without linking {' or '.join(sorted(found))}")

    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} layer problem(s)", file=sys.stderr)
        return 1
    print(f"layers: {len(targets)} targets checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
