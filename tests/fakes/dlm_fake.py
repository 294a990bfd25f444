#!/usr/bin/env python3
"""A loopback stand-in for AWS Data Lifecycle Manager, which moto lacks.

    dlm_fake.py --port N [--log requests.jsonl]

It keeps lifecycle policies in memory and answers the REST-JSON operations the tool and its
tests use: CreateLifecyclePolicy (POST /policies), GetLifecyclePolicies (GET /policies, with
policyIds, state and targetTags), GetLifecyclePolicy (GET /policies/{id}), DeleteLifecyclePolicy
(DELETE /policies/{id}), UpdateLifecyclePolicy (PATCH /policies/{id}), and the tag operations
(GET, POST, DELETE /tags/{arn}). Requests are not checked for a valid signature, only for an
Authorization header. Errors carry X-Amzn-ErrorType and a JSON body as DLM sends them.
"""

import argparse
import datetime
import http.server
import json
import secrets
import socket
import socketserver
import threading
import urllib.parse

ACCOUNT = "123456789012"


class State:
    def __init__(self, log_path):
        self.policies = {}
        self.lock = threading.Lock()
        self.log_path = log_path


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def setup(self):
        super().setup()
        # The headers and the body go out as two writes: without this the body waits for the
        # client's delayed acknowledgement of the headers, some 40 ms on every request after a
        # connection's first.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def reply(self, status, body, error_type=None):
        data = json.dumps(body).encode()
        self.send_response_only(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("x-amzn-RequestId", secrets.token_hex(16))
        if error_type:
            self.send_header("x-amzn-ErrorType", error_type)
        self.end_headers()
        self.wfile.write(data)

    def error(self, status, code, message):
        self.reply(status, {"Code": code, "Message": message}, code)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        path = urllib.parse.unquote(url.path)
        st = self.state
        if st.log_path:
            with st.lock, open(st.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps({"method": self.command, "path": self.path,
                                      "body": raw.decode("utf-8", "replace")}) + "\n")
        if "authorization" not in {k.lower() for k in self.headers.keys()}:
            return self.error(403, "AccessDeniedException", "the request is not signed")
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            return self.error(400, "InvalidRequestException", "the body is not JSON")
        with st.lock:
            return self.route(path, query, body)

    def route(self, path, query, body):
        st = self.state
        parts = [p for p in path.split("/") if p]
        if parts == ["policies"] and self.command == "POST":
            for member in ("ExecutionRoleArn", "Description", "State"):
                if not body.get(member):
                    return self.error(400, "InvalidRequestException", f"{member} is required")
            policy_id = "policy-" + secrets.token_hex(9)[:17]
            now = datetime.datetime.now(datetime.timezone.utc).isoformat()
            st.policies[policy_id] = {
                "PolicyId": policy_id,
                "Description": body.get("Description"),
                "State": body.get("State"),
                "StatusMessage": "ENABLED",
                "ExecutionRoleArn": body.get("ExecutionRoleArn"),
                "DateCreated": now,
                "DateModified": now,
                "PolicyDetails": body.get("PolicyDetails", {}),
                "Tags": dict(body.get("Tags") or {}),
                "PolicyArn": f"arn:aws:dlm:us-east-1:{ACCOUNT}:policy/{policy_id}",
                "DefaultPolicy": False,
            }
            return self.reply(200, {"PolicyId": policy_id})
        if parts == ["policies"] and self.command == "GET":
            wanted = set(query.get("policyIds", []))
            state = query.get("state", [None])[0]
            out = []
            for policy in st.policies.values():
                if wanted and policy["PolicyId"] not in wanted:
                    continue
                if state and policy["State"] != state:
                    continue
                out.append({k: policy[k] for k in ("PolicyId", "Description", "State", "Tags")}
                           | {"PolicyType": policy["PolicyDetails"].get("PolicyType",
                                                                      "EBS_SNAPSHOT_MANAGEMENT"),
                              "DefaultPolicy": False})
            return self.reply(200, {"Policies": out})
        if len(parts) == 2 and parts[0] == "policies":
            policy = st.policies.get(parts[1])
            if policy is None:
                return self.error(404, "ResourceNotFoundException",
                                  f"policy {parts[1]} does not exist")
            if self.command == "GET":
                return self.reply(200, {"Policy": policy})
            if self.command == "DELETE":
                del st.policies[parts[1]]
                return self.reply(200, {})
            if self.command == "PATCH":
                for member in ("ExecutionRoleArn", "State", "Description", "PolicyDetails"):
                    if member in body:
                        policy[member] = body[member]
                return self.reply(200, {})
        if len(parts) >= 2 and parts[0] == "tags":
            arn = "/".join(parts[1:])
            policy = next((p for p in st.policies.values() if p["PolicyArn"] == arn), None)
            if policy is None:
                return self.error(404, "ResourceNotFoundException", f"{arn} does not exist")
            if self.command == "GET":
                return self.reply(200, {"Tags": policy["Tags"]})
            if self.command == "POST":
                policy["Tags"].update(body.get("Tags") or {})
                return self.reply(200, {})
            if self.command == "DELETE":
                for key in query.get("tagKeys", []):
                    policy["Tags"].pop(key, None)
                return self.reply(200, {})
        return self.error(404, "ResourceNotFoundException", f"no operation at {path}")

    do_GET = handle_any
    do_POST = handle_any
    do_DELETE = handle_any
    do_PATCH = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", default="")
    args = parser.parse_args()
    Handler.state = State(args.log)
    Server(("127.0.0.1", args.port), Handler).serve_forever()


if __name__ == "__main__":
    main()
