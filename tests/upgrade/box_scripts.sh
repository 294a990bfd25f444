#!/bin/bash
# Runs the upgrade's box scripts for real, as root, on one throw-away box: every case in a row,
# in one process, each case starting from what the cases before it left (as the steps of one
# upgrade do).
#   unshare --user --map-root-user --mount bash box_scripts.sh OUT SCRIPTS URL SHA
# Inside the mount namespace /etc and /opt are fresh tmpfs mounts (/etc gets copies of the few
# files programs read, never links to the real ones), so nothing a script writes reaches the
# host. Stand-ins for systemctl, journalctl and setpriv come first on PATH and keep their
# record under OUT/.stub; the release's own stand-ins (bin/zizizoz, pg_install/v17/bin/psql)
# come from the archive the loopback server at URL hands out. The unit names come from the
# environment (BOX_UNIT, BOX_TIMER), as the program fills them into the scripts.
# Each case NAME leaves OUT/NAME/ with stdout, stderr, status, tree (every path under /opt and
# /etc/zizizoz with its mode), log (the stand-ins' record), releases (what each prefix's
# executable says it is), copies of bootstrap-complete and the box's unit file, and what /opt
# held before and after it (opt.before, opt.after: every path with its type and mode, every
# file with its size and digest) with the room it had free before (free.before, in KiB).
# BIG_URL and BIG_SHA (from the environment) name a release whose archive carries a payload
# that neither zstd nor tar makes smaller, for the fetches on a small disk at the end.
# SIGNALLED_URL hands out the release at URL again, for the fetches ended by a signal.
set -euo pipefail
out=$1 scripts=$2 url=$3 sha=$4

real=$(mktemp -d)
mount --bind /etc "$real"
mount -t tmpfs -o mode=0755 tmpfs /etc
for f in passwd group nsswitch.conf ld.so.cache ld.so.conf ld.so.conf.d alternatives localtime \
  hosts; do
  if [ -e "$real/$f" ]; then cp -a "$real/$f" /etc/; fi
done
umount "$real"
rmdir "$real"
mount -t tmpfs -o mode=0755 tmpfs /opt
mkdir -p /etc/systemd/system /etc/zizizoz

export STUB_STATE=$out/.stub
stubs=$out/.stubs mvfail=$out/.mvfail
mkdir -p "$STUB_STATE" "$stubs" "$mvfail"
: >"$STUB_STATE/log"

cat >"$stubs/systemctl" <<'STUB'
#!/bin/bash
echo "systemctl $*" >>"$STUB_STATE/log"
cmd=$1
shift
quiet=0
if [ "${1-}" = --quiet ]; then quiet=1; shift; fi
case $cmd in
  is-active)
    s=$(cat "$STUB_STATE/unit.$1" 2>/dev/null || echo inactive)
    [ "$quiet" = 1 ] || echo "$s"
    [ "$s" = active ]
    ;;
  start) for u in "$@"; do echo active >"$STUB_STATE/unit.$u"; done ;;
  stop) for u in "$@"; do echo inactive >"$STUB_STATE/unit.$u"; done ;;
  list-unit-files)
    for u in "$@"; do
      case $u in -*) continue ;; esac
      if [ -e "/etc/systemd/system/$u" ]; then echo "$u enabled enabled"; fi
    done
    ;;
esac
STUB
cat >"$stubs/journalctl" <<'STUB'
#!/bin/bash
echo "journalctl $*" >>"$STUB_STATE/log"
echo "journal line of $2"
STUB
cat >"$stubs/setpriv" <<'STUB'
#!/bin/bash
echo "setpriv $*" >>"$STUB_STATE/log"
while [[ ${1-} == --* ]]; do shift; done
exec "$@"
STUB
# A move that fails whenever it would move the side prefix, as a full or read-only disk would.
cat >"$mvfail/mv" <<'STUB'
#!/bin/bash
for a in "$@"; do
  case $a in /opt/zizizoz-*) echo "mv: cannot move '$a': No space left on device" >&2; exit 1 ;; esac
