# shellcheck shell=bash
if [ -n "$TBURL" ]; then
  say "the zizizoz-tail binary laid over the tarball's (sha256-pinned)"
  lay_binary "$TBURL" "$TBSHA" "$PFX/bin/zizizoz-tail" "tail binary"
fi
say "the tail on member $MEMBER: one lease row for $ESTATE in the directory — primary or warm standby (K11 C4)"
cat >/etc/systemd/system/zizizoz-tail.service <<UNIT || die "the tail unit could not be written"
[Unit]
Description=$(unit_text "ZizizOZ $V tail on estate member $MEMBER of $ESTATE (the lease holder writes; the other member is the warm standby)")
Wants=network-online.target
After=network-online.target zizizoz-estate.service
ConditionPathExists=$TAIL_ENV

[Service]
Type=simple
User=zizizoz
Group=zizizoz
Environment=RUST_LOG=info
Environment=$(unit_q "ZIZIZOZ_TAIL_LEASE_SYSTEM=$ESTATE")
Environment=ZIZIZOZ_TAIL_LEASE_HOLDER=tail@$IID
Environment=ZIZIZOZ_TAIL_LEASE_ZONE=$AZ
Environment=ZIZIZOZ_TAIL_LEASE_TERM_MS=$TERM_MS
EnvironmentFile=$ENVF
EnvironmentFile=$TAIL_ENV
ExecStart=$PFX/bin/zizizoz-tail \$ZIZIZOZ_TAIL_ARGS
Restart=always
RestartSec=2

[Install]
WantedBy=multi-user.target
UNIT
systemctl daemon-reload
systemctl enable zizizoz-tail.service || die "systemctl enable zizizoz-tail failed"
if [ -e "$TAIL_ENV" ]; then
  systemctl start zizizoz-tail.service || die "systemctl start zizizoz-tail failed"
  echo "ZIZIZOZ-ESTATE-TAIL STARTED member $MEMBER holder tail@$IID zone $AZ"
else
  echo "ZIZIZOZ-ESTATE-TAIL WAITING member $MEMBER: no lake plane coordinate at $TAIL_ENV (the safekeeper, pageserver, schema source, catalog and store the tail streams through); the unit stands inactive — nothing faked"
fi
