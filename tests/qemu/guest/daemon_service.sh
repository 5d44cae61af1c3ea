# qvlpwrd as a service on the guest kernel's disks (a scsi_debug disk and a
# QEMU disk): a second daemon on the same socket is refused with one line
# and leaves the first one serving; status and metrics come through the
# socket, with each disk's start-stop cycle counters as the disk reports
# them (or "not reported"); SIGHUP and ctl reload read the store again and
# send nothing to a disk; a socket file left by a killed daemon is replaced
# by the next one. The daemon's log is left in /out/qvlpwrd.log, status and
# metrics in /out/status.json and /out/metrics.txt.
. /qvl/lib.sh
export QVL_REGISTRY=/tmp/registry.db
LOG=/out/qvlpwrd.log
SOCKET=/run/qvlpwrd/QVLPWR
SERVICE='HKLM\System\CurrentControlSet\Services\QvlPwr'

qvl_scsi_debug num_tgts=1 max_luns=1
dbg="$(qvl_host_of scsi_debug):0:0:0"
qemu="0:0:0:0"
name() { basename "$(qvl_block_of "$1")"; }
key() {
  echo "$1" | {
    IFS=: read -r h c t l
    printf '%s\\ScsiPort%d\\%04d\\%02d%02d' "$SERVICE" "$h" "$c" "$t" "$l"
  }
}
reg() { /qvl/bin/qvlreg add "$1" /v "$2" /t REG_DWORD /d "$3" /f > /dev/null || echo "qvlreg add $1 $2 failed"; }
reg "$SERVICE" GlobalPowerEnable 1
reg "$(key "$dbg")" SpinDown 30

has() { grep -qF "$1" "$LOG"; }
wait_for() {
  local n=0
  while ! has "$2"; do
    n=$((n + 1))
    [ "$n" -gt "$1" ] && return 1
    sleep 1
  done
}
# Reads and writes completed, as the block layer counts them, and what
# scsi_debug itself counted.
counters() { awk '{ print $1, $5 }' "/sys/block/$(name "$1")/stat"; }

mkdir -p /run/qvlpwrd
/qvl/bin/qvlpwrd run --registry "$QVL_REGISTRY" --socket "$SOCKET" --metrics-file /out/metrics.prom 2> "$LOG" &
daemon=$!
check "the daemon comes up" wait_for 60 "control socket"
if [ "$QVL_FAILED" -ne 0 ]; then
  cat "$LOG"
  finish
fi

/qvl/bin/qvlpwrd run --registry "$QVL_REGISTRY" --socket "$SOCKET" > /out/second.out 2> /out/second.err
second=$?
echo "second daemon: exit $second, stderr: $(cat /out/second.err)"
check "a second daemon on the socket exits non-zero" [ "$second" -ne 0 ]
check "it says so in one line" [ "$(wc -l < /out/second.err)" -eq 1 ]
check "the line names the other daemon" grep -q "another qvlpwrd" /out/second.err
check "the first daemon still answers" sh -c "/qvl/bin/qvlpwrd ctl $dbg state --socket $SOCKET | grep -q PWR_ACTIVE"

# The counters are read once the daemon's thread gets to them.
n=0
until /qvl/bin/qvlpwrd status --json --socket "$SOCKET" > /out/status.json && ! grep -q "not read yet" /out/status.json; do
  n=$((n + 1))
  [ "$n" -gt 20 ] && break
  sleep 1
done
cat /out/status.json
check "status names the scsi_debug disk and its device" grep -q "\"device\": \"$(name "$dbg")\"" /out/status.json
check "status names QEMU's disk" grep -q "\"address\": \"$qemu\"" /out/status.json
check "every disk's start-stop page was asked for" fails grep -q "not read yet" /out/status.json
/qvl/bin/qvlpwrd status --socket "$SOCKET"
/qvl/bin/qvlpwrd metrics --socket "$SOCKET" > /out/metrics.txt
check "metrics end with # EOF" sh -c "tail -n 1 /out/metrics.txt | grep -qx '# EOF'"
check "the metrics file is there" [ -s /out/metrics.prom ]

before="$(counters "$dbg")"
reg "$(key "$dbg")" SpinDown 2
kill -HUP "$daemon"
check "SIGHUP reloads" wait_for 10 "settings reloaded: 2 disks, 1 changed"
check "the disk's change is logged" wait_for 5 "$dbg ($(name "$dbg")): settings reloaded: idle limit 1800 s -> 120 s"
check "ctl reload" sh -c "/qvl/bin/qvlpwrd ctl reload --socket $SOCKET | grep -q 'settings reloaded: 2 disks, 0 changed'"
check "the reloads sent no read or write" [ "$(counters "$dbg")" = "$before" ]
check "the daemon still runs" kill -0 "$daemon"

kill -KILL "$daemon"
wait "$daemon" 2> /dev/null
check "a killed daemon leaves its socket file" [ -S "$SOCKET" ]
/qvl/bin/qvlpwrd run --registry "$QVL_REGISTRY" --socket "$SOCKET" 2> /out/third.log &
third=$!
check "the next daemon replaces the file nobody answers on" sh -c "
  n=0; until grep -q 'control socket' /out/third.log; do n=\$((n+1)); [ \$n -gt 60 ] && exit 1; sleep 1; done"
check "and answers on it" sh -c "/qvl/bin/qvlpwrd ctl $dbg state --socket $SOCKET | grep -q PWR_"
kill -TERM "$third"
wait "$third"
check "it stops cleanly" [ $? -eq 0 ]

echo "--- qvlpwrd log"
cat "$LOG"
finish
