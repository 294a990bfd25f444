#!/usr/bin/env python3
"""Runs the tests' boto3 scripts in a warm python: one run per POST.

    boto_runner.py --port N

Importing boto3 and loading botocore's service models takes a second or more of CPU, which a
test that runs hundreds of short scripts would pay at every one. This process pays it once: it
imports boto3, botocore and aws_endpoints (so that every client goes to the endpoints the
environment names, as for a script of its own) and loads the models of the services the tests'
scripts use by making their clients (nothing is sent), then answers on 127.0.0.1:N.

Each POST is handled in a child forked for it, so runs share nothing and may run at once. Its
body is

    {"script": TEXT} or {"file": PATH}, "args": [ARG, ...], "env": {NAME: VALUE or null, ...}

The child applies the environment changes (a value sets the variable, null removes it), makes a
fresh default boto3 session on the warm data loader, whose credentials, region and endpoints so
come from that environment, and runs the script as __main__ with sys.argv [PATH or "-c", ARG, ...].
The answer is {"status": N, "out": TEXT, "err": TEXT}: what a python of its own would have
printed and exited with (a SystemExit gives its code, an uncaught exception 1 and its traceback
on err). Output that is not UTF-8 is answered with U+FFFD in place of the bytes that are not. A
request that cannot be read answers 400 with the reason.
"""

import builtins
import http.server
import json
import linecache
import os
import runpy
import socketserver
import sys
import tempfile
import traceback
import types

import boto3
import boto3.session
import botocore.session
from botocore.exceptions import DataNotFoundError

import aws_endpoints  # noqa: F401  (its patch of boto3's clients is what matters)

# Every service a test script makes a client of.
SERVICES = ["ec2", "s3", "iam", "route53", "acm", "dlm", "cloudwatch", "ssm", "sts",
            "service-quotas", "kms"]

# A boto3 session adds its own data folder to the loader it is given; the child's session adds
# it again to the warm loader, which had it from the warming session.
BOTO3_DATA = os.path.join(os.path.dirname(boto3.__file__), "data")


def warm_loader():
    """The data loader with the services' models, paginators and waiters loaded."""
    core = botocore.session.Session()
    warming = boto3.session.Session(botocore_session=core, region_name="us-east-1",
                                    aws_access_key_id="warm", aws_secret_access_key="warm")
    loader = core.get_component("data_loader")
    for name in SERVICES:
        # An explicit loopback endpoint: the client is made, never used.
        warming.client(name, endpoint_url="http://127.0.0.1:9")
        for kind in ("paginators-1", "waiters-2"):
            try:
                loader.load_service_model(name, kind)
            except DataNotFoundError:
                pass
    return loader


LOADER = warm_loader()

# The file name a script sent as text runs under.
SCRIPT = "<script>"


def exit_status(code):
    """What python exits with for SystemExit(code), printing what it would print."""
    if code is None:
        return 0
    if isinstance(code, int):
        return code & 0xFF
    print(code, file=sys.stderr)
    return 1


def run(asked):
    """Runs the asked script in this (forked) process; its status, output and error output."""
    for name, value in (asked.get("env") or {}).items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value
    while BOTO3_DATA in LOADER.search_paths:
        LOADER.search_paths.remove(BOTO3_DATA)
    session = botocore.session.Session()
    session.register_component("data_loader", LOADER)
    boto3.setup_default_session(botocore_session=session)

    path = asked.get("file")
    sys.argv = [path if path is not None else "-c"] + [str(a) for a in asked.get("args") or []]
    if path is None:
        # Kept where a traceback reads the script's lines, as for a file.
        text = asked["script"]
        linecache.cache[SCRIPT] = (len(text), None, text.splitlines(True), SCRIPT)

    captured = [tempfile.TemporaryFile(), tempfile.TemporaryFile()]
    sys.stdout.flush()
    sys.stderr.flush()
    saved = [os.dup(1), os.dup(2)]
    os.dup2(captured[0].fileno(), 1)
    os.dup2(captured[1].fileno(), 2)
    status = 0
    try:
        if path is not None:
            runpy.run_path(path, run_name="__main__")
        else:
            main = types.ModuleType("__main__")
            main.__dict__["__builtins__"] = builtins
            sys.modules["__main__"] = main
            exec(compile(text, SCRIPT, "exec"), main.__dict__)
    except SystemExit as ended:
        status = exit_status(ended.code)
    except BaseException as failed:  # as python reports an uncaught one: the script's frames
        tb = failed.__traceback__
        while tb is not None and tb.tb_frame.f_code.co_filename not in (path, SCRIPT):
            tb = tb.tb_next
        traceback.print_exception(type(failed), failed, tb)
        status = 1
    finally:
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (OSError, ValueError):
                pass
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
    for f in captured:
        f.seek(0)
    out, err = (f.read().decode("utf-8", errors="replace") for f in captured)
    return {"status": status, "out": out, "err": err}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        try:
            length = int(self.headers.get("Content-Length") or 0)
            asked = json.loads(self.rfile.read(length))
            if not isinstance(asked.get("script"), str) and not isinstance(asked.get("file"), str):
                raise ValueError("the request names neither a script nor a file")
            if not all(isinstance(v, (str, type(None))) for v in (asked.get("env") or {}).values()):
                raise ValueError("an environment value is neither a text nor null")
        except Exception as e:  # the caller shows why rather than a dropped connection
            self.answer(400, f"not a run: {e}".encode("utf-8"))
            return
        self.answer(200, json.dumps(run(asked)).encode("utf-8"))

    def answer(self, status, data):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


class Server(socketserver.ForkingMixIn, http.server.HTTPServer):
    # Sweep lanes run scripts from several threads at once.
    request_queue_size = 64
    max_children = 64

    def finish_request(self, request, client_address):
        # In the forked child: only the parent listens, so that once it is gone the port refuses
        # at once rather than taking connections no one accepts.
        self.socket.close()
        super().finish_request(request, client_address)


def main():
    port = int(sys.argv[sys.argv.index("--port") + 1])
    Server(("127.0.0.1", port), Handler).serve_forever()


if __name__ == "__main__":
    main()
