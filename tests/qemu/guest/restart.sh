# What the kernel does with a stopped SCSI disk, which the power daemon relies
# on: a scsi_debug disk stopped through SG_IO (START STOP UNIT, Start = 0)
# fails reads and writes of its block device while the SCSI disk's
# allow_restart is 0, its default; with 1 the kernel starts the unit first and
# the request succeeds.
. /qvl/lib.sh

qvl_scsi_debug num_tgts=1 max_luns=1
addr="$(qvl_host_of scsi_debug):0:0:0"
sg="$(qvl_sg_of "$addr")"
disk="$(qvl_block_of "$addr")"
restart="/sys/class/scsi_disk/$addr/allow_restart"
echo "scsi_debug disk $addr: $disk, $sg"

stopped() {
  sg_turs -v "$sg" 2>&1 | grep -qi "not ready"
}
# One 4 KiB block past the page cache, at a block of its own each time.
block=0
io() {
  block=$((block + 1))
  case "$1" in
    read) dd if="$disk" of=/dev/null bs=4096 count=1 skip="$block" iflag=direct 2>/dev/null ;;
    write) dd if=/dev/zero of="$disk" bs=4096 count=1 seek="$block" oflag=direct conv=notrunc 2>/dev/null ;;
  esac
}
is_value() { [ "$(cat "$restart")" = "$1" ]; }

check "allow_restart is 0 by default" is_value 0

for op in read write; do
  echo 0 > "$restart"
  check "$op: START STOP UNIT with Start = 0 through SG_IO" sg_start --stop "$sg"
  check "$op: the disk answers TEST UNIT READY with not ready" stopped
  check "$op: a $op of $disk fails with allow_restart 0" fails io "$op"
  check "$op: the kernel did not start the disk" stopped

  echo 1 > "$restart"
  check "$op: a $op of $disk succeeds with allow_restart 1" io "$op"
  check "$op: the kernel started the disk" fails stopped
done

dmesg | grep -E "$(basename "$disk")|scsi_debug" | tail -n 20 > /out/dmesg.txt
cat /out/dmesg.txt
finish
