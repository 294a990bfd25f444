#!/usr/bin/env python3
"""A stateful fake of the Cloudflare API v4 for tests, on 127.0.0.1 only.

    cloudflare_fake.py --port N --seed seed.json --log requests.jsonl --dump state.json

It serves, under /client/v4, the requests the tool makes of Cloudflare: zones and accounts
listings, tunnels (list, get, create, configurations, connections, delete) and DNS records (list
with filters, get, create, delete), in Cloudflare's envelope {success, errors, messages, result,
result_info}. The seed is a JSON object:

    "token"     the API token every request must carry as "Authorization: Bearer <token>"
                (absent: any token is taken); a wrong one gets 403 with error 10000
    "tokens"    {token: {"accounts": [ids], "zones": [ids]}}: in place of "token", several tokens,
                each reaching only its own accounts and zones, as Cloudflare scopes a token: a
                request must carry one of them (else 403 with error 10000), the accounts and
                zones listings show only what its token reaches, and a request under an account
                or zone its token does not reach gets 403 with error 9109
    "accounts"  [{"id", "name"}]
    "zones"     [{"id", "name"}]
    "tunnels"   [{"account", "id", "name", "deleted_at" (null), "config" (an object or null)}]
    "records"   [{"zone", "id", "type", "name", "content", "proxied", "ttl", "comment"}]
    "paging"    {"max_per_page": n (serve at most n items a page, whatever per_page asks,
                 so that any listing splits over pages), "result_info": "whole" (the default:
                 page, per_page, count, total_count, total_pages), "no_total_pages" (the same
                 without total_pages) or "none" (no result_info at all), "empty_first_pages": n
                 (the first n pages of a listing come back empty and its items follow from page
                 n + 1 on, total_pages and total_count counting the empty pages, as a peer that
                 pages a filtered listing before it filters it), "empty_pages_query": a text
                 (only listings whose query holds it page so; every listing when not given)}
    "faults"    [{"method", "path_prefix" or "path", "query_contains", "after", "times", and a
                 reply: "status", "body" or "json", "headers", "delay_ms", "close"}]: a request
                that matches a fault (method, prefix of the path under the root or the whole
                path, query text) gets that reply instead of being served, once the first
                "after" (default 0) matching requests were served as usual; "times" (default 1)
                counts how often, -1 for always.

A test changes the faults while the fake runs with POST /__fake/faults and a JSON array of faults
as the body, which takes the place of every fault the fake held (an empty array clears them),
and the paging with POST /__fake/paging and a JSON object in the seed's "paging" form, which takes
the place of the paging the fake held. Neither request is logged or served as the API.

Every request is appended to the log as one JSON line (method, path with query, headers with
lower-case names, body text, client_port) before its reply is sent, as tests/fakes/http_fake.py
does. After every request the state (accounts, zones, tunnels with their configuration and a
count of connection deletes, records) is written to the dump file by an atomic rename. A
tunnel's secret is checked (base64 of at least 32 bytes) and never kept: the dump holds only its
decoded length.
"""

import argparse
import base64
import binascii
import datetime
import http.server
import json
import os
import secrets
import socket
import socketserver
import threading
import time
import urllib.parse
import uuid

ROOT = "/client/v4"


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def error(code, message):
    return {"code": code, "message": message}


class Reply(Exception):
    """Ends a handler with a status and an envelope."""

    def __init__(self, status, errors):
        super().__init__(errors)
        self.status = status
        self.errors = errors


