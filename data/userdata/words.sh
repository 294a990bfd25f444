# shellcheck shell=bash
# unit_q: one systemd command-line word, whatever bytes it holds. conn_q: a libpq
# connection-string value.
unit_q() {
  local s=$1
  s=${s//\\/\\\\}; s=${s//\"/\\\"}; s=${s//[%]/%%}; s=${s//\$/\$\$}
  s=${s//$'\n'/\\n}; s=${s//$'\r'/\\r}; s=${s//$'\t'/\\t}; s=${s//[[:cntrl:]]/ }
  printf '"%s"' "$s"
}
conn_q() {
  local s=$1
  s=${s//\\/\\\\}; s=${s//\'/\\\'}
  printf "'%s'" "$s"
}
