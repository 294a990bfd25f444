# shellcheck shell=bash
say() { echo "=== $ROLE: $* ==="; }
die() {
  echo "$ROLE: FATAL: $*" >&2
  mkdir -p /etc/zizizoz && printf '%s\n' "$*" >/etc/zizizoz/bootstrap-failed
  exit 1
}
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -q -y -o DPkg::Lock::Timeout=600 "$@"; }
# A secret of the run into the variable named by $2, byte for byte (trailing line breaks kept).
# Fails when the file is missing or empty: an empty value is never used.
read_secret() {
  [ -s "/etc/dizazuzaviru/secrets/$1" ] || return 1
  IFS= read -r -d '' "$2" <"/etc/dizazuzaviru/secrets/$1" || :
}
