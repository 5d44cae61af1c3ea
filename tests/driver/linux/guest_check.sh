#!/bin/sh
# qvlpwrd on a real kernel: run inside a guest as root, with a scsi_debug disk
# present. Checks, against the kernel itself:
#   1. the store's cache settings are applied at start (log line);
#   2. allow_restart is set on the managed disk;
#   3. an idle disk is stopped after its one-minute limit (state through the
#      control socket, log lines: flush, idle spin-down, stopped);
#   4. a read of the block device succeeds afterwards, the kernel starting the
#      unit, and the daemon counts the disk running again (spin-up on demand);
#   5. with the guest clock set to 21:59, the power-down time 22:00 stops the
#      disk at that quarter (a timed spin-down, told apart from an idle one);
#   6. SIGTERM stops the daemon cleanly, leaving allow_restart set.
# Needs: qvlpwrd and qvlreg on PATH (or QVLPWRD / QVLREG naming them), a
# POSIX shell with grep, sed, dd, date, sleep, kill. Prints one line per step
# and each daemon log, exits 0 when every step passed, 1 at the first failure,
# 77 when there is no scsi_debug disk to test on.
set -u

QVLPWRD=${QVLPWRD:-qvlpwrd}
QVLREG=${QVLREG:-qvlreg}
WORK=${WORK:-/tmp/qvlpwrd-check}
SYS=${SYS:-/sys}
SERVICE='HKLM\System\CurrentControlSet\Services\QvlPwr'

fail() {
  echo "FAIL: $*"
  [ -n "${PID:-}" ] && kill "$PID" 2>/dev/null
  [ -f "$WORK/log" ] && sed 's/^/  log: /' "$WORK/log"
  exit 1
}
pass() { echo "PASS: $*"; }

# The scsi_debug disk: its H:C:T:L and block device.
ADDR=""
for dir in "$SYS"/class/scsi_disk/*; do
  [ -d "$dir" ] || continue
  if grep -q scsi_debug "$dir/device/model" 2>/dev/null; then
    ADDR=$(basename "$dir")
    BLOCK=$(ls "$dir/device/block" | head -n 1)
    break
  fi
done
if [ -z "$ADDR" ]; then
  echo "SKIP: no scsi_debug disk (load it with: modprobe scsi_debug)"
  exit 77
fi
IFS=: read -r H C T L <<EOT
$ADDR
EOT
KEY=$(printf '%s\\ScsiPort%d\\%04d\\%02d%02d' "$SERVICE" "$H" "$C" "$T" "$L")
echo "disk: $ADDR ($BLOCK), store key $KEY"

rm -rf "$WORK" && mkdir -p "$WORK" || fail "cannot make $WORK"
export QVL_REGISTRY="$WORK/registry.db"
SOCKET="$WORK/QVLPWR"
reg() { "$QVLREG" add "$1" /v "$2" /t REG_DWORD /d "$3" /f >/dev/null || fail "qvlreg add $1 $2"; }

# Waits up to $1 seconds for the log to contain $2.
wait_log() {
  n=0
  while ! grep -q "$2" "$WORK/log"; do
    n=$((n + 1))
    [ "$n" -gt "$1" ] && return 1
    sleep 1
  done
  return 0
}
state() { "$QVLPWRD" ctl "$ADDR" state --socket "$SOCKET"; }
start_daemon() {
  : >"$WORK/log"
  "$QVLPWRD" run --registry "$QVL_REGISTRY" --socket "$SOCKET" 2>"$WORK/log" &
  PID=$!
  wait_log 20 "control socket" || fail "the daemon did not come up"
}
stop_daemon() {
  kill -TERM "$PID"
  wait "$PID"
  rc=$?
  PID=""
  [ "$rc" -eq 0 ] || fail "the daemon exited with $rc on SIGTERM"
  grep -q "stopped$" "$WORK/log" || fail "no clean stop in the log"
}

# --- idle limit, cache settings, spin-up on demand -------------------------
echo 0 >"$SYS/class/scsi_disk/$ADDR/allow_restart" 2>/dev/null
reg "$SERVICE" GlobalPowerEnable 1
reg "$SERVICE" GlobalRwCache 1
reg "$KEY" SpinDown 1
reg "$KEY" WriteCacheEnable 0
reg "$KEY" ReadCacheDisable 0
date -s "2026-01-05 10:05:00" >/dev/null 2>&1
start_daemon
grep -q "$ADDR ($BLOCK): cache settings applied: write cache off" "$WORK/log" ||
  grep -q "$ADDR ($BLOCK): cache settings as stored already: write cache off" "$WORK/log" ||
  fail "cache settings not applied at start"
pass "cache settings applied at start"
[ "$(cat "$SYS/class/scsi_disk/$ADDR/allow_restart")" = 1 ] || fail "allow_restart not set"
pass "allow_restart set"
state | grep -q "1 (PWR_ACTIVE)" || fail "not managed at start: $(state)"

wait_log 90 "$ADDR ($BLOCK): stopped (PWR_STOPPED)" || fail "not stopped after its idle limit"
grep -q "$ADDR ($BLOCK): idle spin-down" "$WORK/log" || fail "the stop was not logged as an idle spin-down"
state | grep -q "0 (PWR_STOPPED)" || fail "state after the idle limit: $(state)"
if command -v sg_turs >/dev/null 2>&1; then
  sg_turs "/dev/$BLOCK" >/dev/null 2>&1 && fail "TEST UNIT READY answers ready on a stopped disk"
fi
pass "stopped after its idle limit"

sync
echo 3 >/proc/sys/vm/drop_caches 2>/dev/null
dd if="/dev/$BLOCK" of=/dev/null bs=4096 count=1 skip=7 2>/dev/null || fail "a read of the stopped disk failed"
pass "a read of the stopped disk succeeds"
wait_log 10 "$ADDR ($BLOCK): spin-up on demand" || fail "the read was not seen as activity"
wait_log 10 "$ADDR ($BLOCK): running after spin-up" || fail "the disk is not counted running again"
state | grep -q "1 (PWR_ACTIVE)" || fail "state after the read: $(state)"
pass "running again after the read"
stop_daemon
sed 's/^/  log: /' "$WORK/log"
[ "$(cat "$SYS/class/scsi_disk/$ADDR/allow_restart")" = 1 ] || fail "allow_restart not left set"
pass "clean stop, allow_restart left set"

# --- power-down time at a quarter hour ---------------------------------------
reg "$KEY" SpinDown 0
reg "$KEY" PowerDownTime 88
date -s "2026-01-05 21:59:00" >/dev/null 2>&1 || fail "cannot set the guest clock"
start_daemon
wait_log 90 "$ADDR ($BLOCK): timed spin-down: power-down time 22:00" || fail "no timed spin-down at 22:00"
wait_log 10 "$ADDR ($BLOCK): stopped (PWR_STOPPED)" || fail "not stopped at its power-down time"
grep -q "idle spin-down" "$WORK/log" && fail "a timed spin-down was logged as idle"
state | grep -q "0 (PWR_STOPPED)" || fail "state after the power-down time: $(state)"
pass "stopped at the power-down time"
stop_daemon
sed 's/^/  log: /' "$WORK/log"
echo "ALL PASSED"
exit 0
