#!/bin/bash
# dizazuzaviru upgrade step upgrade-1-fetch: the target release downloaded, refused unless its
# SHA-256 is the release table's, and installed into a side prefix beside the live one. The live
# box keeps serving the old release; nothing under /opt/zizizoz is touched.
#   upgrade-1-fetch.sh TARGET URL SHA256
# Exit status: 0 fetched (or already there), 1 tooling, unpack or install, 3 digest mismatch,
# 4 download; one ended by SIGTERM, SIGINT or SIGHUP ends by that signal. A fetch that fails or
# is ended so removes what it wrote (its download area, and the side prefix it did not finish).
# Its last line is always its cause; when /opt was short of room, a line before it says how much
# room the fetch needed and had.
set -uo pipefail
# The wrapper runs scripts under umask 077; the installed release must stay readable and
# executable for the service user.
umask 022
# Set once the fetch begins to write: from then on a failure first removes what it wrote.
UNDO=''
die() {
  if [ -n "$UNDO" ]; then
    trap - EXIT
    undo_fetch
  fi
  echo "dizazuzaviru-upgrade fetch: FATAL: $1" >&2
  exit "${2:-1}"
}
TO=${1-} URL=${2-} SHA=${3-}
# The version names directories that are removed and replaced: one path component only.
case $TO in
  '' | . | .. | *[!0-9A-Za-z._+-]*) die "target version \"$TO\" is not a release version" ;;
esac
NEW=/opt/zizizoz-$TO SRC=/opt/zizizoz-upgrade/$TO
OLD=$(head -n 1 /etc/zizizoz/bootstrap-complete 2>/dev/null)
OLD=${OLD:-unknown}
echo "on this VM: ZizizOZ $OLD at /opt/zizizoz; target $TO"
echo "serving=$OLD"

if [ -x "$NEW/bin/zizizoz" ] && [ "$(cat "$NEW/.dizazuzaviru-upgrade-ready" 2>/dev/null)" = "$SHA" ]; then
  chmod -R a+rX "$NEW" || die "chmod a+rX $NEW failed (the service user must execute it)"
  echo "already fetched and installed at $NEW (sha256 $SHA); nothing downloaded"
  echo "fetch=already"
  exit 0
fi

if ! command -v zstd >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -q -y install zstd \
    || die "zstd is not installable"
fi

# Room under /opt, in KiB: what is free now, and what the given paths take.
free_kib() { df -Pk /opt 2>/dev/null | awk 'NR == 2 { print $4 + 0 }'; }
used_kib() { du -sk "$@" 2>/dev/null | awk '{ s += $1 } END { print s + 0 }'; }
# What the fetch needs under /opt, once its archive is here and verified: the archive, its
# unpacked tree and the installed prefix (about the unpacked tree again), all at once.
ARCHIVE_KIB='' TREE_KIB=''
# The side prefix is replaced whole, and is never the live one, whatever links lead there. One
# that is there now holds no finished install of this release (that one was found above): a
# fetch that was stopped left it, so it goes first, and the room it takes with it.
if [ "$NEW" -ef /opt/zizizoz ]; then die "$NEW is the live prefix /opt/zizizoz; nothing was replaced"; fi
if [ -e "$NEW" ] || [ -L "$NEW" ]; then
  left=$(used_kib "$NEW")
  rm -rf "$NEW" || die "$NEW, an install a fetch did not finish, could not be removed"
  echo "removed $NEW, an install an earlier fetch did not finish ($left KiB)"
