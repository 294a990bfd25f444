#!/usr/bin/env python3
"""A loopback SSM endpoint whose Run Commands run for real on one throw-away box, on 127.0.0.1.

    ssm_box.py --port N --box DIR --drop-send-replies K --log requests.jsonl

The box is DIR/root: its /etc/zizizoz, /etc/dizazuzaviru, /opt, /var/lib and /var/log, kept
between commands (tests/fakes/ssm_box_run.sh mounts them in a user and mount namespace, where
the command runs as root and reaches nothing of the host). Served, as SSM's JSON protocol:

- DescribeInstanceInformation: every instance of the "InstanceIds" filter is "Online".
- SendCommand: the "commands" lines joined by line feeds run at once, to their end, on the box;
  the reply carries the command id. A command still running after its "executionTimeout"
  (seconds; at most 120 here) is killed with every process of its process group and ends
  "TimedOut", as SSM ends it; a command that ends in time leaves what it started in the
  background running, as on a real box.
  The first K replies are never sent (the connection is closed), after the command ran, as a
  reply lost on its way back would be.
- GetCommandInvocation: "Success", "Failed" or "TimedOut" with the exit status, the first
  24,000 characters of standard output and 8,000 of standard error, as SSM keeps them.
- ListCommands: every command sent, newest first, with its comment and status.

Anything else is answered 400 UnknownOperationException. Every request is appended to the log
as one JSON line (target and body) before it is answered.
"""

import argparse
import http.server
import json
import os
import signal
import socket
import socketserver
import subprocess
import threading

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ssm_box_run.sh")
LONGEST_RUN = 120
# The StatusDetails of an ended invocation where they differ from its Status.
DETAILS = {"TimedOut": "ExecutionTimedOut"}


def execution_timeout(parameters):
    """The command's time limit in seconds: its "executionTimeout", bounded to 1..120."""
    try:
        value = int((parameters.get("executionTimeout") or [LONGEST_RUN])[0])
    except (TypeError, ValueError, IndexError):
        value = LONGEST_RUN
    return max(1, min(value, LONGEST_RUN))


class Box:
    def __init__(self, folder, drop, log_path):
        self.folder = folder
        self.drop = drop
        self.log_path = log_path
        self.commands = []
        self.lock = threading.Lock()

    def record(self, entry):
        with open(self.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry, sort_keys=True) + "\n")

    def run(self, body):
        number = len(self.commands) + 1
        command_id = "cmd-%d" % number
        script = os.path.join(self.folder, command_id + ".sh")
        with open(script, "w", encoding="utf-8") as out:
            out.write("\n".join(body.get("Parameters", {}).get("commands", [])) + "\n")
        # Its own session, so that a time-out ends the command and everything it runs.
        child = subprocess.Popen(
            ["unshare", "--user", "--map-root-user", "--mount", "bash", RUNNER,
             os.path.join(self.folder, "root"), script],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)
        try:
            out, err = child.communicate(
                timeout=execution_timeout(body.get("Parameters", {})))
            status = "Success" if child.returncode == 0 else "Failed"
            code = child.returncode
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            out, err = child.communicate()
            status, code = "TimedOut", -1
        entry = {
            "CommandId": command_id,
            "Comment": body.get("Comment", ""),
            "InstanceIds": body.get("InstanceIds", []),
            "Status": status,
            "ResponseCode": code,
            "StandardOutputContent": out.decode("utf-8", "replace")[:24000],
            "StandardErrorContent": err.decode("utf-8", "replace")[:8000],
        }
        self.commands.append(entry)
        return entry


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    box = None

    def setup(self):
        super().setup()
        # The headers and the body go out as two writes: without this the body waits for the
        # client's delayed acknowledgement of the headers, some 40 ms on every request after a
        # connection's first.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def reply(self, status, doc):
        data = json.dumps(doc).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/x-amz-json-1.1")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = json.loads(self.rfile.read(length) or b"{}")
        target = (self.headers.get("X-Amz-Target") or "").rpartition(".")[2]
        box = self.box
        with box.lock:
            box.record({"target": target, "body": body})
            if target == "DescribeInstanceInformation":
                wanted = []
                for entry in body.get("Filters") or []:
                    if entry.get("Key") == "InstanceIds":
                        wanted = entry.get("Values") or []
                self.reply(200, {"InstanceInformationList": [
                    {"InstanceId": i, "PingStatus": "Online"} for i in wanted]})
            elif target == "SendCommand":
                entry = box.run(body)
                if box.drop > 0:
                    box.drop -= 1
                    self.close_connection = True
                    return
                self.reply(200, {"Command": {"CommandId": entry["CommandId"],
                                             "Comment": entry["Comment"]}})
            elif target == "GetCommandInvocation":
                found = [c for c in box.commands if c["CommandId"] == body.get("CommandId")]
                if not found:
                    self.reply(400, {"__type": "InvocationDoesNotExist", "message": "no such"})
                    return
                c = found[0]
                self.reply(200, {k: c[k] for k in (
                    "CommandId", "Comment", "Status", "ResponseCode", "StandardOutputContent",
                    "StandardErrorContent")} | {"StatusDetails": DETAILS.get(c["Status"],
                                                                             c["Status"])})
            elif target == "ListCommands":
                self.reply(200, {"Commands": [
                    {"CommandId": c["CommandId"], "Comment": c["Comment"],
                     "InstanceIds": c["InstanceIds"], "Status": c["Status"]}
                    for c in reversed(box.commands)]})
            else:
                self.reply(400, {"__type": "UnknownOperationException", "message": target})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--box", required=True)
    parser.add_argument("--drop-send-replies", type=int, default=0)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    Handler.box = Box(args.box, args.drop_send_replies, args.log)
    server = Server(("127.0.0.1", args.port), Handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
