#!/bin/bash
# dizazuzaviru upgrade step upgrade-5-migrate: `zizizoz estate migrate` on the running box, as
# the service user; its output captured and its last line recorded. Exits with its status.
#   upgrade-5-migrate.sh
set -u
set -a
# shellcheck source=/dev/null
. /etc/zizizoz/box.env
set +a
out=$(ZIZIZOZ_LISTEN_ADDRESS=127.0.0.1 HOME=/var/lib/zizizoz \
  setpriv --reuid=zizizoz --regid=zizizoz --init-groups \
  /opt/zizizoz/bin/zizizoz estate migrate --data-dir /var/lib/zizizoz 2>&1)
rc=$?
# The whole output first (the wrapper keeps it all in the step's log and hands back its last
# lines), then the summary, which therefore always comes back whole: its last line is cut to
# 1000 bytes.
printf '%s\n' "$out"
echo "migrate_exit=$rc"
echo "migrate_last_line=$(printf '%s\n' "$out" | grep -v '^[[:space:]]*$' | tail -n 1 | head -c 1000)"
exit "$rc"
