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
# Every prefix this step moves carries the release it holds in this mark, so a later run can
# tell which release a prefix holds whatever the box's marker says.
MARK=.dizazuzaviru-release
release_of() { head -n 1 "$1/$MARK" 2>/dev/null; }
# The box's marker names the release /opt/zizizoz holds; the unit's description follows it.
mark_box() {
  printf '%s\n' "$TO" >/etc/zizizoz/bootstrap-complete \
    || die "/etc/zizizoz/bootstrap-complete could not be written; the prefixes are swapped (/opt/zizizoz is $TO): make it writable, then run this step again"
  # The versions hold no character that sed reads specially but ".".
  local from_re=${FROM//./\\.}
  sed -i "s/^Description=ZizizOZ $from_re box/Description=ZizizOZ $TO box/" \
    "/etc/systemd/system/$UNIT" 2>/dev/null || :
  systemctl daemon-reload
}

marker=$(head -n 1 /etc/zizizoz/bootstrap-complete 2>/dev/null)
if [ -e /opt/zizizoz/.dizazuzaviru-upgrade-ready ]; then
  if [ "$marker" = "$TO" ]; then
    echo "already swapped: /opt/zizizoz is $TO"
    echo "swap=already"
    exit 0
  fi
  # The prefixes moved and the marker was not written after them: finish that swap.
  if [ "$(release_of /opt/zizizoz)" = "$TO" ]; then
    echo "already moved: /opt/zizizoz is $TO, the box's marker read ${marker:-nothing}"
    echo "swap=moved"
    mark_box
    echo "already swapped: /opt/zizizoz is $TO (the marker written again); the previous artifact kept at $PREV, used by nothing"
    echo "previous_prefix=$PREV"
    echo "swap=already"
    exit 0
  fi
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
# The live prefix must hold the release this upgrade starts from: moved aside under another
# release's name, it would pass for that release and replace the real one's only copy.
if [ -n "$FROM" ]; then
  live=$(release_of /opt/zizizoz)
  live=${live:-$marker}
  [ "$live" = "$FROM" ] \
    || die "/opt/zizizoz holds ${live:-no release the box names}, not $FROM; nothing was moved (finish the upgrade the box is in, or name the release it runs)"
fi
# A previous prefix is removed only when it holds the release its name says.
if [ -e "$PREV" ] || [ -L "$PREV" ]; then
  kept=$(release_of "$PREV")
  if [ -z "$FROM" ] || [ "$kept" != "$FROM" ]; then
    die "$PREV is already there and holds ${kept:-no release this step marked}, not ${FROM:-a named release}; it was kept and nothing was moved (move it away by hand, then run this step again)"
  fi
fi

(
  umask 022
  if [ -n "$FROM" ] && [ ! -e "/opt/zizizoz/$MARK" ]; then
    printf '%s\n' "$FROM" >"/opt/zizizoz/$MARK" || exit 1
  fi
  printf '%s\n' "$TO" >"$NEW/$MARK"
) || die "the release marks of /opt/zizizoz and $NEW could not be written; nothing was moved"
rm -rf "$PREV"
mv -T /opt/zizizoz "$PREV" || die "mv /opt/zizizoz -> $PREV failed (the live prefix untouched)"
if ! mv -T "$NEW" /opt/zizizoz; then
  mv -T "$PREV" /opt/zizizoz \
    || die "mv $NEW -> /opt/zizizoz failed, and the old prefix could not be put back: it is at $PREV"
  die "mv $NEW -> /opt/zizizoz failed (the old prefix put back)"
fi
# From here the box is on the new release, whatever follows: said at once, so the run records it.
echo "moved: /opt/zizizoz is now $TO, the previous artifact at $PREV"
echo "swap=moved"

mark_box
echo "swapped: /opt/zizizoz is now $TO ($(/opt/zizizoz/bin/zizizoz --version 2>&1 | head -n 1)); the previous artifact kept at $PREV, used by nothing"
echo "previous_prefix=$PREV"
echo "swap=ok"
exit 0
