#!/bin/bash
# dizazuzaviru: reports the first boot's run of the overlay's user_data_append from its record.
E=/var/lib/dizazuzaviru/overlay-user-data.exit L=/var/log/dizazuzaviru/overlay-user-data.log
waited=0
until [ -s "$E" ]; do
  if [ "$waited" -ge 840 ]; then
    echo "DIZAZUZAVIRU-OVERLAY-USER-DATA exit=-1 finished_at=- log=$L (no record within 840 s: the first boot has not finished the append, or never ran it)"
    exit 1
  fi
  sleep 5
  waited=$((waited + 5))
done
rc=$(sed -n 's/^exit=//p' "$E" | head -n 1)
f=$(sed -n 's/^finished_at=//p' "$E" | head -n 1)
tail -n 20 "$L" 2>/dev/null | sed 's/^/DIZAZUZAVIRU-OVERLAY-USER-DATA-LOG: /'
echo "DIZAZUZAVIRU-OVERLAY-USER-DATA exit=${rc:--1} finished_at=$f log=$L"
case $rc in '' | *[!0-9]*) exit 1 ;; *) exit "$rc" ;; esac
