# qvlpwrd run on the guest kernel's own disks, in one daemon run of a little
# over a minute:
#   - two scsi_debug disks and a QEMU disk with one partition; the cache
#     settings of the store applied at start and allow_restart set on each;
#   - the control socket open to a member of the qvltools group, refused by
#     the daemon to anyone else;
#   - the scsi_debug disk at target 0 and the QEMU disk stopped after their
#     one-minute idle limit, the scsi_debug disk at target 1 at its power-down
#     time 22:00 (the guest clock set just before it): states through the
#     control socket, the scsi_debug disks answering TEST UNIT READY with not
#     ready (QEMU's fixed disk takes the stop but keeps answering ready);
#   - a read of a stopped disk (of the partition, on QEMU's disk) succeeding,
#     the kernel starting the unit, and the disk counted running again, while
#     the disk nobody reads stays stopped;
#   - a clean stop on SIGTERM that leaves allow_restart set.
# The daemon's log is left in /out/qvlpwrd.log.
. /qvl/lib.sh
export QVL_REGISTRY=/tmp/registry.db
LOG=/out/qvlpwrd.log
SOCKET=/run/qvlpwrd/QVLPWR
SERVICE='HKLM\System\CurrentControlSet\Services\QvlPwr'

qvl_scsi_debug num_tgts=2 max_luns=1
dbg="$(qvl_host_of scsi_debug)"
idle="$dbg:0:0:0"    # idle limit of one minute, cache settings
timed="$dbg:0:1:0"   # power-down time 22:00, no idle limit
qemu="0:0:0:0"       # QEMU's disk: idle limit of one minute, cache settings
name() { basename "$(qvl_block_of "$1")"; }
# One partition on QEMU's disk: its reads count through the partition's own
# counters.
printf 'n\np\n1\n\n\nw\n' | fdisk "$(qvl_block_of "$qemu")" > /dev/null 2>&1
blockdev --rereadpt "$(qvl_block_of "$qemu")"
part="$(qvl_block_of "$qemu")1"
check "$part is there" [ -b "$part" ]
for addr in $idle $timed $qemu; do
  echo "$addr: $(qvl_block_of "$addr"), $(qvl_sg_of "$addr"), cache: $(cat "/sys/class/scsi_disk/$addr/cache_type")"
done

# The store key of an H:C:T:L, as the driver forms it.
key() {
  echo "$1" | {
    IFS=: read -r h c t l
    printf '%s\\ScsiPort%d\\%04d\\%02d%02d' "$SERVICE" "$h" "$c" "$t" "$l"
  }
}
reg() {
  /qvl/bin/qvlreg add "$1" /v "$2" /t REG_DWORD /d "$3" /f > /dev/null || echo "qvlreg add $1 $2 failed"
}
reg "$SERVICE" GlobalPowerEnable 1
reg "$SERVICE" GlobalRwCache 1
for addr in $idle $qemu; do
  reg "$(key "$addr")" SpinDown 1
  reg "$(key "$addr")" WriteCacheEnable 0
  reg "$(key "$addr")" ReadCacheDisable 0
done
reg "$(key "$timed")" SpinDown 0
reg "$(key "$timed")" PowerDownTime 88

# A member of the qvltools group and a user who is not one.
echo 'root:x:0:0:root:/tmp:/bin/sh
operator:x:1000:1000:operator:/tmp:/bin/sh
nobody:x:65534:65534:nobody:/tmp:/bin/sh' > /etc/passwd
echo 'root:x:0:
users:x:1000:
qvltools:x:990:operator
nogroup:x:65534:' > /etc/group

# has TEXT: the log has a line with TEXT.
has() { grep -qF "$1" "$LOG"; }
# wait_for SECONDS TEXT: waits for a log line with TEXT.
wait_for() {
  local n=0
  while ! has "$2"; do
    n=$((n + 1))
    [ "$n" -gt "$1" ] && return 1
    sleep 1
  done
}
state_of() { /qvl/bin/qvlpwrd ctl "$1" state --socket "$SOCKET" 2>&1; }
state_is() {
  local said
  said="$(state_of "$1")"
  echo "  $1: $said"
  echo "$said" | grep -q "$2"
}
not_ready() { sg_turs -v "$(qvl_sg_of "$1")" 2>&1 | grep -qi "not ready"; }
restart_is() { [ "$(cat "/sys/class/scsi_disk/$1/allow_restart")" = "$2" ]; }
# read_disk ADDR [DEVICE]: one 4 KiB read past the page cache.
read_disk() { dd if="${2:-$(qvl_block_of "$1")}" of=/dev/null bs=4096 count=1 skip=9 iflag=direct 2>/dev/null; }
# says USER TEXT: qvlpwrd ctl run by USER answers with TEXT.
says() {
  local said
  said="$(su -s /bin/sh "$1" -c "/qvl/bin/qvlpwrd ctl $idle state --socket $SOCKET" 2>&1)"
  echo "  $1: $said"
  echo "$said" | grep -q "$2"
}
# The write cache bit as the kernel reads it from the caching page again.
write_cache_off() {
  echo 1 > "/sys/class/scsi_device/$1/device/rescan"
  grep -q "write through" "/sys/class/scsi_disk/$1/cache_type"
}

