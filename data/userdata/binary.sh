# shellcheck shell=bash
# A single executable laid over the release's: $1 URL, $2 SHA-256, $3 target, $4 its name in
# messages ("binary", "tail binary").
lay_binary() {
  local got
  curl -fsSL --retry 5 --retry-delay 5 --retry-connrefused -o "$3.new" "$1" \
    || die "$4 download failed"
  got=$(sha256sum "$3.new" | cut -d' ' -f1)
  [ "$got" = "${2,,}" ] || die "$4 sha256 MISMATCH want $2 got $got — refusing to install"
  echo "$4 sha256 VERIFIED $got"
  if zstd -tq "$3.new" 2>/dev/null; then
    zstd -dcq "$3.new" >"$3.unz" && mv -f "$3.unz" "$3.new" || die "$4 unpack failed"
  fi
  chmod 0755 "$3.new" && mv -f "$3.new" "$3" || die "$4 install failed"
}
