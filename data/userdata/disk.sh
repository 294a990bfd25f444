# shellcheck shell=bash
# The data disk: the first whole disk with nothing mounted from it, no partitions and no
# partition table. A disk that carries a partition table is never taken, so no partitioned disk
# (the system's own, a cloud's scratch disk) is ever formatted.
free_disk() {
  local d
  for d in $(lsblk -dnpo NAME,TYPE | awk '$2 == "disk" { print $1 }'); do
    [ "$(lsblk -nro NAME "$d" | wc -l)" -eq 1 ] || continue
    [ -z "$(lsblk -nro MOUNTPOINT "$d" | tr -d '[:space:]')" ] || continue
    [ -z "$(blkid -p -s PTTYPE -o value "$d" 2>/dev/null)" ] || continue
    echo "$d"
    return 0
  done
  return 1
}
# data_disk LABEL DIR: waits up to 15 minutes for the disk, formats it only when it carries no
# filesystem (a volume made from a snapshot is used as it is) and mounts it on DIR; sets DEV.
data_disk() {
  local i
  DEV=''
  for ((i = 0; i < 180; i++)); do
    DEV=$(free_disk) && break
    sleep 5
  done
  [ -n "$DEV" ] || die "no unmounted data disk appeared within 15 min (the engine attaches it after launch)"
  if [ -z "$(blkid -p -s TYPE -o value "$DEV" 2>/dev/null)" ]; then
    mkfs.ext4 -q -L "$1" "$DEV" || die "mkfs $DEV failed"
  fi
  mkdir -p "$2" || die "mount $DEV failed"
  mount "$DEV" "$2" || die "mount $DEV failed"
}
