# One machine, from the user's side: qvl and qvlpwrd on the guest kernel's
# disks, with SCSI hosts that neither start at 0 nor follow each other (a
# spare AHCI controller and a spare virtio-scsi adapter removed after boot),
# a SATA disk, a QEMU disk and scsi_debug disks:
#   - qvl scan names each disk by H:C:T:L and /dev/sdX beside A:T:L;
#   - qvl global on, qvl spindown through /dev/sdX, a /dev/disk/by-id link
#     and H:C:T:L; qvlpwrd run manages exactly those three disks;
#   - after the idle limit the kernel sees them stopped, qvl power
#     /dev/sdX reports stopped from the daemon and sends the disk nothing,
#     and a read of a stopped disk succeeds with no I/O error;
#   - the daemon restarted while two disks are stopped counts them stopped
#     and wakes neither;
#   - a disk stopped with sg_start behind the daemon's back is counted
#     stopped at its idle limit and sent nothing but TEST UNIT READY;
#   - a second daemon on the same socket is refused;
#   - a scsi_debug host added while the daemon runs (it takes the lowest free
#     host number) has its disk managed by a setting stored before it came.
# The daemon's logs are left in /out/qvlpwrd.log and /out/qvlpwrd-again.log,
# what the script found in /out/findings.txt.
. /qvl/lib.sh
export QVL_REGISTRY=/tmp/registry.db
export QVL_ASPI=sg
LOG=/out/qvlpwrd.log
SOCKET=/run/qvlpwrd/QVLPWR
FINDINGS=/out/findings.txt
SERVICE='HKLM\System\CurrentControlSet\Services\QvlPwr'
QVL=/qvl/bin/qvl
PWRD=/qvl/bin/qvlpwrd

# note TEXT...: a finding, in script.log and in /out/findings.txt.
note() {
  echo "$*"
  echo "$*" >> "$FINDINGS"
}
: > "$FINDINGS"

# --- 1. Hosts that do not start at 0 and have a gap
qvl_scsi_debug num_tgts=4 max_luns=1
freed="$(qvl_remove_spare_adapters | tr '\n' ' ')"
note "host numbers freed by the spare adapters: $freed"
note "SCSI hosts:"
qvl_host_list | while read -r line; do note "  $line"; done
first_host="$(qvl_host_list | head -n 1 | cut -d' ' -f1)"
check "the hosts do not start at 0" [ "$first_host" -ne 0 ]
# A gap: a number between the first and the last host that no host has.
gap=""
h="$first_host"
last_host="$(qvl_host_list | tail -n 1 | cut -d' ' -f1)"
while [ "$h" -lt "$last_host" ]; do
  [ -e "/sys/class/scsi_host/host$h" ] || { gap="$h"; break; }
  h=$((h + 1))
done
check "the hosts have a gap (host $gap)" [ -n "$gap" ]

dbg="$(qvl_host_of scsi_debug)"
by_path="$dbg:0:0:0"   # qvl spindown /dev/sdX
by_link="$dbg:0:1:0"   # qvl spindown /dev/disk/by-id/...
by_hctl="$dbg:0:2:0"   # qvl spindown H:C:T:L
other="$dbg:0:3:0"     # no setting
sata="$(qvl_sata_disks | head -n 1)"
qemu="$(qvl_host_of virtio_scsi):0:0:0"
check "the SATA disk is there" [ -n "$sata" ]
name() { basename "$(qvl_block_of "$1")"; }
for addr in $by_path $by_link $by_hctl $other $sata $qemu; do
  note "$addr: $(qvl_block_of "$addr") $(qvl_sg_of "$addr")"
done

# --- 2. qvl scan: A:T:L, H:C:T:L, /dev/sdX, /dev/sgN
$QVL scan > /out/scan.txt 2> /out/scan.err
check "qvl scan succeeds" [ $? -eq 0 ]
note "qvl scan:"
while read -r line; do note "  $line"; done < /out/scan.txt
[ -s /out/scan.err ] && cat /out/scan.err
# scan_line H:C:T:L: the scan's line for the disk at H:C:T:L: its adapter
# (the host), target and LUN, then H:C:T:L, its block device and sg node.
scan_line() {
  local h c t l
  IFS=: read -r h c t l << EOF
$1
EOF
  grep -E "^ *$h:$t:$l +$1 +$(qvl_block_of "$1") +$(qvl_sg_of "$1")( |$)" /out/scan.txt
}
# The free host numbers are gaps that no adapter fills.
for h in $freed; do
  check "qvl scan shows no adapter $h" fails grep -qE "^ *adapter $h " /out/scan.txt
