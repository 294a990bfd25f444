#!/bin/bash
# dizazuzaviru upgrade step upgrade-4-start: the box's service started on the new release and
# waited for until `select 1` answers on the loopback; that moment ends the downtime clock.
#   upgrade-4-start.sh TARGET
set -u
UNIT=@@UNIT@@ SYNC=@@SYNC@@ TIMER=@@TIMER@@
die() {
  echo "dizazuzaviru-upgrade start: FATAL: $1" >&2
  exit 1
}
TO=${1-}
PSQL=/opt/zizizoz/pg_install/v17/bin/psql
journal() { journalctl -u "$UNIT" -n 40 --no-pager; }

running=$(head -n 1 /etc/zizizoz/bootstrap-complete 2>/dev/null)
[ "$running" = "$TO" ] || die "/opt/zizizoz is $running, not $TO; the swap did not hold"
systemctl start "$UNIT" || die "systemctl start $UNIT failed"

# The password is read byte for byte and never printed.
PW=''
IFS= read -r -d '' PW </etc/zizizoz/pg-password || :
answered=0
end=$((SECONDS + 900))
while [ "$SECONDS" -lt "$end" ]; do
  if ! systemctl is-active --quiet "$UNIT"; then
    journal
    die "the box died before it answered"
  fi
  if [ "$(PGPASSWORD=$PW "$PSQL" -h 127.0.0.1 -p 5432 -U cloud_admin -d postgres -Atc 'select 1' 2>/dev/null)" = 1 ]; then
    answered=1
    break
  fi
  sleep 1
done
t1=$(date -u +%s%3N)
if [ "$answered" != 1 ]; then
  journal
  die "the box did not answer psql within 900 s"
fi
echo "ready_epoch_ms=$t1"
echo "ready_at=$(date -u -d "@$((t1 / 1000))" +%Y-%m-%dT%H:%M:%SZ)"

if [ -e "/etc/systemd/system/$TIMER" ]; then
  systemctl start "$SYNC" "$TIMER" && echo "sync timer started"
fi
echo "serving: $(/opt/zizizoz/bin/zizizoz --version 2>&1 | head -n 1); select 1 answered on 127.0.0.1:5432"
echo "serving=$TO"
echo "start=ok"
exit 0