class State:
    def __init__(self, seed, dump_path):
        self.token = seed.get("token")
        self.tokens = seed.get("tokens")
        # The token of the request being served, when "tokens" scopes them.
        self.scope = None
        self.accounts = list(seed.get("accounts", []))
        self.zones = list(seed.get("zones", []))
        self.tunnels = []
        for t in seed.get("tunnels", []):
            tunnel = {"deleted_at": None, "config": None, "created_at": now(),
                      "connections_deleted": 0, "secret_bytes": 0, "config_src": "cloudflare"}
            tunnel.update(t)
            self.tunnels.append(tunnel)
        self.records = []
        for r in seed.get("records", []):
            record = {"proxied": False, "ttl": 1, "comment": None}
            record.update(r)
            self.records.append(record)
        self.faults = [dict(f) for f in seed.get("faults", [])]
        self.paging = dict(seed.get("paging", {}))
        # The query text of the request being served, for paging that applies to some listings.
        self.query_text = ""
        self.dump_path = dump_path
        self.lock = threading.Lock()

    def dump(self):
        document = {"accounts": self.accounts, "zones": self.zones, "tunnels": self.tunnels,
                    "records": self.records}
        temporary = self.dump_path + ".tmp"
        with open(temporary, "w", encoding="utf-8") as out:
            json.dump(document, out, sort_keys=True, indent=1)
        os.replace(temporary, self.dump_path)

    def fault_for(self, method, path, query):
        for fault in self.faults:
            if "method" in fault and fault["method"].upper() != method:
                continue
            if "path_prefix" in fault and not path.startswith(fault["path_prefix"]):
                continue
            if "path" in fault and path != fault["path"]:
                continue
            if "query_contains" in fault and fault["query_contains"] not in query:
                continue
            if fault.get("after", 0) > 0:
                fault["after"] -= 1
                continue
            times = fault.get("times", 1)
            if times == 0:
                continue
            if times > 0:
                fault["times"] = times - 1
            return fault
        return None

    # -- lookups ---------------------------------------------------------------------------

    def account(self, account_id):
        for a in self.accounts:
            if a["id"] == account_id:
                return a
        raise Reply(400, [error(7003, "Could not route to /accounts/%s, perhaps your object "
                                      "identifier is invalid?" % account_id)])

    def zone(self, zone_id):
        for z in self.zones:
            if z["id"] == zone_id:
                return z
        raise Reply(400, [error(7003, "Could not route to /zones/%s, perhaps your object "
                                      "identifier is invalid?" % zone_id)])

    def tunnel(self, account_id, tunnel_id):
        for t in self.tunnels:
            if t["account"] == account_id and t["id"] == tunnel_id:
                return t
        raise Reply(404, [error(1003, "Tunnel not found")])

    def record(self, zone_id, record_id):
        for r in self.records:
            if r["zone"] == zone_id and r["id"] == record_id:
                return r
        raise Reply(404, [error(81044, "Record does not exist.")])


def page_of(state, items, query, default_per_page):
    per_page = int(query.get("per_page", [default_per_page])[0])
    if "max_per_page" in state.paging:
        per_page = min(per_page, int(state.paging["max_per_page"]))
    page = int(query.get("page", ["1"])[0])
    empty = int(state.paging.get("empty_first_pages", 0))
    if empty and state.paging.get("empty_pages_query", "") not in state.query_text:
        empty = 0
    start = (page - 1 - empty) * per_page
    chosen = items[start:start + per_page] if page > empty else []
    total_pages = (len(items) + per_page - 1) // per_page if per_page else 0
    if empty:
        total_pages = max(total_pages, 1) + empty
    form = state.paging.get("result_info", "whole")
    if form == "none":
        return chosen, None
    info = {"page": page, "per_page": per_page, "count": len(chosen),
            "total_count": len(items) + empty * per_page if empty else len(items)}
    if form != "no_total_pages":
        info["total_pages"] = total_pages
    return chosen, info


def tunnel_view(t):
    return {"id": t["id"], "name": t["name"], "account_tag": t["account"],
            "created_at": t["created_at"], "deleted_at": t["deleted_at"],
            "status": "inactive", "remote_config": t.get("config_src") == "cloudflare",
            "connections": [], "tun_type": "cfd_tunnel"}


def record_view(r):
    view = {k: v for k, v in r.items() if k != "zone"}
    view["zone_id"] = r["zone"]
    return view


