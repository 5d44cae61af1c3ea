# qvl media on QEMU's CD-ROMs over SG_IO. The guest sees the tray through
# sg3-utils: a locked tray refuses their eject, an open one answers TEST UNIT
# READY with "medium not present".
. /qvl/lib.sh
export QVL_ASPI=sg QVL_REGISTRY=/tmp/registry.db
qvl=/qvl/bin/qvl

host="$(qvl_host_of virtio_scsi)"
cd_sg="$(qvl_sg_of "$host:0:1:0")"    # QEMU CD-ROM with a medium: ASPI 0:1:0
empty_sg="$(qvl_sg_of "$host:0:2:0")" # QEMU CD-ROM without one: ASPI 0:2:0

# TEST UNIT READY, a few times over for the unit attention a medium change
# leaves: succeeds when the unit answers ready.
ready() {
  sg_turs "$1" >/dev/null 2>&1 || sg_turs "$1" >/dev/null 2>&1 || sg_turs "$1" >/dev/null 2>&1
}
# Succeeds when the unit says its medium is not present.
no_medium() {
  local i
  for i in 1 2 3; do
    sg_turs -v "$1" 2>&1 | grep -qi "medium not present" && return 0
  done
  return 1
}
# A refused command leaves the exit code and one line; keep the line for the log.
refused() {
  local expected="$1" out
  shift
  out="$("$@" 2>&1)" && { echo "  unexpectedly done: $out"; return 1; }
  echo "  $out"
  echo "$out" | grep -q "$expected"
}

check "the CD-ROM is ready with its medium" ready "$cd_sg"
check "the empty CD-ROM has no medium" no_medium "$empty_sg"

check "qvl media 0:1:0 lock" $qvl media 0:1:0 lock
check "a locked tray refuses another program's eject" fails sg_start --eject "$cd_sg"
check "the medium is still there" ready "$cd_sg"

check "qvl media 0:1:0 unlock" $qvl media 0:1:0 unlock
check "an unlocked tray lets another program eject" sg_start --eject "$cd_sg"
check "the tray is open" no_medium "$cd_sg"
check "another program loads it again" sg_start --load "$cd_sg"
check "the medium is back" ready "$cd_sg"

check "qvl media 0:1:0 lock, again" $qvl media 0:1:0 lock
check "qvl media 0:1:0 eject on a locked tray" $qvl media 0:1:0 eject
check "the locked medium was ejected" no_medium "$cd_sg"

# Without a medium: lock waits for a ready unit in vain and sends nothing;
# eject counts "medium not present" as ready.
check "qvl media 0:2:0 lock is refused without a medium" refused "did not become ready" $qvl media 0:2:0 lock
check "qvl media 0:2:0 eject without a medium" $qvl media 0:2:0 eject
check "qvl media on a fixed disk is refused" refused "has no removable medium" $qvl media 0:0:0 lock
finish
