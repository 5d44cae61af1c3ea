# The device scan over SG_IO against what the guest kernel lists, with a
# stopped scsi_debug disk among the devices, which only --wake starts. The comparison with sysfs runs on
# the host (check_scan.py) over the files left in /out.
. /qvl/lib.sh
export QVL_ASPI=sg QVL_REGISTRY=/tmp/registry.db

# Two targets with two LUNs each; the disk at LUN 1 of target 0 is stopped.
# scsi_debug answers in descriptor-format sense (QEMU's devices in fixed
# format), so the scan reads "not ready, start the unit" from that format.
qvl_scsi_debug num_tgts=2 max_luns=2 dsense=1
dbg="$(qvl_host_of scsi_debug)"
stopped="$dbg:0:0:1"
sg_start --stop "$(qvl_sg_of "$stopped")"
check "$stopped is stopped before the scan" fails sg_turs "$(qvl_sg_of "$stopped")"

# A scan leaves a stopped disk stopped, and says why its caches are unread;
# with --wake it starts the disk to read them, as the window's scan does.
check "qvl scan --json" sh -c '/qvl/bin/qvl scan --json > /out/scan-quiet.json'
check "the scan left $stopped stopped" fails sg_turs "$(qvl_sg_of "$stopped")"
check "the scan said why the caches of $stopped are unread" \
  grep -q '"cacheNotRead": "stopped (not ready, 04h/02h); --wake starts it to read the caches"' /out/scan-quiet.json
check "qvl scan --wake --json" sh -c '/qvl/bin/qvl scan --wake --json > /out/scan.json'
check "the scan with --wake started $stopped" sg_turs "$(qvl_sg_of "$stopped")"
check "qvlscan --json" sh -c '/qvl/bin/qvlscan --json > /out/qvlscan.json'
/qvl/bin/qvlscan

# Without QVL_ASPI the transport is SG_IO, since the guest has sg nodes.
check "qvl scan --json without QVL_ASPI" sh -c 'env -u QVL_ASPI /qvl/bin/qvl scan --json > /out/scan-default.json'

# A user who is not root. The nodes devtmpfs makes are root's alone: the scan
# says why it sees no device. Nodes the user may read serve the scan's
# commands (INQUIRY, TEST UNIT READY, MODE SENSE) through a read-only open.
echo 'nobody:x:65534:65534:nobody:/tmp:/bin/sh' > /etc/passwd
echo 'nogroup:x:65534:' > /etc/group
as_nobody() {
  su -s /bin/sh nobody -c "QVL_ASPI=sg QVL_REGISTRY=/tmp/nobody.db $*"
}
as_nobody /qvl/bin/qvl scan --json > /out/scan-denied.json 2> /out/scan-denied.err
echo "scan without access to the nodes: exit $?"
cat /out/scan-denied.err
check "the scan names the nodes it cannot open" grep -q "Permission denied" /out/scan-denied.err
chmod o+r /dev/sg*
check "qvl scan --json with read-only nodes" as_nobody "/qvl/bin/qvl scan --json > /tmp/scan-readonly.json"
chmod o-r /dev/sg*
cp /tmp/scan-readonly.json /out/

# What the kernel says, one line per device: H:C:T:L|type|vendor|model|rev|cache_type
for d in /sys/class/scsi_device/*; do
  a="$(basename "$d")"
  cache=""
  [ -f "/sys/class/scsi_disk/$a/cache_type" ] && cache="$(cat "/sys/class/scsi_disk/$a/cache_type")"
  printf '%s|%s|%s|%s|%s|%s\n' "$a" "$(cat "$d/device/type")" "$(cat "$d/device/vendor")" \
    "$(cat "$d/device/model")" "$(cat "$d/device/rev")" "$cache"
  cat "$d/device/scsi_level" > "/out/scsi_level-$a"
done > /out/sysfs.txt
for h in /sys/class/scsi_host/host*; do
  printf '%s|%s\n' "${h##*host}" "$(cat "$h/proc_name")"
done > /out/hosts.txt
cat /out/sysfs.txt /out/hosts.txt

# qvl info on a QEMU disk and a scsi_debug disk; qvl cache on them (the QEMU
# disk has its write cache off) and on a CD-ROM, which has no caching page.
for addr in 0:0:0 1:0:0; do
  check "qvl info $addr" sh -c "/qvl/bin/qvl info $addr --json > /out/info-$addr.json"
done
for addr in 0:0:0 1:0:0 0:1:0; do
  check "qvl cache $addr" sh -c "/qvl/bin/qvl cache $addr --json > /out/cache-$addr.json"
  /qvl/bin/qvl cache "$addr"
done
finish