done
for addr in $by_path $by_link $by_hctl $other $sata; do
  check "qvl scan lists $addr as $(qvl_block_of "$addr") $(qvl_sg_of "$addr")" scan_line "$addr"
done

# --- 3. Settings by device path, by-id link and H:C:T:L
store_key() {
  echo "$1" | {
    IFS=: read -r h c t l
    printf '%s\\ScsiPort%d\\%04d\\%02d%02d' "$SERVICE" "$h" "$c" "$t" "$l"
  }
}
# said TEXT COMMAND...: runs COMMAND, shows its output; true when it
# succeeded and said TEXT.
said() {
  local text="$1" out rc
  shift
  out="$("$@" 2>&1)"
  rc=$?
  echo "  \$ $*"
  echo "$out" | sed 's/^/    /'
  [ "$rc" -eq 0 ] && echo "$out" | grep -qF "$text"
}
check "qvl global on" said "" $QVL global on
check "qvl spindown $(qvl_block_of "$by_path") 1" said "" $QVL spindown "$(qvl_block_of "$by_path")" 1

link_ok=0
if ls /dev/disk/by-id/* > /dev/null 2>&1; then
  link="$(for l in /dev/disk/by-id/*; do
    [ "$(readlink -f "$l")" = "$(qvl_block_of "$by_link")" ] && echo "$l" && break; done)"
else
  # The busybox guest runs no udev, so no /dev/disk/by-id links exist; the
  # one udev makes from the disk's NAA identifier (VPD page 83h) is made here,
  # relative as udev makes it.
  wwid="$(cat "/sys/class/scsi_device/$by_link/device/wwid" 2>/dev/null)"
  note "no /dev/disk/by-id in the busybox guest (no udev); $by_link's wwid: ${wwid:-none}"
  link=""
  case "$wwid" in
    naa.*)
      mkdir -p /dev/disk/by-id
      link="/dev/disk/by-id/wwn-0x${wwid#naa.}"
      ln -s "../../$(name "$by_link")" "$link"
      note "made $link -> $(readlink "$link") as udev would"
      ;;
  esac
fi
if [ -n "$link" ]; then
  check "qvl spindown $link 1" said "" $QVL spindown "$link" 1
  link_ok=1
else
  note "SKIPPED: no by-id link names $by_link; it is set by its block device instead"
  check "qvl spindown $(qvl_block_of "$by_link") 1" said "" $QVL spindown "$(qvl_block_of "$by_link")" 1
fi
check "qvl spindown $by_hctl 1" said "" $QVL spindown "$by_hctl" 1
# Each went to the key of the disk's host and channel, which the daemon reads.
for addr in $by_path $by_link $by_hctl; do
  check "$addr: SpinDown 1 under $(store_key "$addr")" \
    sh -c "/qvl/bin/qvlreg query '$(store_key "$addr")' /v SpinDown | grep -qE 'SpinDown +REG_DWORD +0x1 '"
done
check "$other: no setting stored" fails sh -c "/qvl/bin/qvlreg query '$(store_key "$other")' > /dev/null 2>&1"

# --- 4. qvlpwrd run manages exactly those disks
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
# log_line TEXT: the log's first line with TEXT, into the findings.
log_line() { note "  log: $(grep -F "$1" "$LOG" | head -n 1)"; }
# Commands the SCSI midlayer sent to a device (SG_IO ones included).
sent_count() { printf '%d' "$(cat "/sys/bus/scsi/devices/$1/iorequest_cnt")"; }
state_of() { $PWRD ctl "$1" state --socket "$SOCKET" 2>&1; }
state_is() {
  local got
  got="$(state_of "$1")"
  echo "  ctl $1 state: $got"
  echo "$got" | grep -q "$2"
}
# status_state H:C:T:L: the disk's state in qvlpwrd status --json.
status_state() {
  $PWRD status --json --socket "$SOCKET" |
    awk -v a="\"$1\"," '$1 == "\"address\":" { mine = ($2 == a) } mine && $1 == "\"state\":" { gsub(/[",]/, "", $2); print $2; exit }'
}
not_ready() { sg_turs -v "$(qvl_sg_of "$1")" 2>&1 | grep -qi "not ready"; }
io_errors() { dmesg | grep -ci "i/o error"; }

mkdir -p /run/qvlpwrd
$PWRD run --socket "$SOCKET" 2> "$LOG" &
daemon=$!
# Whatever way the script ends, the daemon it started goes with it.
trap '[ -n "$daemon" ] && kill -TERM "$daemon" 2> /dev/null' EXIT
if ! wait_for 60 "control socket"; then
  check "the daemon comes up" false
  cat "$LOG"
  finish
fi
echo "ok: the daemon comes up"
started=$(date +%s)
note "qvlpwrd run (pid $daemon):"
log_line "control socket"
for addr in $by_path $by_link $by_hctl; do
  check "$addr: managed with a limit of 60 s" has "$addr ($(name "$addr")): attached as disk"
  check "$addr: its attach line says managed, idle limit 60 s" \
    sh -c "grep -F '$addr ($(name "$addr")): attached' $LOG | grep -qF 'managed: idle limit 60 s'"
  log_line "$addr ($(name "$addr")): attached"
done
for addr in $other $sata $qemu; do
  check "$addr: unmanaged" sh -c "grep -F '$addr ($(name "$addr")): attached' $LOG | grep -qF 'unmanaged'"
  log_line "$addr ($(name "$addr")): attached"
done
check "exactly three disks managed" [ "$(grep -c 'attached as disk [0-9]*, managed' "$LOG")" -eq 3 ]

# --- 5. After the limit: stopped for the kernel, for qvl power, nothing sent
errors_before="$(io_errors)"
for addr in $by_path $by_link $by_hctl; do
  check "$addr: idle spin-down" wait_for 100 "$addr ($(name "$addr")): idle spin-down"
  check "$addr: stop logged" wait_for 10 "$addr ($(name "$addr")): stopped (PWR_STOPPED)"
  log_line "$addr ($(name "$addr")): idle spin-down"
  log_line "$addr ($(name "$addr")): stopped (PWR_STOPPED)"
done
note "the stops came $(($(date +%s) - started)) s after the daemon's start"
for addr in $by_path $by_link $by_hctl; do
  check "$addr: sg_turs says not ready" not_ready "$addr"
done
check "$other: sg_turs says ready" sg_turs "$(qvl_sg_of "$other")"
dev="$(qvl_block_of "$by_path")"
before="$(sent_count "$by_path")"
$QVL -v power "$dev" > /out/power.txt 2> /out/power.err
rc=$?
after="$(sent_count "$by_path")"
note "qvl -v power $dev (exit $rc):"
while read -r line; do note "  $line"; done < /out/power.txt
while read -r line; do note "  stderr: $line"; done < /out/power.err
note "$by_path: commands sent during qvl power: $((after - before))"
check "qvl power $dev succeeds" [ "$rc" -eq 0 ]
check "qvl power $dev: the daemon holds it stopped" grep -qE 'qvlpwrd holds it +stopped' /out/power.txt
check "qvl power $dev: the stored idle limit" grep -qi 'spin' /out/power.txt
check "qvl power $dev sends no command (-v shows none)" fails grep -q 'cdb:' /out/power.err
check "qvl power $dev sends no command (iorequest_cnt)" [ "$after" -eq "$before" ]

# --- 6. A read of a stopped disk
read_disk() { dd if="$1" of=/dev/null bs=4096 count=1 skip=9 iflag=direct 2> /out/dd.err; }
check "a read of the stopped $dev succeeds" read_disk "$dev"
cat /out/dd.err
check "no I/O error in the kernel's log" [ "$(io_errors)" -eq "$errors_before" ]
check "$by_path: spin-up on demand" wait_for 10 "$by_path ($(name "$by_path")): spin-up on demand"
check "$by_path: running after the spin-up" wait_for 10 "$by_path ($(name "$by_path")): running after spin-up"
log_line "$by_path ($(name "$by_path")): spin-up on demand"
check "$by_path: sg_turs says ready" sg_turs "$(qvl_sg_of "$by_path")"

# --- 7. The daemon restarted while two disks are stopped
kill -TERM "$daemon"
wait "$daemon"
check "the daemon exits with 0 on SIGTERM" [ $? -eq 0 ]
daemon=""
note "after SIGTERM: $(tail -n 1 "$LOG")"
FIRST_LOG="$LOG"
LOG=/out/qvlpwrd-again.log
link_sent="$(sent_count "$by_link")" hctl_sent="$(sent_count "$by_hctl")"
$PWRD run --socket "$SOCKET" 2> "$LOG" &
daemon=$!
check "the daemon comes up again" wait_for 60 "control socket"
note "qvlpwrd run again (pid $daemon):"
for addr in $by_link $by_hctl; do
  check "$addr: attached as stopped" \
    sh -c "grep -F '$addr ($(name "$addr")): attached' $LOG | grep -qF 'stopped already (NOT READY 04h/02h): PWR_STOPPED'"
  log_line "$addr ($(name "$addr")): attached"
  check "$addr: ctl state PWR_STOPPED" state_is "$addr" PWR_STOPPED
  check "$addr: status says stopped" [ "$(status_state "$addr")" = stopped ]
done
log_line "$by_path ($(name "$by_path")): attached"
check "$by_path: ctl state PWR_ACTIVE" state_is "$by_path" PWR_ACTIVE
note "commands at the restart: $by_link: $(($(sent_count "$by_link") - link_sent)), $by_hctl: $(($(sent_count "$by_hctl") - hctl_sent))"
check "$by_link: at most one command (TEST UNIT READY)" [ "$(($(sent_count "$by_link") - link_sent))" -le 1 ]
check "$by_hctl: at most one command (TEST UNIT READY)" [ "$(($(sent_count "$by_hctl") - hctl_sent))" -le 1 ]
for addr in $by_link $by_hctl; do
  check "$addr: sg_turs still says not ready" not_ready "$addr"
done
restarted=$(date +%s)

# --- 8. Stopped behind the daemon's back
sg_start --stop "$(qvl_sg_of "$by_path")"
check "$by_path: stopped by sg_start" not_ready "$by_path"
behind_sent="$(sent_count "$by_path")"
check "$by_path: found stopped at its idle limit, nothing sent" \
  wait_for 90 "$by_path ($(name "$by_path")): stopped already (NOT READY 04h/02h): nothing sent, PWR_STOPPED"
log_line "$by_path ($(name "$by_path")): stopped already"
note "$by_path: counted stopped $(($(date +%s) - restarted)) s after the restart;" \
  "commands since sg_start: $(($(sent_count "$by_path") - behind_sent))"
check "$by_path: one command since sg_start (the daemon's TEST UNIT READY)" \
  [ "$(($(sent_count "$by_path") - behind_sent))" -eq 1 ]
check "$by_path: no stop sent to it" fails has "$by_path ($(name "$by_path")): stopped (PWR_STOPPED)"
check "$by_path: ctl state PWR_STOPPED" state_is "$by_path" PWR_STOPPED
check "$by_path: still stopped" not_ready "$by_path"
for addr in $by_link $by_hctl; do
  check "$addr: still stopped, woken by nothing" not_ready "$addr"
done

# --- 9. A second daemon on the same socket
$PWRD run --socket "$SOCKET" > /out/second.out 2> /out/second.err
second=$?
note "second qvlpwrd run: exit $second, stderr: $(cat /out/second.err)"
check "a second daemon exits with 1" [ "$second" -eq 1 ]
check "it says so in one line" [ "$(wc -l < /out/second.err)" -eq 1 ]
check "the first daemon still runs" kill -0 "$daemon"
check "and answers" state_is "$by_path" PWR_STOPPED

# --- 10. A host added while the daemon runs, its setting stored beforehand
# Linux gives a new host the lowest free number.
next=0
while [ -e "/sys/class/scsi_host/host$next" ]; do next=$((next + 1)); done
plugged="$next:0:0:0"
/qvl/bin/qvlreg add "$(store_key "$plugged")" /v SpinDown /t REG_DWORD /d 1 /f > /dev/null
check "SpinDown 1 stored under $(store_key "$plugged")" \
  sh -c "/qvl/bin/qvlreg query '$(store_key "$plugged")' /v SpinDown | grep -qE 'SpinDown +REG_DWORD +0x1 '"
added="$(qvl_sdebug_add_host)"
note "added scsi_debug host: $added (expected $next)"
check "the added host took host number $next" [ "$added" = "$next" ]
# sd binds the new disk apart from the scan, with nothing to wait on but
# its block device showing up.
n=0
while [ -z "$(qvl_block_of "$plugged")" ] && [ "$n" -lt 100 ]; do
  n=$((n + 1))
  sleep 0.1
done
check "$plugged: has a block device" [ -n "$(qvl_block_of "$plugged")" ]
check "$plugged: attached by the daemon" wait_for 20 "$plugged ($(name "$plugged")): attached as disk"
check "$plugged: managed by its stored setting, idle limit 60 s" \
  sh -c "grep -F '$plugged ($(name "$plugged")): attached' $LOG | grep -qF 'managed: idle limit 60 s'"
log_line "$plugged ($(name "$plugged")): attached"
check "$plugged: ctl state PWR_ACTIVE" state_is "$plugged" PWR_ACTIVE
check "$next:0:1:0, with no setting, unmanaged" \
  sh -c "grep -F '$next:0:1:0 ($(name "$next:0:1:0")): attached' $LOG | grep -qF 'unmanaged'"

kill -TERM "$daemon"
wait "$daemon"
check "the second run exits with 0 on SIGTERM" [ $? -eq 0 ]
daemon=""

echo "--- findings"
cat "$FINDINGS"
echo "--- qvlpwrd log"
cat "$FIRST_LOG"
echo "--- qvlpwrd log, started again"
cat "$LOG"
finish
