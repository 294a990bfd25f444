# shellcheck shell=bash
# Values that go into other formats are escaped for them here, whatever bytes they hold.
# toml_str: a TOML basic string. unit_text: a unit's free text on one line. env_q: an
# environment-file value that bash and systemd read alike.
toml_str() {
  local s=$1 out='' c i LC_ALL=C
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case $c in
      '"') out+='\"' ;;
      '\') out+='\\' ;;
      [[:cntrl:]]) out+=$(printf '\\u%04X' "'$c") ;;
      *) out+=$c ;;
    esac
  done
  printf '"%s"' "$out"
}
unit_text() {
  local s=$1
  s=${s//[%]/%%}; s=${s//\\//}; s=${s//[[:cntrl:]]/ }
  printf '%s' "$s"
}
env_q() {
  local s=$1
  s=${s//\\/\\\\}; s=${s//\"/\\\"}; s=${s//\$/\\\$}; s=${s//\`/\\\`}
  printf '"%s"' "$s"
}
