#!/bin/bash
# dizazuzaviru upgrade step upgrade-7-lake: `zizizoz lake list` on the box, as the service user:
# the lake's catalog read back through the new release. Exits with its status.
#   upgrade-7-lake.sh
set -u
set -a
# shellcheck source=/dev/null
. /etc/zizizoz/box.env
set +a
out=$(ZIZIZOZ_LISTEN_ADDRESS=127.0.0.1 HOME=/var/lib/zizizoz \
  setpriv --reuid=zizizoz --regid=zizizoz --init-groups \
  /opt/zizizoz/bin/zizizoz lake list --data-dir /var/lib/zizizoz 2>&1)
rc=$?
printf '%s\n' "$out" | head -n 60
echo "lake_list_exit=$rc"
exit "$rc"
