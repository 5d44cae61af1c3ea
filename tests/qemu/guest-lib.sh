# Shell functions of the guest (busybox sh), sourced by init and available to
# every guest script as `. /qvl/lib.sh`.

QVL_RELEASE="$(uname -r)"
QVL_MODDIR="/lib/modules/$QVL_RELEASE"

# Module parameters that the modprobe of a full system would take from the
# kernel command line. The SCSI scan is manual: a host's own scan of every
# target (256 on virtio-scsi) costs seconds under an emulated CPU, so the
# guest asks for the addresses it has (qvl_scan_host).
qvl_default_params() {
  case "$1" in
    scsi_mod) echo "scan=manual" ;;
  esac
}

# qvl_load NAME [PARAM=VALUE...]: loads a module and, first, what it depends
# on (from the image's modules.dep). Loaded modules are left alone; a module
# built into the kernel needs no loading.
qvl_load() {
  local name="$1" path line dep base
  shift
  [ -d "/sys/module/$name" ] && return 0
  line="$(grep -E "(^|/)$(echo "$name" | sed 's/[-_]/[-_]/g')\.ko:" "$QVL_MODDIR/modules.dep" | head -n 1)"
  if [ -z "$line" ]; then
    grep -qE "/$(echo "$name" | sed 's/[-_]/[-_]/g')\.ko" "$QVL_MODDIR/modules.builtin" 2>/dev/null && return 0
    echo "qvl_load: no module $name in the image" >&2
    return 1
  fi
  path="${line%%:*}"
  for dep in ${line#*:}; do
    base="$(basename "$dep" .ko | tr - _)"
    qvl_load "$base" || return 1
  done
  if [ $# -eq 0 ]; then
    # shellcheck disable=SC2046
    set -- $(qvl_default_params "$name")
  fi
  insmod "$QVL_MODDIR/$path" "$@"
}

# Unloads a module (scsi_debug between setups, say).
qvl_unload() {
  [ -d "/sys/module/$1" ] || return 0
  rmmod "$1"
}

# The SCSI hosts (hostN names) whose driver is $1, one a line.
qvl_hosts_of() {
  local h
  for h in /sys/class/scsi_host/host*; do
    [ "$(cat "$h/proc_name" 2>/dev/null)" = "$1" ] && basename "$h"
  done
}

# qvl_scan_host DRIVER [TARGET LUN]: scans one address, or every address, on
# each host of DRIVER. The kernel adds the devices it finds before the write
# returns.
qvl_scan_host() {
  local driver="$1" h
  shift
  for h in $(qvl_hosts_of "$driver"); do
    if [ $# -eq 2 ]; then
      echo "0 $1 $2" > "/sys/class/scsi_host/$h/scan"
    else
      echo "- - -" > "/sys/class/scsi_host/$h/scan"
    fi
  done
}

# qvl_scsi_debug [PARAM=VALUE...]: loads scsi_debug with these parameters and
# scans its hosts.
qvl_scsi_debug() {
  qvl_load scsi_debug "$@" && qvl_scan_host scsi_debug
}

qvl_boot() {
  local m target lun
  for m in virtio_pci virtio_blk scsi_mod sd_mod sr_mod sg; do
    qvl_load "$m" || echo "qvl_boot: $m did not load" >&2
  done
  # The AHCI controller first, as on a PC: its six ports are hosts 0-5,
  # whether a disk sits on them or not; libata scans them itself.
  if [ -f /qvl/sata ] || grep -q '^ahci ' /qvl/spares 2>/dev/null; then
    qvl_load ahci || echo "qvl_boot: ahci did not load" >&2
    [ -f /qvl/sata ] && qvl_wait_for_ata
  fi
  qvl_load virtio_scsi || echo "qvl_boot: virtio_scsi did not load" >&2
  # The QEMU disks, at the addresses the host gave them.
  [ -f /qvl/disks ] || return 0
  while read -r target lun; do
    qvl_scan_host virtio_scsi "$target" "$lun"
  done < /qvl/disks
}

# libata probes its ports after the module's load returns; waits (at most
# about 20 s) until every SATA disk QEMU was given has its block device.
qvl_wait_for_ata() {
  local want n=0 have
  want="$(grep -c . /qvl/sata 2>/dev/null || echo 0)"
  while :; do
    have=0
    for d in /sys/class/scsi_disk/*; do
      [ -e "$d" ] || continue
      case "$(readlink -f "$d/device")" in */ata[0-9]*) ls "$d/device/block" > /dev/null 2>&1 && have=$((have + 1)) ;; esac
    done
    [ "$have" -ge "$want" ] && return 0
    n=$((n + 1))
    [ "$n" -gt 200 ] && { echo "qvl_boot: only $have of $want SATA disks appeared" >&2; return 1; }
    sleep 0.1
  done
}

# The H:C:T:L of each SATA disk (behind libata), one a line.
qvl_sata_disks() {
  local d
  for d in /sys/class/scsi_disk/*; do
    [ -e "$d" ] || continue
    case "$(readlink -f "$d/device")" in */ata[0-9]*) basename "$d" ;; esac
  done
}

# --- SCSI hosts that come and go ---
#
# Linux numbers SCSI hosts in the order they appear and gives a freed number
# to the next host that appears (the lowest free one). A machine's hosts
# need not start at 0 nor follow each other: a controller removed, a USB
# reader unplugged, an iSCSI session logged out. These make such a guest:
# run-guest --spare-adapter puts empty controllers before the real ones, and
# qvl_remove_spare_adapters takes them away again; scsi_debug hosts are
# added and removed while programs run.

# The SCSI hosts now, "N DRIVER" a line, by number.
qvl_host_list() {
  local h
  for h in /sys/class/scsi_host/host*; do
    [ -e "$h" ] || continue
    echo "${h##*/host} $(cat "$h/proc_name" 2>/dev/null)"
  done | sort -n
}

# Removes the spare controllers (PCI hot removal from the guest's side);
# prints the host numbers they leave free, one a line.
qvl_remove_spare_adapters() {
  local kind pci h
  [ -f /qvl/spares ] || return 0
  while read -r kind pci; do
    for h in $(ls -d "/sys/bus/pci/devices/$pci"/host* "/sys/bus/pci/devices/$pci"/*/host* 2>/dev/null); do
      basename "$h" | sed 's/^host//'
    done
    echo 1 > "/sys/bus/pci/devices/$pci/remove" || { echo "qvl_remove_spare_adapters: $pci stays" >&2; return 1; }
  done < /qvl/spares
}

# Adds one scsi_debug host (scsi_debug loaded) with the module's current
# num_tgts and max_luns, scans it and prints its number.
qvl_sdebug_add_host() {
  local before h
  before="$(qvl_hosts_of scsi_debug)"
  echo 1 > /sys/bus/pseudo/drivers/scsi_debug/add_host || return 1
  for h in $(qvl_hosts_of scsi_debug); do
    case " $(echo $before) " in *" $h "*) continue ;; esac
    echo "- - -" > "/sys/class/scsi_host/$h/scan"
    echo "${h#host}"
    return 0
  done
  echo "qvl_sdebug_add_host: no new scsi_debug host" >&2
  return 1
}

# Removes the scsi_debug host added last (its disks go with it) and prints
# its number.
qvl_sdebug_remove_host() {
  local before h
  before="$(qvl_hosts_of scsi_debug)"
  echo -1 > /sys/bus/pseudo/drivers/scsi_debug/add_host || return 1
  for h in $before; do
    [ -e "/sys/class/scsi_host/$h" ] || { echo "${h#host}"; return 0; }
  done
  echo "qvl_sdebug_remove_host: no scsi_debug host went" >&2
  return 1
}

# /out goes back to the host as a tar on the output disk; then power off.
qvl_finish() {
  sync
  tar -cf /dev/vda -C /out . 2>/dev/null || echo "qvl_finish: /out could not be written" >/dev/console
  sync
  echo "qvl guest: script exit $1" >/dev/console
  poweroff -f
}

# --- for guest scripts ---

QVL_FAILED=0

# check DESCRIPTION COMMAND...: runs COMMAND; a failure is counted and told.
check() {
  local what="$1"
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    QVL_FAILED=$((QVL_FAILED + 1))
  fi
}

# Exit code of the script: 0 only when no check failed.
finish() {
  if [ "$QVL_FAILED" -ne 0 ]; then
    echo "$QVL_FAILED check(s) failed"
    exit 1
  fi
  echo "all checks passed"
  exit 0
}

# fails COMMAND...: succeeds when COMMAND fails (for check).
fails() {
  ! "$@"
}

# The sg node (/dev/sgN) and the block device (/dev/sdX, /dev/srN) of the
# SCSI device H:C:T:L; empty when it has none.
qvl_sg_of() {
  local n
  n="$(ls "/sys/class/scsi_device/$1/device/scsi_generic" 2>/dev/null | head -n 1)"
  [ -n "$n" ] && echo "/dev/$n"
}
qvl_block_of() {
  local n
  n="$(ls "/sys/class/scsi_device/$1/device/block" 2>/dev/null | head -n 1)"
  [ -n "$n" ] && echo "/dev/$n"
}

# The first SCSI host (its number) whose driver is $1.
qvl_host_of() {
  qvl_hosts_of "$1" | head -n 1 | sed 's/^host//'
}