fi
# From here on a failure removes what this fetch wrote: its download area and the side prefix,
# which holds no finished install until the very end.
HAD_KIB=$(free_kib)
# Removes what the fetch wrote and, when room was what it lacked, says how much it needed and
# had, on standard error just before the cause, which stays the step's last line: room was short
# when the fetch's known need is more than /opt had, or when /opt had next to nothing left once
# it stopped. A download refused or missing with room to spare says nothing of room.
undo_fetch() {
  local free wrote need short=''
  free=$(free_kib)
  wrote=$(used_kib "$SRC" "$NEW")
  rm -rf "$SRC"
  rmdir /opt/zizizoz-upgrade 2>/dev/null
  if ! [ "$NEW" -ef /opt/zizizoz ]; then rm -rf "$NEW"; fi
  if [ -n "$TREE_KIB" ]; then
    need="needs about $((ARCHIVE_KIB + 2 * TREE_KIB)) KiB (the archive $ARCHIVE_KIB KiB, its unpacked tree $TREE_KIB KiB and the installed prefix about as much again)"
    if [ -n "$HAD_KIB" ] && [ "$((ARCHIVE_KIB + 2 * TREE_KIB))" -gt "$HAD_KIB" ]; then short=1; fi
  elif [ "$wrote" -gt 0 ]; then
    need="needs more than the $wrote KiB it had written when it stopped"
  else
    need="needs an unknown amount (it had written nothing when it stopped)"
  fi
  if [ -n "$free" ] && [ "$free" -lt 1024 ]; then short=1; fi
  if [ -n "$short" ]; then
    echo "room under /opt: the fetch $need; /opt had ${HAD_KIB:-?} KiB free when it began and ${free:-?} KiB when it stopped; what it wrote is removed" >&2
  fi
}
# An end that is not through die (an unset value, say) removes what was written too.
# shellcheck disable=SC2317 # run by the EXIT trap, which the checker does not follow
on_exit() {
  local rc=$?
  [ "$rc" = 0 ] || undo_fetch
}
# A signal that ends the fetch (the command channel giving up on it, an operator's Ctrl-C, a
# closed session) removes what it wrote, the live prefix never; a shell runs no EXIT trap when a
# signal it does not trap ends it. Nothing stops the clean-up once begun, and it writes on a
# pipe the signal may have closed without dying of it. The fetch then ends by the same signal.
# shellcheck disable=SC2317 # run by the signal traps, which the checker does not follow
on_signal() {
  trap '' TERM INT HUP PIPE
  trap - EXIT
  undo_fetch
  echo "dizazuzaviru-upgrade fetch: FATAL: ended by SIG$1; what it wrote is removed" >&2
  trap - "$1"
  kill -s "$1" "$$"
  exit "$2"
}
trap on_exit EXIT
trap 'on_signal TERM 143' TERM
trap 'on_signal INT 130' INT
trap 'on_signal HUP 129' HUP
UNDO=1

mkdir -p "$SRC" || die "mkdir $SRC failed"
curl -fsSL --retry 5 --retry-delay 5 --retry-connrefused -o "$SRC/a.tar.zst" "$URL" \
  || die "download failed: $URL" 4
got=$(sha256sum "$SRC/a.tar.zst" | cut -d' ' -f1)
if [ "$got" != "$SHA" ]; then
  die "sha256 MISMATCH want $SHA got $got — refusing to install (the live box untouched)" 3
fi
echo "sha256 VERIFIED $got"
ARCHIVE_KIB=$(used_kib "$SRC/a.tar.zst")
# The sizes of the archive's members, read from its listing without unpacking it.
TREE_KIB=$(zstd -dcq "$SRC/a.tar.zst" | tar -tvf - 2>/dev/null \
  | awk '{ s += $3 } END { if (s > 0) printf "%d\n", (s + 1023) / 1024 }')

{ rm -rf "$SRC/unpack" && mkdir "$SRC/unpack"; } || die "unpack failed"
zstd -dcq "$SRC/a.tar.zst" | tar -x -C "$SRC/unpack" || die "unpack failed"
d=$(find "$SRC/unpack" -mindepth 1 -maxdepth 1 -type d | sort | head -n 1)
if [ -z "$d" ] || [ ! -f "$d/install.sh" ]; then die "no install.sh in the artifact"; fi
rm -rf "$NEW"
bash "$d/install.sh" --prefix "$NEW" || die "install.sh failed"
"$NEW/bin/zizizoz" pg-extension-shim install --pg-distrib "$NEW/pg_install" \
  || die "pg-extension-shim failed"

rm -rf "$SRC"
rmdir /opt/zizizoz-upgrade 2>/dev/null
chmod -R a+rX "$NEW" || die "chmod a+rX $NEW failed (the service user must execute it)"
printf '%s\n' "$SHA" >"$NEW/.dizazuzaviru-upgrade-ready" \
  || die "the marker $NEW/.dizazuzaviru-upgrade-ready could not be written"
echo "installed: $("$NEW/bin/zizizoz" --version 2>&1 | head -n 1) at $NEW; the live box still runs $OLD at /opt/zizizoz"
echo "fetch=ok"
exit 0
