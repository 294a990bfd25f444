#!/bin/sh
# A stand-in for the ZizizOZ executable's "tenant create" and "destroy-tenant", for the tenant
# tests:
#   zizizoz_standin.sh tenant create KEY --system SYSTEM --data-dir DIR
#   zizizoz_standin.sh destroy-tenant SYSTEM KEY --data-dir DIR
# Each run appends its arguments and the variables it was given to DIR/standin-runs. With
# DIR/standin-exit holding a non-zero number it prints ten lines and exits with that number;
# otherwise a create records DIR/standin-instance (when that file holds an id) as the tenant's
# created instance in DIR/tenants/KEY/create-journal.json, a destroy removes DIR/tenants/KEY, and
# it exits 0. A destroy of a tenant it holds no journal of is refused (exit 1), as the
# executable's own is.
#
# With ZIZIZOZ_STANDIN_PYTHON naming a python with boto3, a create makes a real instance for the
# tenant through tenant_instance.py (tagged zizizoz:system and zizizoz:tenant; one that refuses
# termination when ZIZIZOZ_STANDIN_PROTECTED is 1) and records that; with ZIZIZOZ_STANDIN_KILL
# set to 1 it then kills the tool that ran it before it writes the journal, as a create stopped
# part way through. A destroy then terminates the instance its journal records, as the
# executable removes what it made. The journal names its system and tenant keys, as the
# executable's own does.
set -eu
if [ "$1" = destroy-tenant ]; then
    system=$2
    key=$3
    dir=$5
else
    system=$5
    key=$3
    dir=$7
fi
echo "$* cloud_only=${ZIZIZOZ_TENANT_CLOUD_ONLY:-} provider=${DIZAZUZAVIRU_PROVIDER:-} region=${AWS_REGION:-} stdin=$(cat | wc -c)" >>"$dir/standin-runs"
code=0
if [ -f "$dir/standin-exit" ]; then
    code=$(cat "$dir/standin-exit")
fi
if [ "$code" != 0 ]; then
    i=1
    while [ "$i" -le 8 ]; do
        echo "out line $i"
        i=$((i + 1))
    done
    echo "err line 1" >&2
    printf 'err line 2\r\n' >&2
    exit "$code"
fi
if [ "$1" = destroy-tenant ]; then
    if [ ! -f "$dir/tenants/$key/create-journal.json" ]; then
        echo "no journal of tenant $key of system $system" >&2
        exit 1
    fi
    if [ -n "${ZIZIZOZ_STANDIN_PYTHON:-}" ]; then
        made=$(sed -n 's/.*"id":"instance","status":"created","provider_id":"\([^"]*\)".*/\1/p' \
            "$dir/tenants/$key/create-journal.json")
        if [ -n "$made" ]; then
            "$ZIZIZOZ_STANDIN_PYTHON" "$(dirname "$0")/tenant_instance.py" --terminate "$made"
        fi
    fi
    rm -rf "${dir:?}/tenants/$key"
    echo "tenant $key destroyed"
    exit 0
fi
instance=""
if [ -f "$dir/standin-instance" ]; then
    instance=$(cat "$dir/standin-instance")
fi
if [ -n "${ZIZIZOZ_STANDIN_PYTHON:-}" ]; then
    protected=""
    if [ "${ZIZIZOZ_STANDIN_PROTECTED:-}" = 1 ]; then
        protected=protected
    fi
    instance=$("$ZIZIZOZ_STANDIN_PYTHON" "$(dirname "$0")/tenant_instance.py" "$system" "$key" $protected)
    if [ "${ZIZIZOZ_STANDIN_KILL:-}" = 1 ]; then
        kill -9 "$PPID"
        exit 0
    fi
fi
if [ -n "$instance" ]; then
    mkdir -p "$dir/tenants/$key"
    printf '{"system_key":"%s","tenant_key":"%s","cloud":{"steps":[{"id":"volume","status":"created","provider_id":"vol-1"},{"id":"instance","status":"created","provider_id":"%s"}]}}\n' \
        "$system" "$key" "$instance" >"$dir/tenants/$key/create-journal.json"
fi
echo "tenant $key made"
