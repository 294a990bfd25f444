#!/bin/bash
# dizazuzaviru upgrade step upgrade-3-swap: /opt/zizizoz moved aside to /opt/zizizoz.prev-FROM
# and the fetched side prefix moved into its place. The one step that cannot be undone: the
# previous prefix stays on disk, used by nothing.
#   upgrade-3-swap.sh FROM TARGET
set -u
UNIT=@@UNIT@@
die() {
  echo "dizazuzaviru-upgrade swap: FATAL: $1" >&2
  exit 1
}
FROM=${1-} TO=${2-}
# Both versions name directories that are removed or replaced: one path component only (the
# release a box runs may be unknown, so FROM may be empty).
case $TO in
  '' | . | .. | *[!0-9A-Za-z._+-]*) die "target version \"$TO\" is not a release version" ;;
esac
case $FROM in
  *[!0-9A-Za-z._+-]*) die "from version \"$FROM\" is not a release version" ;;
esac
NEW=/opt/zizizoz-$TO PREV=/opt/zizizoz.prev-$FROM

if [ "$(head -n 1 /etc/zizizoz/bootstrap-complete 2>/dev/null)" = "$TO" ] \
  && [ -e /opt/zizizoz/.dizazuzaviru-upgrade-ready ]; then
  echo "already swapped: /opt/zizizoz is $TO"
  echo "swap=already"
  exit 0
fi

[ -x "$NEW/bin/zizizoz" ] || die "no fetched artifact at $NEW (the fetch step did not hold)"
if systemctl is-active --quiet "$UNIT"; then
  die "$UNIT is still active; the stop step did not hold"
fi
# A process left running from the live prefix (a child the stop did not end, a hand-started
# server) would go on from the moved-away tree: refuse while there is one. The link is held to
# the file itself, so a process of another mount table whose path only reads the same does not
# count; a file replaced while it runs ("(deleted)") does.
held=''
while IFS= read -r exe; do
  target=$(readlink "$exe" 2>/dev/null) || continue
  if [[ $target == *" (deleted)" ]] || [ "$exe" -ef "$target" ]; then
    pid=${exe#/proc/}
    held="$held ${pid%/exe}"
  fi
done < <(find /proc/[0-9]*/exe -maxdepth 0 -lname '/opt/zizizoz/*' 2>/dev/null)
if [ -n "$held" ]; then
  die "processes still run from /opt/zizizoz (pid$held); the stop step did not hold"
fi
# Without a live prefix the previous one may be the only copy of the old release (a swap whose
# put-back failed): it is never removed then.
[ -d /opt/zizizoz ] || die "no /opt/zizizoz to move aside (a previous prefix may be at $PREV); nothing was moved"

rm -rf "$PREV"
mv -T /opt/zizizoz "$PREV" || die "mv /opt/zizizoz -> $PREV failed (the live prefix untouched)"
if ! mv -T "$NEW" /opt/zizizoz; then
  mv -T "$PREV" /opt/zizizoz \
    || die "mv $NEW -> /opt/zizizoz failed, and the old prefix could not be put back: it is at $PREV"
  die "mv $NEW -> /opt/zizizoz failed (the old prefix put back)"
fi

printf '%s\n' "$TO" >/etc/zizizoz/bootstrap-complete \
  || die "/etc/zizizoz/bootstrap-complete could not be written"
# The versions hold no character that sed reads specially but ".".
from_re=${FROM//./\\.}
sed -i "s/^Description=ZizizOZ $from_re box/Description=ZizizOZ $TO box/" \
  "/etc/systemd/system/$UNIT" 2>/dev/null || :
systemctl daemon-reload
echo "swapped: /opt/zizizoz is now $TO ($(/opt/zizizoz/bin/zizizoz --version 2>&1 | head -n 1)); the previous artifact kept at $PREV, used by nothing"
echo "previous_prefix=$PREV"
echo "swap=ok"
exit 0