for addr in $idle $timed $qemu; do
  check "$addr: allow_restart is 0 before the daemon" restart_is "$addr" 0
done
check "the write cache of $idle is on before the daemon" fails write_cache_off "$idle"
check "the write cache of $qemu is on before the daemon" fails write_cache_off "$qemu"

# Reads and writes completed, as the block layer counts them.
counters() { awk '{ print $1, $5 }' "/sys/block/$(name "$1")/stat"; }
timed_counters="$(counters "$timed")"

# The daemon starts its quarter-hour count at the minute's beginning (14 of
# 15 minutes gone), so its first quarter check comes 60 s after the start,
# some 10 s after 22:00, and finds the quarter of the power-down time.
date -s '2026-01-05 21:59:10' > /dev/null
mkdir -p /run/qvlpwrd
/qvl/bin/qvlpwrd run --registry "$QVL_REGISTRY" --socket "$SOCKET" 2> "$LOG" &
daemon=$!
check "the daemon comes up" wait_for 30 "control socket"
if [ "$QVL_FAILED" -ne 0 ]; then
  cat "$LOG"
  finish
fi
started=$(date +%s)

for addr in $idle $qemu; do
  check "$addr: cache settings applied at start" has "$addr ($(name "$addr")): cache settings applied: write cache off"
done
for addr in $idle $timed $qemu; do
  check "$addr: allow_restart set" restart_is "$addr" 1
  check "$addr: active at start" state_is "$addr" "PWR_ACTIVE"
done

echo "umask $(umask)"
# The socket file lets anyone connect, whatever the umask;
# the daemon itself tells members of qvltools from the others.
ls -l "$SOCKET"
check "a member of qvltools reads a state" says operator "PWR_ACTIVE"
check "a user outside qvltools is refused by the daemon" says nobody "the daemon refused the request"

# Both stops come about a minute after the start.
check "$timed: timed spin-down at 22:00" wait_for 90 "$timed ($(name "$timed")): timed spin-down: power-down time 22:00"
check "$idle: idle spin-down" wait_for 30 "$idle ($(name "$idle")): idle spin-down"
check "$qemu: idle spin-down" wait_for 30 "$qemu ($(name "$qemu")): idle spin-down"
for addr in $idle $timed $qemu; do
  check "$addr: stop logged" wait_for 10 "$addr ($(name "$addr")): stopped (PWR_STOPPED)"
  check "$addr: stopped, by the control socket" state_is "$addr" "PWR_STOPPED"
done
echo "the stops came $(($(date +%s) - started)) s after the start, at $(date +%H:%M:%S)"
echo "$timed: reads and writes before the daemon: $timed_counters, after its stop: $(counters "$timed")"
check "$timed: the daemon's commands are not in the block layer's counters" \
  [ "$(counters "$timed")" = "$timed_counters" ]
check "$timed: its stop is not told as an idle one" fails has "$timed ($(name "$timed")): idle spin-down"
for addr in $idle $timed; do
  check "$addr: TEST UNIT READY answers not ready" not_ready "$addr"
done

# A read of a stopped disk: the kernel starts it, the daemon sees the read.
for addr in $idle $qemu; do
  device="$(qvl_block_of "$addr")" partition=0
  [ "$addr" = "$qemu" ] && device="$part" partition=1
  check "$addr: a read of $device succeeds" read_disk "$addr" "$device"
  check "$addr: spin-up on demand" \
    wait_for 10 "$addr ($(name "$addr")): spin-up on demand: read of partition $partition while stopped"
  check "$addr: running after the spin-up" wait_for 10 "$addr ($(name "$addr")): running after spin-up"
  check "$addr: active again, by the control socket" state_is "$addr" "PWR_ACTIVE"
done
check "$idle: TEST UNIT READY answers ready" sg_turs "$(qvl_sg_of "$idle")"
check "$timed: still stopped" not_ready "$timed"

kill -TERM "$daemon"
wait "$daemon"
check "the daemon exits with 0 on SIGTERM" [ $? -eq 0 ]
check "its last line says it stopped" sh -c "tail -n 1 $LOG | grep -q 'stopped$'"
for addr in $idle $timed $qemu; do
  check "$addr: allow_restart left set" restart_is "$addr" 1
done
check "the write cache of $idle is off" write_cache_off "$idle"
check "the write cache of $qemu is off" write_cache_off "$qemu"

echo "--- qvlpwrd log"
cat "$LOG"
finish
