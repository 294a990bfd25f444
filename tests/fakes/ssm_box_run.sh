#!/bin/bash
# Runs one command of the loopback SSM endpoint (ssm_box.py) as root on its throw-away box.
#   unshare --user --map-root-user --mount bash ssm_box_run.sh ROOT SCRIPT
# Inside the user and mount namespace /etc is a fresh tmpfs (with copies of the few files
# programs read, never links to the real ones) and ROOT's etc/zizizoz, etc/dizazuzaviru, opt,
# var/lib and var/log are mounted over the machine's, so what one command leaves the next one
# finds and nothing reaches the host. The command's output and status are the script's.
set -euo pipefail
root=$1 script=$2
for d in etc/zizizoz etc/dizazuzaviru opt var/lib var/log; do mkdir -p "$root/$d"; done
real=$(mktemp -d)
mount --bind /etc "$real"
mount -t tmpfs -o mode=0755 tmpfs /etc
for f in passwd group nsswitch.conf ld.so.cache ld.so.conf ld.so.conf.d alternatives localtime; do
  if [ -e "$real/$f" ]; then cp -a "$real/$f" /etc/; fi
done
umount "$real"
rmdir "$real"
mkdir -p /etc/zizizoz /etc/dizazuzaviru
for d in etc/zizizoz etc/dizazuzaviru opt var/lib var/log; do mount --bind "$root/$d" "/$d"; done
set +e
PATH=/usr/bin:/bin:/usr/sbin:/sbin exec bash "$script" </dev/null