done
exec /bin/mv "$@"
STUB
chmod 0755 "$stubs"/* "$mvfail"/*

# The box as its first boot left it, on release $1, its service active.
reset_box() {
  rm -rf /opt/* /etc/zizizoz/* "/etc/systemd/system/$BOX_TIMER" "$STUB_STATE"/unit.*
  mkdir -p /opt/zizizoz/bin /opt/zizizoz/pg_install/v17/bin
  printf '#!/bin/bash\necho "zizizoz %s (the old build)"\n' "$1" >/opt/zizizoz/bin/zizizoz
  chmod 0755 /opt/zizizoz/bin/zizizoz
  printf '%s\n' "$1" >/etc/zizizoz/bootstrap-complete
  # The password ends in a line feed, which the start must hand psql byte for byte.
  printf 'pa ss\n' >/etc/zizizoz/pg-password
  printf 'ZIZIZOZ_PG_DISTRIB=/opt/zizizoz/pg_install\nZIZIZOZ_FROM_BOX_ENV=1\n' \
    >/etc/zizizoz/box.env
  printf '[Unit]\nDescription=ZizizOZ %s box (zizizoz serve), shape (b) store s3://b/p\n' "$1" \
    >"/etc/systemd/system/$BOX_UNIT"
  echo active >"$STUB_STATE/unit.$BOX_UNIT"
}

# Every path under /opt with its type and mode, and every file's size and digest.
opt_listing() {
  find /opt -mindepth 1 \( -type f -printf '%p f %m %s\n' \) -o \( ! -type f -printf '%p %y %m\n' \) \
    | sort
  find /opt -type f -exec sha256sum {} + | sort -k 2
}

# run_case NAME STEP ARGS...: the step's script run as the post-install wrapper runs it (as
# root, umask 077), then what it left. EXTRA_PATH puts more stand-ins first.
run_case() {
  local name=$1 step=$2
  shift 2
  mkdir -p "$out/$name"
  opt_listing >"$out/$name/opt.before"
  df -Pk /opt | awk 'NR == 2 { print $4 }' >"$out/$name/free.before"
  local started
  started=$(date +%s%N)
  set +e
  (
    umask 077
    PATH="${EXTRA_PATH:+$EXTRA_PATH:}$stubs:/usr/bin:/bin:/usr/sbin:/sbin" \
      bash "$scripts/$step.sh" "$@" >"$out/$name/stdout" 2>"$out/$name/stderr" </dev/null
  )
  echo "$?" >"$out/$name/status"
  set -e
  echo "$((($(date +%s%N) - started) / 1000000))" >"$out/$name/ms"
  find /opt /etc/zizizoz -mindepth 1 -printf '%p %m\n' | sort >"$out/$name/tree"
  opt_listing >"$out/$name/opt.after"
  cp "$STUB_STATE/log" "$out/$name/log"
  # What each prefix's executable says it is (the stand-ins' record of it is not the case's).
  local p
  for p in /opt/zizizoz /opt/zizizoz-* /opt/zizizoz.prev-*; do
    if [ -x "$p/bin/zizizoz" ]; then echo "$p: $("$p/bin/zizizoz" --version 2>&1 | head -n 1)"; fi
  done >"$out/$name/releases"
  : >"$STUB_STATE/log"
  if [ -e /etc/zizizoz/bootstrap-complete ]; then
    cp /etc/zizizoz/bootstrap-complete "$out/$name/bootstrap-complete"
  fi
  cp "/etc/systemd/system/$BOX_UNIT" "$out/$name/unit"
}

# run_signalled NAME SIGNAL TO: the fetch of the release at SIGNALLED_URL sent SIGNAL once its
# install has laid out part of the side prefix, to its whole process group (TO "group", as a
# command channel or a terminal sends it) or to the fetch's own process alone ("alone"), then
# what it left (as run_case; opt.during is what /opt held when the signal went).
run_signalled() {
  local name=$1 sig=$2 to=$3 pid
  local hold=$out/$name/hold
  mkdir -p "$out/$name"
  opt_listing >"$out/$name/opt.before"
  set +e
  # A job of its own process group, which (unlike a background job without job control) does
  # not ignore SIGINT.
  set -m
  (
    umask 077
    INSTALL_HOLD=$hold PATH="$stubs:/usr/bin:/bin:/usr/sbin:/sbin" exec bash \
      "$scripts/upgrade-1-fetch.sh" 1.5.7.20 "$SIGNALLED_URL" "$sha" >"$out/$name/stdout" \
      2>"$out/$name/stderr" </dev/null
  ) &
  pid=$!
  set +m
  for _ in $(seq 1 1500); do
    if [ -e "$hold" ]; then break; fi
    sleep 0.02
  done
  opt_listing >"$out/$name/opt.during"
  if [ "$to" = group ]; then kill -s "$sig" -- "-$pid"; else kill -s "$sig" "$pid"; fi
  : >"$hold.go"
  wait "$pid"
  echo "$?" >"$out/$name/status"
  set -e
  opt_listing >"$out/$name/opt.after"
}

reset_box 1.5.7.18
run_case fetch_wrong_sha upgrade-1-fetch 1.5.7.20 "$url" "$(printf 'f%.0s' {1..64})"
run_case fetch_missing upgrade-1-fetch 1.5.7.20 "${url%/*}/missing.tar.zst" "$sha"

reset_box 1.5.7.18
: >"/etc/systemd/system/$BOX_TIMER"
run_case fetch_ok upgrade-1-fetch 1.5.7.20 "$url" "$sha"
# The fetched prefix, for the box further down that starts again from its fetch.
cp -a /opt/zizizoz-1.5.7.20 "$out/.fetched"
run_case fetch_again upgrade-1-fetch 1.5.7.20 "$url" "$sha"
run_case swap_while_active upgrade-3-swap 1.5.7.18 1.5.7.20
run_case start_before_swap upgrade-4-start 1.5.7.20
run_case stop_ok upgrade-2-stop
run_case stop_again upgrade-2-stop

cp /bin/sleep /opt/zizizoz/bin/held
/opt/zizizoz/bin/held 60 &
held=$!
run_case swap_while_held upgrade-3-swap 1.5.7.18 1.5.7.20
echo "$held" >"$out/swap_while_held/held"
kill "$held"
wait "$held" 2>/dev/null || :
rm /opt/zizizoz/bin/held

EXTRA_PATH=$mvfail run_case swap_second_move_fails upgrade-3-swap 1.5.7.18 1.5.7.20
run_case swap_ok upgrade-3-swap 1.5.7.18 1.5.7.20
run_case swap_again upgrade-3-swap 1.5.7.18 1.5.7.20

# A release fetched beside the box, which runs 1.5.7.20 now: a swap from 1.5.7.18 (what a state
# that still says 1.5.7.18 would ask for) and one whose previous prefix holds no marked release.
mkdir -p /opt/zizizoz-1.5.7.19/bin
printf '#!/bin/bash\necho "zizizoz 1.5.7.19 (a fetched build)"\n' >/opt/zizizoz-1.5.7.19/bin/zizizoz
chmod 0755 /opt/zizizoz-1.5.7.19/bin/zizizoz
run_case swap_from_another_release upgrade-3-swap 1.5.7.18 1.5.7.19
mkdir -p /opt/zizizoz.prev-1.5.7.20/bin
printf '#!/bin/bash\necho "zizizoz (something left here)"\n' >/opt/zizizoz.prev-1.5.7.20/bin/zizizoz
chmod 0755 /opt/zizizoz.prev-1.5.7.20/bin/zizizoz
run_case swap_over_an_unmarked_prefix upgrade-3-swap 1.5.7.20 1.5.7.19
rm -rf /opt/zizizoz-1.5.7.19 /opt/zizizoz.prev-1.5.7.20
run_case start_ok upgrade-4-start 1.5.7.20
cp "$STUB_STATE/psql.pw" "$out/start_ok/psql.pw"
run_case migrate_ok upgrade-5-migrate
MIGRATE_RC=4 MIGRATE_LAST='tenant b: refused (locked)' run_case migrate_fails upgrade-5-migrate
run_case lake upgrade-7-lake

# A swap whose marker cannot be written once the prefixes moved (/etc/zizizoz remounted
# read-only), then the same step once it can be, and the start after it.
reset_box 1.5.7.18
cp -a "$out/.fetched" /opt/zizizoz-1.5.7.20
echo inactive >"$STUB_STATE/unit.$BOX_UNIT"
mount --bind /etc/zizizoz /etc/zizizoz
mount -o remount,bind,ro /etc/zizizoz
run_case swap_marker_fails upgrade-3-swap 1.5.7.18 1.5.7.20
umount /etc/zizizoz
run_case swap_marker_written upgrade-3-swap 1.5.7.18 1.5.7.20
run_case start_after_marker upgrade-4-start 1.5.7.20

# Fetches on a small disk: /opt a tmpfs of SIZE with room for the live release and only part of
# what the fetch writes (BIG_URL's archive, its unpacked tree and the installed prefix take a
# little over 1 MiB each).
small_opt() {
  umount /opt
  mount -t tmpfs -o "size=$1,mode=0755" tmpfs /opt
  reset_box 1.5.7.18
}
small_opt 512k
run_case fetch_full_download upgrade-1-fetch 1.5.7.20 "$BIG_URL" "$BIG_SHA"
small_opt 1536k
run_case fetch_full_unpack upgrade-1-fetch 1.5.7.20 "$BIG_URL" "$BIG_SHA"
small_opt 2560k
run_case fetch_full_install upgrade-1-fetch 1.5.7.20 "$BIG_URL" "$BIG_SHA"
# A side prefix a stopped fetch left half installed, which holds most of the room: it goes
# before the download, which then fits, and the unpack does not.
small_opt 1536k
mkdir -p /opt/zizizoz-1.5.7.20/share
head -c 1048576 /dev/zero >/opt/zizizoz-1.5.7.20/share/payload
run_case fetch_over_a_leftover upgrade-1-fetch 1.5.7.20 "$BIG_URL" "$BIG_SHA"
# Room enough, and the release's own installer step fails once the prefix is laid out; then the
# same fetch once it holds.
small_opt 8m
SHIM_RC=1 run_case fetch_shim_fails upgrade-1-fetch 1.5.7.20 "$BIG_URL" "$BIG_SHA"
run_case fetch_after_room upgrade-1-fetch 1.5.7.20 "$BIG_URL" "$BIG_SHA"
# A box whose live prefix is a link to a directory of the side prefix's name.
reset_box 1.5.7.18
mv /opt/zizizoz /opt/zizizoz-1.5.7.20
ln -s zizizoz-1.5.7.20 /opt/zizizoz
run_case fetch_into_the_live_prefix upgrade-1-fetch 1.5.7.20 "$BIG_URL" "$BIG_SHA"
# Fetches ended by a signal while the release's installer is half-way through the side prefix.
for sig in TERM INT HUP; do
  reset_box 1.5.7.18
  run_signalled "fetch_sig${sig}" "$sig" group
done
# To the fetch alone, the installer runs on to its end; the fetch cleans up once it has.
reset_box 1.5.7.18
run_signalled fetch_sigTERM_alone TERM alone
