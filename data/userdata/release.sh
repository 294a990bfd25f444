# shellcheck shell=bash
# The release archive, refused unless its SHA-256 is the pinned one, installed by its install.sh.
install_release() {
  local got d
  say "download and install $V"
  mkdir -p "$SRC" || die "no $SRC"
  curl -fsSL --retry 5 --retry-delay 5 --retry-connrefused -o "$SRC/a.tar.zst" "$URL" \
    || die "download failed: $URL"
  got=$(sha256sum "$SRC/a.tar.zst" | cut -d' ' -f1)
  [ "$got" = "$SHA" ] || die "sha256 MISMATCH want $SHA got $got — refusing to install"
  echo "sha256 VERIFIED $got"
  zstd -dcq "$SRC/a.tar.zst" | tar -x -C "$SRC" || die "unpack failed"
  d=$(find "$SRC" -mindepth 1 -maxdepth 1 -type d | sort | head -n 1)
  if [ -z "$d" ] || [ ! -f "$d/install.sh" ]; then die "no install.sh in the artifact"; fi
  bash "$d/install.sh" --prefix "$PFX" || die "install.sh failed"
  rm -rf "$SRC"
  "$PFX/bin/zizizoz" pg-extension-shim install --pg-distrib "$PFX/pg_install" \
    || die "pg-extension-shim failed"
}
