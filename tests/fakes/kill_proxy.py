#!/usr/bin/env python3
"""A loopback proxy between the tool and its cloud peers that ends the tool's process at a chosen
request, for tests of what a run stopped between two requests leaves behind.

    kill_proxy.py --port N --moto URL --dlm URL --arm FILE --count FILE [--account ID]
                  [--cloudflare URL] [--answer-within SECONDS]
    kill_proxy.py --port N --upstream URL --arm FILE --count FILE [--cloudflare URL]
                  [--answer-within SECONDS]

Every request goes on to the DLM fake when its signature's scope names the "dlm" service, and to
moto otherwise; with --upstream (a peer that serves everything, such as the Azure fake) every
request goes there. With --cloudflare, a request whose path lies under the Cloudflare API root
(/client/v4) goes to the Cloudflare fake at that URL instead, and counts with the others: the
tool is given this proxy's URL and that root as its Cloudflare endpoint. The reply comes back
unchanged. With --account, moto keeps what the requests make in that account of its own (the
x-moto-account-id header), so that proxies of several accounts can share one moto without
seeing each other's resources. Before each request the proxy reads the arm file, a JSON object
{"generation", "kill_after", "pid_file"}: a new generation starts the count again from 0. The
request that brings the count to "kill_after" (0: never) is sent on and answered by the peer,
and then, before that answer is passed back, the process whose id the "pid_file" holds is
killed (SIGKILL) and its connection closed: the peer has acted on the request and the tool
never learnt of it, as when a process dies right after a reply arrives.

Each request is a point at which a run can be stopped, and the proxy splits a generation's
points into crash windows as it goes: a point is in the same window as the one before it when
its request only reads and the files the arm's "state" names (a list of glob patterns, the
run's state file) hold what they held at that point before; every other request, and every
change to those files, opens a window. Only a request whose action (the query API's, else the
JSON API's target operation) begins Describe, List, Get or Head, or that names no action and is
a GET or HEAD, reads; anything else counts as a write. The files are read once the request's
answer is known, the moment a stop after it would end the run. With "kill_at_window" (0: never)
the request that opens that window (counting from 1) ends the run as at "kill_after", once the
peer has answered it: a stop at the first point of each window visits every distinct crash of a
run once, however many reads a window holds.

The arm may also carry "faults", a list of rules that each stand for a failure of the peer or of
the way to it. A rule matches a request by its "method", a regular expression searched in its
"path", texts its "query" and its "body" must hold, and its "action" (the query API's action, else
the JSON API's target operation) (each optional); it lets the first
"after" matching requests of the generation pass (none when not given), applies to the next
"times" (1 when not given) and then lets the rest pass. What it does ("do"):
  "answer"  the request is not sent on; the proxy answers "status" with "reply" (a text, sent
            as "content_type", application/xml when not given), as a peer that refused it;
  "drop"    the request is sent on and answered by the peer, and the connection is then closed
            with no reply: the peer acted and the tool never learnt of it;
  "kill"    the request is sent on and answered, and the tool's process is then killed as at
            "kill_after".
As Route 53 does and moto does not, a CreateHostedZone whose CallerReference an earlier request
through this proxy already made a zone under is refused with HostedZoneAlreadyExists (409), and
not sent on; Route 53 keeps a caller reference after its zone is gone.

The arm may also hold "drop", a rule {"method", "path_contains", "action", "body_contains"} (each
member that is given must match; "action" is the query action of the form body, else the JSON
API's target operation): the first request of the
generation that matches it is sent on and answered by the peer, and then its connection is closed
without the answer, the process left running: the peer has acted and the reply was lost on the
way, as when a connection dies at the wrong moment.

A peer may take at most --answer-within seconds (120 when not given) to answer a request, the
test's own bound: the tool ends a request whose reply is slower than its own floor, so the test
sets this below that floor, and a peer too slow on a loaded machine then meets the test's bound,
which names itself. Such a request, and one whose peer could not be reached or broke off its
answer, is given up: its connection is closed without a reply, as the tool's own bound would
have ended it, and it is noted in the count file's "unanswered".

After each request the count file holds {"generation", "count", "killed", "matched", "dropped",
"reused", "unanswered"}: "matched" counts the requests that matched the drop rule (what the peer
got of them), "dropped" says whether one was dropped, "reused" counts the requests that came on a
connection that had carried one before, and "unanswered" lists the requests given up, each
{"request" ("<method> <path> <action>"), "seconds" (how long the proxy waited), "reason"}; it
also holds "points", one {"request" (its number), "what" ("<method> <path> <action>"), "read",
"state" (a digest of the state files), "window"} for each request whose fate is known, in that
order, and "windows", how many windows they make. A
line with the count, the method, the path, the action ("-" when it names none) and the request's
number on its connection goes to standard output.
"""

