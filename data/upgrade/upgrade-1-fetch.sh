#!/bin/bash
# dizazuzaviru upgrade step upgrade-1-fetch: the target release downloaded, refused unless its
# SHA-256 is the release table's, and installed into a side prefix beside the live one. The live
# box keeps serving the old release; nothing under /opt/zizizoz is touched.
#   upgrade-1-fetch.sh TARGET URL SHA256
# Exit status: 0 fetched (or already there), 1 tooling, unpack or install, 3 digest mismatch,
# 4 download.
set -uo pipefail
# The wrapper runs scripts under umask 077; the installed release must stay readable and
# executable for the service user.
umask 022
die() {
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
mkdir -p "$SRC" || die "mkdir $SRC failed"
curl -fsSL --retry 5 --retry-delay 5 --retry-connrefused -o "$SRC/a.tar.zst" "$URL" \
  || die "download failed: $URL" 4
got=$(sha256sum "$SRC/a.tar.zst" | cut -d' ' -f1)
if [ "$got" != "$SHA" ]; then
  die "sha256 MISMATCH want $SHA got $got — refusing to install (the live box untouched)" 3
fi
echo "sha256 VERIFIED $got"

{ rm -rf "$SRC/unpack" && mkdir "$SRC/unpack"; } || die "unpack failed"
zstd -dcq "$SRC/a.tar.zst" | tar -x -C "$SRC/unpack" || die "unpack failed"
d=$(find "$SRC/unpack" -mindepth 1 -maxdepth 1 -type d | sort | head -n 1)
if [ -z "$d" ] || [ ! -f "$d/install.sh" ]; then die "no install.sh in the artifact"; fi
rm -rf "$NEW"
bash "$d/install.sh" --prefix "$NEW" || die "install.sh failed"
"$NEW/bin/zizizoz" pg-extension-shim install --pg-distrib "$NEW/pg_install" \
  || die "pg-extension-shim failed"

rm -rf "$SRC"
chmod -R a+rX "$NEW" || die "chmod a+rX $NEW failed (the service user must execute it)"
printf '%s\n' "$SHA" >"$NEW/.dizazuzaviru-upgrade-ready" \
  || die "the marker $NEW/.dizazuzaviru-upgrade-ready could not be written"
echo "installed: $("$NEW/bin/zizizoz" --version 2>&1 | head -n 1) at $NEW; the live box still runs $OLD at /opt/zizizoz"
echo "fetch=ok"
exit 0
