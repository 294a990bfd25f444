#!/usr/bin/env python3
"""A scripted HTTP server for tests, on 127.0.0.1 only.

    http_fake.py --port N --script script.json --log requests.jsonl

The script is a JSON object {"routes": [...]}. Each request goes to the first route that
matches it; a route may name "method", "path" (exact, without the query), "path_prefix",
"query_contains" and "body_contains". A route's "replies" are served in order, each "times"
times (default 1); the last one then repeats. A reply may hold:

    "status"        status code (default 200)
    "headers"       object of header names and values
    "body"          text body, or "json" (any JSON value, sent compact), or "body_base64",
                    or "body_file" (a path, streamed from disk in pieces)
    "gzip"          true: the body is sent gzip-encoded (Content-Encoding: gzip)
    "chunked"       true: Transfer-Encoding chunked instead of Content-Length
    "truncate"      send only this many bytes of the (encoded) body, announce the full length,
                    then close the connection
    "delay_ms"      wait before the status line
    "body_delay_ms" wait after the headers, before the body
    "close"         true: close the connection without sending anything
    "trickle_ms"    send the (encoded) body one byte at a time, this many ms apart
    "trickle_head_ms"  send the status line and headers one byte at a time, this many ms apart
                    (the body is never reached)
    "endless"       after the body text (if any), send this text again and again, chunked, until
                    the client goes away
    "inflate_to"    the body is "body" (a prefix), then this many bytes of "fill" (default a
                    blank), then "suffix", all gzip-encoded on the fly: a small reply that decodes
                    to a huge one

"${PORT}" in a body text or header value becomes the server's port. A request that matches no
route gets a 404 with the body "no route". Every request is appended to the log as one JSON
line (method, path with query, headers with lower-case names, body text, client_port) before
its reply is sent.
"""

import argparse
import base64
import gzip
import http.server
import json
import os
import socket
import socketserver
import threading
import time
import zlib

PIECE = 64 * 1024


