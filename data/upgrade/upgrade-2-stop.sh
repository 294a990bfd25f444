#!/bin/bash
# dizazuzaviru upgrade step upgrade-2-stop: the catalog sync timer stopped where the box has one,
# then the box's service; the moment just before the service's stop starts the downtime clock
# (the box's own clock). Reversible: the box is only stopped, on the old release.
#   upgrade-2-stop.sh
set -u
UNIT=@@UNIT@@ SYNC=@@SYNC@@ TIMER=@@TIMER@@
die() {
  echo "dizazuzaviru-upgrade stop: FATAL: $1" >&2
  exit 1
}
OLD=$(head -n 1 /etc/zizizoz/bootstrap-complete 2>/dev/null)
OLD=${OLD:-unknown}

timer=0
if systemctl list-unit-files --no-legend "$TIMER" 2>/dev/null | grep -qF "$TIMER"; then
  timer=1
  systemctl stop "$TIMER" || die "systemctl stop $TIMER failed"
  echo "sync timer stopped (its stop archive is written by the box's stop, PartOf=$UNIT)"
else
  echo "no catalog sync timer on this box (the lake is on the cache disk: an ZizizOZ before 1.5.7.19)"
fi

if systemctl is-active --quiet "$UNIT"; then
  t0=$(date -u +%s%3N)
  systemctl stop "$UNIT" || die "systemctl stop $UNIT failed"
  echo "stopped_epoch_ms=$t0"
  echo "stopped_at=$(date -u -d "@$((t0 / 1000))" +%Y-%m-%dT%H:%M:%SZ)"
else
  echo "$UNIT was not active ($(systemctl is-active "$UNIT" 2>/dev/null)); nothing to stop"
  echo "stop=already"
fi

if [ "$timer" = 1 ]; then
  journalctl -u "$SYNC" -n 3 --no-pager 2>&1 | while IFS= read -r line; do
    echo "stop-archive: $line"
  done
fi
echo "the box is STOPPED on the old artifact ($OLD); reversible by hand: systemctl start $UNIT"
echo "stop=ok"
exit 0
