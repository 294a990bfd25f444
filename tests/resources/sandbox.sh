#!/bin/bash
# Runs a first-boot script as root on a throw-away machine root, for the user-data tests.
#   unshare --user --map-root-user --mount bash sandbox.sh OUT STUBS SCRIPT [ARGS...]
# Inside the user and mount namespace, /etc, /opt, /var/lib, /var/log and /usr/local are fresh
# tmpfs mounts (/etc gets copies of the few files programs read, never links to the real ones),
# so nothing the script writes reaches the host. STUBS comes first on PATH and stands in for
# every command that would touch the machine (packages, disks, services, users, the network).
# The script's standard output, standard error and exit status, and a copy (modes kept) of
# every tree it could write, end up under OUT.
set -euo pipefail
out=$1 stubs=$2
shift 2

real=$(mktemp -d)
mount --bind /etc "$real"
mount -t tmpfs -o mode=0755 tmpfs /etc
for f in passwd group nsswitch.conf ld.so.cache ld.so.conf ld.so.conf.d alternatives localtime; do
  if [ -e "$real/$f" ]; then cp -a "$real/$f" /etc/; fi
done
umount "$real"
rmdir "$real"
: >/etc/fstab
mkdir -p /etc/systemd/system
for d in /opt /var/lib /var/log /usr/local; do mount -t tmpfs -o mode=0755 tmpfs "$d"; done
mkdir -p /usr/local/sbin /usr/local/bin
# The sandbox itself runs with umask 022, as cloud-init does.
umask 022

set +e
PATH="$stubs:/usr/bin:/bin:/usr/sbin:/sbin" bash "$@" >"$out/stdout" 2>"$out/stderr" </dev/null
echo "$?" >"$out/status"
set -e

mkdir -p "$out/root"
keep=()
for d in etc/zizizoz etc/dizazuzaviru etc/systemd etc/fstab etc/postgresql opt var/lib var/log \
  usr/local; do
  if [ -e "/$d" ]; then keep+=("$d"); fi
done
tar -C / -cf - "${keep[@]}" | tar -C "$out/root" -xpf -
