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
#   - a scsi_debug disk stopped with sg_start behind the daemon's back: at its
#     idle limit the daemon asks it (TEST UNIT READY, the midlayer's command
#     counter grows by one), counts it stopped and sends nothing more;
#   - a SATA disk on an AHCI port (libata, the ports are hosts 0-5): asked
#     with CHECK POWER MODE, flushed and stopped at its idle limit, read
#     afterwards; the ATA commands QEMU saw are checked on the host
#     (check_ata_trace.py);
#   - a clean stop on SIGTERM that leaves allow_restart set;
#   - the daemon started again while two disks are stopped: it counts them
#     stopped, asks each once and wakes neither.
# The daemon's logs are left in /out/qvlpwrd.log and /out/qvlpwrd-again.log.
. /qvl/lib.sh
export QVL_REGISTRY=/tmp/registry.db
LOG=/out/qvlpwrd.log
SOCKET=/run/qvlpwrd/QVLPWR
SERVICE='HKLM\System\CurrentControlSet\Services\QvlPwr'

qvl_scsi_debug num_tgts=3 max_luns=1
dbg="$(qvl_host_of scsi_debug)"
idle="$dbg:0:0:0"    # idle limit of one minute, cache settings
timed="$dbg:0:1:0"   # power-down time 22:00, no idle limit
behind="$dbg:0:2:0"  # idle limit of one minute, stopped by sg_start behind the daemon's back
qemu="$(qvl_host_of virtio_scsi):0:0:0"  # QEMU's disk: idle limit of one minute, cache settings
sata="$(qvl_sata_disks | head -n 1)"     # the SATA disk: idle limit of one minute
check "the SATA disk is there" [ -n "$sata" ]
echo "hosts: $(for h in /sys/class/scsi_host/host*; do printf '%s=%s ' "${h##*/}" "$(cat "$h/proc_name")"; done)"
name() { basename "$(qvl_block_of "$1")"; }
# One partition on QEMU's disk: its reads count through the partition's own
# counters.
printf 'n\np\n1\n\n\nw\n' | fdisk "$(qvl_block_of "$qemu")" > /dev/null 2>&1
blockdev --rereadpt "$(qvl_block_of "$qemu")"
part="$(qvl_block_of "$qemu")1"
check "$part is there" [ -b "$part" ]
for addr in $idle $timed $behind $qemu $sata; do
  echo "$addr: $(qvl_block_of "$addr"), $(qvl_sg_of "$addr"), cache: $(cat "/sys/class/scsi_disk/$addr/cache_type")," \
    "vendor: $(cat "/sys/class/scsi_device/$addr/device/vendor"), allow_restart: $(cat "/sys/class/scsi_disk/$addr/allow_restart")"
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
reg "$(key "$behind")" SpinDown 1
reg "$(key "$sata")" SpinDown 1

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
# Commands the SCSI midlayer sent to a device (SG_IO ones included).
sent_count() { printf '%d' "$(cat "/sys/class/scsi_device/$1/device/iorequest_cnt")"; }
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

for addr in $idle $timed $behind $qemu; do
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
for addr in $idle $timed $behind $qemu $sata; do
  check "$addr: allow_restart set" restart_is "$addr" 1
  check "$addr: active at start" state_is "$addr" "PWR_ACTIVE"
done
check "$sata: known as an ATA disk" \
  sh -c "grep -F '$sata ($(name "$sata")): disk' $LOG | grep -qF 'an ATA disk behind libata'"

# Stopped behind the daemon's back, as any other SCSI tool would.
sg_start --stop "$(qvl_sg_of "$behind")"
check "$behind: stopped by sg_start" not_ready "$behind"
behind_sent="$(sent_count "$behind")"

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
check "$sata: idle spin-down" wait_for 30 "$sata ($(name "$sata")): idle spin-down"
check "$behind: found stopped at its idle limit, nothing sent" \
  wait_for 30 "$behind ($(name "$behind")): stopped already (NOT READY 04h/02h): nothing sent, PWR_STOPPED"
echo "$behind: commands since sg_start: $(($(sent_count "$behind") - behind_sent))"
check "$behind: one command since sg_start (the daemon's TEST UNIT READY)" \
  [ "$(($(sent_count "$behind") - behind_sent))" -eq 1 ]
check "$behind: still stopped" not_ready "$behind"
check "$behind: stopped, by the control socket" state_is "$behind" "PWR_STOPPED"
check "$behind: no stop was sent to it" fails has "$behind ($(name "$behind")): stopped (PWR_STOPPED)"
for addr in $idle $timed $qemu $sata; do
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
# (An ATA disk leaves standby by itself; the daemon's start follows.)
for addr in $idle $qemu $sata; do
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
for addr in $idle $timed $behind $qemu; do
  check "$addr: allow_restart left set" restart_is "$addr" 1
done

# The daemon again, with two disks stopped: each is asked once (TEST UNIT
# READY), counted stopped, and woken by nothing.
FIRST_LOG="$LOG"
LOG=/out/qvlpwrd-again.log
timed_sent="$(sent_count "$timed")" behind_sent="$(sent_count "$behind")"
/qvl/bin/qvlpwrd run --registry "$QVL_REGISTRY" --socket "$SOCKET" 2> "$LOG" &
daemon=$!
check "the daemon comes up again" wait_for 30 "control socket"
for addr in $timed $behind; do
  check "$addr: attached as stopped" has "$addr ($(name "$addr")): attached as disk"
  check "$addr: stopped already at the start" \
    sh -c "grep -F '$addr ($(name "$addr")): attached' $LOG | grep -qF 'stopped already (NOT READY 04h/02h): PWR_STOPPED'"
  check "$addr: stopped, by the control socket" state_is "$addr" "PWR_STOPPED"
done
for addr in $idle $qemu $sata; do
  check "$addr: running, by the control socket" state_is "$addr" "PWR_ACTIVE"
done
echo "commands at the start: $timed: $(($(sent_count "$timed") - timed_sent)), $behind: $(($(sent_count "$behind") - behind_sent))"
check "$timed: one command at the start" [ "$(($(sent_count "$timed") - timed_sent))" -eq 1 ]
check "$behind: one command at the start" [ "$(($(sent_count "$behind") - behind_sent))" -eq 1 ]
for addr in $timed $behind; do
  check "$addr: still stopped after the start" not_ready "$addr"
done
kill -TERM "$daemon"
wait "$daemon"
check "the second daemon exits with 0 on SIGTERM" [ $? -eq 0 ]
check "the write cache of $idle is off" write_cache_off "$idle"
check "the write cache of $qemu is off" write_cache_off "$qemu"

echo "--- qvlpwrd log"
cat "$FIRST_LOG"
echo "--- qvlpwrd log, started again"
cat "$LOG"
finish