class Fake:
    def __init__(self, script, log_path, port):
        self.routes = script.get("routes", [])
        self.served = [0] * len(self.routes)
        self.log_path = log_path
        self.port = port
        self.lock = threading.Lock()

    def record(self, entry):
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry, sort_keys=True) + "\n")
                log.flush()

    def pick(self, method, path, query, body):
        with self.lock:
            for index, route in enumerate(self.routes):
                if "method" in route and route["method"].upper() != method:
                    continue
                if "path" in route and route["path"] != path:
                    continue
                if "path_prefix" in route and not path.startswith(route["path_prefix"]):
                    continue
                if "query_contains" in route and route["query_contains"] not in query:
                    continue
                if "body_contains" in route and route["body_contains"] not in body:
                    continue
                replies = route.get("replies", [])
                if not replies:
                    continue
                count = self.served[index]
                self.served[index] += 1
                for reply in replies:
                    times = reply.get("times", 1)
                    if count < times:
                        return reply
                    count -= times
                return replies[-1]
        return {"status": 404, "body": "no route"}

    def fill(self, text):
        return text.replace("${PORT}", str(self.port))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    fake = None

    def setup(self):
        super().setup()
        # Headers and body go out in separate writes; without this each reply would wait for
        # the client's delayed acknowledgement.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        body_text = raw.decode("utf-8", errors="replace")
        path, _, query = self.path.partition("?")
        fake = self.fake
        fake.record({
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body_text,
            "client_port": self.client_address[1],
        })
        reply = fake.pick(self.command, path, query, body_text)
        if reply.get("delay_ms"):
            time.sleep(reply["delay_ms"] / 1000.0)
        if reply.get("close"):
            self.hang_up()
            return
        try:
            if reply.get("trickle_head_ms") is not None:
                self.trickle_head(reply)
            elif reply.get("endless") is not None:
                self.send_endless(reply)
            elif reply.get("inflate_to") is not None:
                self.send_inflating(reply)
            else:
                self.send(reply)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def trickle_head(self, reply):
        """Sends the head a byte at a time and never finishes it."""
        head = b"HTTP/1.1 %d OK\r\nContent-Type: application/json\r\n" % int(reply.get("status", 200))
        head += b"X-Filler: " + b"x" * 100000 + b"\r\n\r\n"
        for byte in head:
            self.wfile.write(bytes([byte]))
            self.wfile.flush()
            time.sleep(reply["trickle_head_ms"] / 1000.0)

    def chunk(self, piece):
        self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")

    def send_endless(self, reply):
        """A chunked body that never ends: the prefix, then the same text for ever."""
        self.send_response_only(int(reply.get("status", 200)))
        for name, value in reply.get("headers", {}).items():
            self.send_header(name, self.fake.fill(str(value)))
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        prefix = self.fake.fill(reply.get("body", "")).encode()
        if prefix:
            self.chunk(prefix)
        piece = reply["endless"].encode()
        piece = piece * max(1, PIECE // max(1, len(piece)))
        while True:
            self.chunk(piece)

    def send_inflating(self, reply):
        """A gzip body that decodes to far more than is sent: prefix, fill, suffix."""
        self.send_response_only(int(reply.get("status", 200)))
        for name, value in reply.get("headers", {}).items():
            self.send_header(name, self.fake.fill(str(value)))
        self.send_header("Content-Encoding", "gzip")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
        out = compressor.compress(self.fake.fill(reply.get("body", "")).encode())
        fill = (reply.get("fill", " ").encode() * PIECE)[:PIECE]
        left = int(reply["inflate_to"])
        while left > 0:
            piece = fill[: min(left, PIECE)]
            left -= len(piece)
            out += compressor.compress(piece)
            if len(out) >= PIECE:
                self.chunk(out)
                out = b""
        out += compressor.compress(reply.get("suffix", "").encode()) + compressor.flush()
        if out:
            self.chunk(out)
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def hang_up(self):
        """Ends the connection at once, whatever the client still expects."""
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def send(self, reply):
        fake = self.fake
        status = int(reply.get("status", 200))
        headers = {k: fake.fill(str(v)) for k, v in reply.get("headers", {}).items()}
        use_gzip = bool(reply.get("gzip"))
        truncate = reply.get("truncate")
        chunked = bool(reply.get("chunked"))
        body_file = reply.get("body_file")
        if body_file is not None and use_gzip:
            chunked = True
        body = b""
        if body_file is None:
            if "json" in reply:
                body = json.dumps(reply["json"], separators=(",", ":")).encode()
            elif "body_base64" in reply:
                body = base64.b64decode(reply["body_base64"])
            else:
                body = fake.fill(reply.get("body", "")).encode()
            if use_gzip:
                body = gzip.compress(body)
        self.send_response_only(status)
        for name, value in headers.items():
            self.send_header(name, value)
        if use_gzip:
            self.send_header("Content-Encoding", "gzip")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif body_file is not None:
            self.send_header("Content-Length", str(os.path.getsize(body_file)))
        else:
            self.send_header("Content-Length", str(len(body)))
        if truncate is not None:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        if reply.get("body_delay_ms"):
            time.sleep(reply["body_delay_ms"] / 1000.0)
        if self.command == "HEAD":
            return
        sent = 0
        limit = truncate if truncate is not None else None

        trickle = reply.get("trickle_ms")

        def write(piece):
            nonlocal sent
            if limit is not None:
                piece = piece[: max(0, limit - sent)]
            if not piece:
                return
            if trickle is not None:
                for byte in piece:
                    if chunked:
                        self.chunk(bytes([byte]))
                    else:
                        self.wfile.write(bytes([byte]))
                    self.wfile.flush()
                    time.sleep(trickle / 1000.0)
            elif chunked:
                self.chunk(piece)
            else:
                self.wfile.write(piece)
            sent += len(piece)

        if body_file is None:
            for start in range(0, len(body), PIECE):
                write(body[start:start + PIECE])
        else:
            compressor = zlib.compressobj(6, zlib.DEFLATED, 31) if use_gzip else None
            with open(body_file, "rb") as source:
                while True:
                    piece = source.read(PIECE)
                    if not piece:
                        break
                    write(compressor.compress(piece) if compressor else piece)
            if compressor:
                write(compressor.flush())
        if truncate is not None:
            self.wfile.flush()
            self.hang_up()
            return
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any
    do_HEAD = handle_any
    do_PATCH = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    with open(args.script, encoding="utf-8") as source:
        script = json.load(source)
    Handler.fake = Fake(script, args.log, args.port)
    server = Server(("127.0.0.1", args.port), Handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