import argparse
import glob
import hashlib
import http.client
import http.server
import json
import os
import re
import signal
import socket
import socketserver
import threading
import time
import urllib.parse

HOP_BY_HOP = {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
              "trailers", "transfer-encoding", "upgrade"}


CALLER_REFERENCE = re.compile(rb"<CallerReference>(.*?)</CallerReference>", re.S)
ZONE_EXISTS = (b'<?xml version="1.0" encoding="UTF-8"?>'
               b'<ErrorResponse xmlns="https://route53.amazonaws.com/doc/2013-04-01/"><Error>'
               b"<Type>Sender</Type><Code>HostedZoneAlreadyExists</Code><Message>A hosted zone "
               b"has already been created with the specified caller reference.</Message></Error>"
               b"<RequestId>kill-proxy</RequestId></ErrorResponse>")


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.generation = None
        self.count = 0
        self.killed = False
        # Matching requests each fault rule of the generation has seen, by its place.
        self.taken = {}
        # The caller references zones were made under, for the life of the proxy.
        self.caller_references = set()
        self.matched = 0
        self.dropped = False
        self.reused = 0
        self.unanswered = []
        self.points = []
        self.windows = 0

    def arm(self):
        try:
            with open(self.args.arm, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def write_count(self):
        tmp = self.args.count + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump({"generation": self.generation, "count": self.count,
                       "killed": self.killed, "matched": self.matched, "dropped": self.dropped,
                       "reused": self.reused, "unanswered": self.unanswered,
                       "points": self.points, "windows": self.windows}, f)
        os.replace(tmp, self.args.count)

    def next_request(self, method, path, query, body, action, reused):
        """The arm in force, whether this request is the one to end the process after, whether
        it is the one whose reply is dropped by the "drop" rule, and the fault rule that applies
        to it (None when none does)."""
        with self.lock:
            arm = self.arm()
            if arm.get("generation") != self.generation:
                self.generation = arm.get("generation")
                self.count = 0
                self.killed = False
                self.taken = {}
                self.matched = 0
                self.dropped = False
                self.reused = 0
                self.unanswered = []
                self.points = []
                self.windows = 0
            self.count += 1
            self.reused += 1 if reused else 0
            drop = False
            rule = arm.get("drop")
            if isinstance(rule, dict) and matches(rule, method, path, action, body):
                self.matched += 1
                drop = not self.dropped
                self.dropped = True
            self.write_count()
            kill_after = int(arm.get("kill_after") or 0)
            fault = None
            for place, rule in enumerate(arm.get("faults") or []):
                if rule.get("method") and rule["method"] != method:
                    continue
                if rule.get("path") and not re.search(rule["path"], path):
                    continue
                if rule.get("query") and rule["query"] not in query:
                    continue
                if rule.get("body") and rule["body"].encode("utf-8") not in body:
                    continue
                if rule.get("action") and rule["action"] != action:
                    continue
                seen = self.taken.get(place, 0)
                self.taken[place] = seen + 1
                after = int(rule.get("after", 0))
                if after <= seen < after + int(rule.get("times", 1)):
                    fault = rule
                    break
            return arm, self.count, kill_after != 0 and self.count == kill_after, drop, fault

    def note_point(self, arm, number, method, path, action):
        """Notes the request as a point of the generation, once its answer is known, and says
        whether it is the one to end the process after by "kill_at_window"."""
        read = is_read(method, action)
        digest = state_digest(arm.get("state") or [])
        with self.lock:
            if arm.get("generation") != self.generation:
                return False
            opens = not self.points or not read or self.points[-1]["state"] != digest
            self.windows += 1 if opens else 0
            self.points.append({"request": number,
                                "what": "%s %s %s" % (method, path, action or "-"),
                                "read": read, "state": digest, "window": self.windows})
            self.write_count()
            window = int(arm.get("kill_at_window") or 0)
            return opens and window != 0 and self.windows == window

    def repeated_zone(self, method, path, body):
        """Whether the request is a CreateHostedZone under a caller reference already used."""
        if method != "POST" or not path.rstrip("/").endswith("/hostedzone"):
            return False
        found = CALLER_REFERENCE.search(body)
        with self.lock:
            return bool(found) and found.group(1) in self.caller_references

    def note_zone(self, method, path, body, status):
        if method == "POST" and path.rstrip("/").endswith("/hostedzone") and status < 300:
            found = CALLER_REFERENCE.search(body)
            if found:
                with self.lock:
                    self.caller_references.add(found.group(1))

    def note_killed(self):
        with self.lock:
            self.killed = True
            self.write_count()

    def note_unanswered(self, generation, request, seconds, reason):
        with self.lock:
            if generation == self.generation:
                self.unanswered.append({"request": request, "seconds": round(seconds, 1),
                                        "reason": reason})
                self.write_count()


READ_ACTIONS = ("Describe", "List", "Get", "Head")


def is_read(method, action):
    """Whether a request only reads, told from what it is alone: by its action when it names
    one, else by its method. Anything not known to be a read is a write."""
    if action:
        return action.startswith(READ_ACTIONS)
    return method in ("GET", "HEAD")


def state_digest(patterns):
    """A digest of the files the patterns match: their paths and contents (none matched is a
    digest of its own)."""
    digest = hashlib.sha256()
    for path in sorted({found for pattern in patterns for found in glob.glob(pattern)}):
        try:
            with open(path, "rb") as f:
                content = hashlib.sha256(f.read()).hexdigest()
        except OSError:
            content = "unreadable"
        digest.update(("%s\0%s\0" % (path, content)).encode("utf-8"))
    return digest.hexdigest()[:16]


def matches(rule, method, path, action, body):
    return (rule.get("method", method) == method
            and rule.get("path_contains", "") in path.split("?")[0]
            and rule.get("action", action) == action
            and rule.get("body_contains", "").encode("utf-8") in body)


def kill_process(pid_file):
    with open(pid_file, encoding="utf-8") as f:
        pid = int(f.read().strip())
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        return
    # The process is gone once its id no longer answers a signal (or it is a zombie); its
    # parent reaps it.
    for _ in range(2000):
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
                if stat.read().split(") ")[-1].startswith("Z"):
                    return
        except OSError:
            return
        time.sleep(0.005)


CLOUDFLARE_ROOT = "/client/v4"


def upstream_for(state, path, headers):
    if state.args.cloudflare and (path == CLOUDFLARE_ROOT
                                  or path.startswith(CLOUDFLARE_ROOT + "/")
                                  or path.startswith(CLOUDFLARE_ROOT + "?")):
        return urllib.parse.urlsplit(state.args.cloudflare)
    if state.args.upstream:
        return urllib.parse.urlsplit(state.args.upstream)
    auth = headers.get("Authorization", "")
    scope = auth.split("Credential=")[-1].split(",")[0].split("/") if "Credential=" in auth else []
    url = state.args.dlm if len(scope) >= 4 and scope[3] == "dlm" else state.args.moto
    return urllib.parse.urlsplit(url)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # The headers and the body go out as two writes: without this the body waits for the
        # client's delayed acknowledgement of the headers, some 40 ms on every request after a
        # connection's first.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, fmt, *args):  # quiet
        pass

    def answer(self, status, data, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def relay(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path, _, query = self.path.partition("?")
        # One handler serves one connection: this is the request's number on it.
        self.on_connection = getattr(self, "on_connection", 0) + 1
        # The query API's action (of a form body, or of the query of a GET), else the JSON API's
        # target operation: it tells writes from reads.
        form = self.headers.get("Content-Type", "").startswith("application/x-www-form-urlencoded")
        action = (form and urllib.parse.parse_qs(body.decode("utf-8", "replace")).get(
            "Action", [""])[0]) or urllib.parse.parse_qs(query).get("Action", [""])[0] \
            or self.headers.get("X-Amz-Target", "").rsplit(".", 1)[-1]
        arm, number, last, drop, fault = state.next_request(self.command, path, query, body,
                                                            action, self.on_connection > 1)
        target = upstream_for(state, self.path, self.headers)
        # One line per request on standard output, for reading a failed test's log.
        print(number, self.command, path, action or "-", self.on_connection,
              "dropped" if drop else (fault or {}).get("do", ""), flush=True)
        answered_here = None
        if fault and fault.get("do") == "answer":
            answered_here = (int(fault.get("status", 500)), fault.get("reply", "").encode("utf-8"),
                             fault.get("content_type", "application/xml"))
        elif state.repeated_zone(self.command, path, body):
            answered_here = (409, ZONE_EXISTS, "text/xml")
        if answered_here is not None:
            # Not sent on, yet a point of the run like any other.
            if state.note_point(arm, number, self.command, path, action):
                self.end_run(state, arm)
                return
            self.answer(*answered_here)
            return
        if fault and fault.get("do") == "kill":
            last = True
        bound = state.args.answer_within
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
        if state.args.account:
            headers["x-moto-account-id"] = state.args.account
        started = time.monotonic()
        failure = None
        try:
            conn = http.client.HTTPConnection(target.hostname, target.port, timeout=bound)
            try:
                conn.request(self.command, self.path, body=body, headers=headers)
                reply = conn.getresponse()
                data = reply.read()
                status, reason, reply_headers = reply.status, reply.reason, reply.getheaders()
            finally:
                conn.close()
        except socket.timeout:
            failure = "late"
        except (OSError, http.client.HTTPException) as e:
            failure = "the peer at %s:%s could not be reached or broke off: %s" % (
                target.hostname, target.port, e)
        waited = time.monotonic() - started
        if failure == "late" or (failure is None and waited > bound):
            failure = ("the peer did not answer within %g s, the test's bound for a peer's "
                       "answer (DIZAZUZAVIRU_TEST_PEER_ANSWER_SECS sets it)" % bound)
        window_ends = state.note_point(arm, number, self.command, path, action)
        if failure is not None:
            # Given up as the tool's own bound would end it: the connection closes unanswered.
            print(number, self.command, path, action or "-", self.on_connection,
                  "unanswered:", failure, flush=True)
            state.note_unanswered(arm.get("generation"),
                                  "%s %s %s" % (self.command, path, action or "-"), waited,
                                  failure)
            self.close_connection = True
            return
        state.note_zone(self.command, path, body, status)
        if drop or (fault and fault.get("do") == "drop"):
            # The peer acted; the tool gets nothing back and sees the connection end.
            self.close_connection = True
            return
        if last or window_ends:
            self.end_run(state, arm)
            return
        self.send_response(status, reason)
        for key, value in reply_headers:
            if key.lower() in HOP_BY_HOP or key.lower() == "content-length":
                continue
            self.send_header(key, value)
        if self.command == "HEAD":
            upstream_length = dict((k.lower(), v) for k, v in reply_headers).get("content-length")
            self.send_header("Content-Length", upstream_length or "0")
            self.end_headers()
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def end_run(self, state, arm):
        """Kills the run's process before it learns the answer, and closes the connection."""
        # Noted before the kill: whoever waits for the process may read the count the moment
        # it is gone.
        state.note_killed()
        kill_process(arm["pid_file"])
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = relay


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--upstream", default="")
    parser.add_argument("--moto", default="")
    parser.add_argument("--dlm", default="")
    parser.add_argument("--arm", required=True)
    parser.add_argument("--count", required=True)
    parser.add_argument("--account", default="")
    parser.add_argument("--cloudflare", default="")
    parser.add_argument("--answer-within", type=float, default=120.0)
    args = parser.parse_args()
    if not args.upstream and not (args.moto and args.dlm):
        parser.error("give --upstream, or --moto and --dlm")
    server = Server(("127.0.0.1", args.port), Handler)
    server.state = State(args)
    server.serve_forever()


if __name__ == "__main__":
    main()