class Api:
    """One request against the state: returns (status, result, result_info)."""

    def __init__(self, state):
        self.state = state

    def reaches(self, kind, ident):
        scope = self.state.scope
        return scope is None or ident in scope.get(kind, [])

    def handle(self, method, parts, query, body):
        s = self.state
        if len(parts) >= 2 and parts[0] in ("accounts", "zones") \
                and not self.reaches(parts[0], parts[1]):
            raise Reply(403, [error(9109, "Unauthorized to access requested resource")])
        if parts == ["zones"] and method == "GET":
            zones = [z for z in s.zones if self.reaches("zones", z["id"])]
            if "name" in query:
                zones = [z for z in zones if z["name"] == query["name"][0]]
            chosen, info = page_of(s, [{"id": z["id"], "name": z["name"]} for z in zones], query, 20)
            return 200, chosen, info
        if parts == ["accounts"] and method == "GET":
            chosen, info = page_of(s, [{"id": a["id"], "name": a.get("name", a["id"])}
                                       for a in s.accounts if self.reaches("accounts", a["id"])],
                                   query, 20)
            return 200, chosen, info
        if len(parts) >= 3 and parts[0] == "accounts" and parts[2] == "cfd_tunnel":
            s.account(parts[1])
            return self.tunnels(method, parts[1], parts[3:], query, body)
        if len(parts) >= 3 and parts[0] == "zones" and parts[2] == "dns_records":
            s.zone(parts[1])
            return self.records(method, parts[1], parts[3:], query, body)
        raise Reply(404, [error(7000, "No route for that URI")])

    def tunnels(self, method, account, rest, query, body):
        s = self.state
        if not rest and method == "GET":
            items = [t for t in s.tunnels if t["account"] == account]
            if query.get("is_deleted", [""])[0] == "false":
                items = [t for t in items if t["deleted_at"] is None]
            if "name" in query:
                items = [t for t in items if t["name"] == query["name"][0]]
            chosen, info = page_of(s, [tunnel_view(t) for t in items], query, 20)
            return 200, chosen, info
        if not rest and method == "POST":
            name = body.get("name") if isinstance(body, dict) else None
            if not isinstance(name, str) or not name:
                raise Reply(400, [error(1001, "tunnel name is required")])
            secret_bytes = 0
            if "tunnel_secret" in body:
                try:
                    secret_bytes = len(base64.b64decode(body["tunnel_secret"], validate=True))
                except (binascii.Error, TypeError):
                    raise Reply(400, [error(1001, "tunnel_secret is not base64")])
                if secret_bytes < 32:
                    raise Reply(400, [error(1001, "tunnel_secret must be at least 32 bytes")])
            if any(t["account"] == account and t["name"] == name and t["deleted_at"] is None
                   for t in s.tunnels):
                raise Reply(409, [error(1013, "You already have a tunnel with this name.")])
            tunnel = {"account": account, "id": str(uuid.uuid4()), "name": name,
                      "created_at": now(), "deleted_at": None, "config": None,
                      "config_src": body.get("config_src", "local"),
                      "connections_deleted": 0, "secret_bytes": secret_bytes}
            s.tunnels.append(tunnel)
            return 200, tunnel_view(tunnel), None
        if len(rest) == 1 and method == "GET":
            return 200, tunnel_view(s.tunnel(account, rest[0])), None
        if len(rest) == 1 and method == "DELETE":
            tunnel = s.tunnel(account, rest[0])
            if tunnel["deleted_at"] is not None:
                raise Reply(400, [error(1022, "Tunnel has already been deleted")])
            tunnel["deleted_at"] = now()
            return 200, tunnel_view(tunnel), None
        if len(rest) == 2 and rest[1] == "configurations":
            tunnel = s.tunnel(account, rest[0])
            if method == "PUT":
                config = body.get("config") if isinstance(body, dict) else None
                if not isinstance(config, dict):
                    raise Reply(400, [error(1001, "config is required")])
                tunnel["config"] = config
                tunnel["config_version"] = tunnel.get("config_version", 0) + 1
            if method in ("PUT", "GET"):
                return 200, {"tunnel_id": tunnel["id"], "account_id": account,
                             "config": tunnel["config"], "source": "cloudflare",
                             "version": tunnel.get("config_version", 0)}, None
        if len(rest) == 2 and rest[1] == "connections" and method == "DELETE":
            tunnel = s.tunnel(account, rest[0])
            tunnel["connections_deleted"] += 1
            return 200, None, None
        raise Reply(404, [error(7000, "No route for that URI")])

    def records(self, method, zone, rest, query, body):
        s = self.state
        if not rest and method == "GET":
            items = [r for r in s.records if r["zone"] == zone]
            if "type" in query:
                items = [r for r in items if r["type"] == query["type"][0]]
            if "name" in query:
                items = [r for r in items if r["name"] == query["name"][0]]
            if "proxied" in query:
                wanted = query["proxied"][0] == "true"
                items = [r for r in items if bool(r.get("proxied")) == wanted]
            if "comment.startswith" in query:
                prefix = query["comment.startswith"][0]
                items = [r for r in items if (r.get("comment") or "").startswith(prefix)]
            chosen, info = page_of(s, [record_view(r) for r in items], query, 100)
            return 200, chosen, info
        if not rest and method == "POST":
            if not isinstance(body, dict):
                raise Reply(400, [error(9207, "Request body is invalid.")])
            kind, name, content = body.get("type"), body.get("name"), body.get("content")
            if kind not in ("A", "AAAA", "CNAME", "TXT"):
                raise Reply(400, [error(9004, "DNS record type is invalid.")])
            if not isinstance(name, str) or not name or not isinstance(content, str) or not content:
                raise Reply(400, [error(9005, "Content and name are required.")])
            ttl = body.get("ttl", 1)
            if not isinstance(ttl, int) or isinstance(ttl, bool) or not (ttl == 1 or 60 <= ttl <= 86400):
                raise Reply(400, [error(9021, "Invalid TTL. Must be between 60 and 86400 seconds, or 1 for Automatic.")])
            comment = body.get("comment")
            # 100 characters is the comment limit of Cloudflare's free and pro plans.
            if comment is not None and (not isinstance(comment, str) or len(comment) > 100):
                raise Reply(400, [error(9102, "DNS record comment is invalid.")])
            same_name = [r for r in s.records if r["zone"] == zone and r["name"] == name]
            if any(r["type"] == kind and r["content"] == content for r in same_name):
                raise Reply(400, [error(81058, "An identical record already exists.")])
            if any(r["type"] == "CNAME" or kind == "CNAME" for r in same_name
                   if r["type"] in ("A", "AAAA", "CNAME")):
                raise Reply(400, [error(81053, "An A, AAAA, or CNAME record with that host already exists.")])
            record = {"zone": zone, "id": secrets.token_hex(16), "type": kind, "name": name,
                      "content": content, "proxied": bool(body.get("proxied", False)),
                      "ttl": ttl, "comment": comment}
            s.records.append(record)
            return 200, record_view(record), None
        if len(rest) == 1 and method == "GET":
            return 200, record_view(s.record(zone, rest[0])), None
        if len(rest) == 1 and method == "DELETE":
            record = s.record(zone, rest[0])
            s.records.remove(record)
            return 200, {"id": record["id"]}, None
        raise Reply(404, [error(7000, "No route for that URI")])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None
    log_path = None

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        body_text = raw.decode("utf-8", errors="replace")
        state = self.state
        if self.path == "/__fake/faults" and self.command == "POST":
            try:
                faults = json.loads(body_text)
            except ValueError:
                faults = None
            if not isinstance(faults, list):
                self.send_json(400, {"error": "the faults are not a JSON array"})
                return
            with state.lock:
                state.faults = [dict(f) for f in faults]
            self.send_json(200, {"faults": len(faults)})
            return
        if self.path == "/__fake/paging" and self.command == "POST":
            try:
                paging = json.loads(body_text)
            except ValueError:
                paging = None
            if not isinstance(paging, dict):
                self.send_json(400, {"error": "the paging is not a JSON object"})
                return
            with state.lock:
                state.paging = dict(paging)
            self.send_json(200, {"paging": paging})
            return
        with state.lock:
            with open(self.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps({
                    "method": self.command,
                    "path": self.path,
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    "body": body_text,
                    "client_port": self.client_address[1],
                }, sort_keys=True) + "\n")
            path, _, query_text = self.path.partition("?")
            under = path[len(ROOT):] if path.startswith(ROOT + "/") else None
            fault = state.fault_for(self.command, under or path, query_text)
            if fault is None:
                status, envelope = self.serve(under, query_text, body_text)
                state.dump()
        if fault is not None:
            self.send_fault(fault)
            return
        self.send_json(status, envelope)

    def serve(self, under, query_text, body_text):
        state = self.state
        if under is None:
            return 404, {"success": False, "errors": [error(7000, "No route for that URI")],
                         "messages": [], "result": None}
        authorization = self.headers.get("Authorization") or ""
        if state.token is not None and authorization != "Bearer " + state.token:
            return 403, {"success": False, "errors": [error(10000, "Authentication error")],
                         "messages": [], "result": None}
        state.scope = None
        if state.tokens is not None:
            given = authorization[len("Bearer "):] if authorization.startswith("Bearer ") else None
            if given not in state.tokens:
                return 403, {"success": False, "errors": [error(10000, "Authentication error")],
                             "messages": [], "result": None}
            state.scope = state.tokens[given]
        state.query_text = query_text
        parts = [urllib.parse.unquote(p) for p in under.strip("/").split("/")]
        query = urllib.parse.parse_qs(query_text, keep_blank_values=True)
        body = None
        if body_text:
            try:
                body = json.loads(body_text)
            except ValueError:
                return 400, {"success": False, "errors": [error(6007, "Malformed JSON in request body")],
                             "messages": [], "result": None}
        try:
            status, result, info = Api(state).handle(self.command, parts, query, body)
        except Reply as reply:
            return reply.status, {"success": False, "errors": reply.errors, "messages": [],
                                  "result": None}
        except (ValueError, KeyError) as problem:
            return 400, {"success": False, "errors": [error(1001, "bad request: %s" % problem)],
                         "messages": [], "result": None}
        envelope = {"success": True, "errors": [], "messages": [], "result": result}
        if info is not None:
            envelope["result_info"] = info
        return status, envelope

    def send_json(self, status, document):
        body = json.dumps(document, separators=(",", ":")).encode()
        self.send_response_only(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def send_fault(self, fault):
        if fault.get("delay_ms"):
            time.sleep(fault["delay_ms"] / 1000.0)
        if fault.get("close"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if "json" in fault:
            body = json.dumps(fault["json"], separators=(",", ":")).encode()
        else:
            body = fault.get("body", "").encode()
        self.send_response_only(int(fault.get("status", 200)))
        for name, value in fault.get("headers", {}).items():
            self.send_header(name, str(value))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any
    do_PATCH = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--seed", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--dump", required=True)
    args = parser.parse_args()
    with open(args.seed, encoding="utf-8") as source:
        seed = json.load(source)
    Handler.state = State(seed, args.dump)
    Handler.log_path = args.log
    Handler.state.dump()
    server = Server(("127.0.0.1", args.port), Handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
