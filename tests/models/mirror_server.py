#!/usr/bin/python3
"""A local HTTPS mirror for the model download tests.

Serves the files under --root at /<mirror>/<path> for any mirror name, and
behaves per request path as the rules file says (re-read on every request, so
a test can change it mid-download):

    {"/primary/*": {"mode": "status", "status": 404},
     "/fallback/onnx/encoder_model_quantized.onnx": {"mode": "stall", "after": 1000}}

Modes: "serve" (default), "status" (an error answer), "stall" (headers and
`after` bytes, then nothing until the client goes away), "wrong" (a body of
the right length with one byte changed), "oversize" (the body plus 1000
bytes), "endless" (the body, then filler bytes until the client goes away).
"cut" (headers for the whole body, `after` bytes of it, then the connection
is closed). "serve" and "wrong" take "chunks" and "delay_ms" to send slowly,
and "hold": after that many bytes of the body the answer waits until the
test changes this path's rule, then sends the rest, so a test can look at a
partly written file for as long as it needs.
"framing" chooses how a body's end is told: "length" (default,
Content-Length), "chunked" (Transfer-Encoding: chunked) or "close" (no
length; the connection is closed after the body), the two a client cannot
limit in advance. A "Range: bytes=N-" request is answered with the body from
byte N (206), or 416 when N is at or past its end, so resumed transfers work.
Every request's path is appended to --log. The chosen port is printed on
standard output once the server listens.

With --proxy it is an HTTP proxy instead: every CONNECT, to any host, is
answered by this same mirror over TLS with --cert, so a program with fixed
mirror URLs reaches it through https_proxy (the path's first component then
names the rule, e.g. "/models/*").
"""

import argparse
import http.server
import json
import os
import re
import select
import socket
import ssl
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--rules", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--proxy", action="store_true")
    args = ap.parse_args()

    def rule_for(path):
        try:
            with open(args.rules) as f:
                rules = json.load(f)
        except (OSError, ValueError):
            rules = {}
        if path in rules:
            return rules[path]
        mirror = "/" + path.lstrip("/").split("/", 1)[0] + "/*"
        return rules.get(mirror, {"mode": "serve"})

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def do_GET(self):
            with open(args.log, "a") as log:
                log.write(self.path + "\n")
            rule = rule_for(self.path)
            mode = rule.get("mode", "serve")
            if mode == "status":
                return self.answer(rule.get("status", 500), b"no\n")

            parts = self.path.lstrip("/").split("/", 1)
            local = os.path.normpath(os.path.join(args.root, parts[1] if len(parts) > 1 else ""))
            if not local.startswith(os.path.abspath(args.root) + os.sep) or not os.path.isfile(local):
                return self.answer(404, b"missing\n")
            with open(local, "rb") as f:
                body = f.read()

            if mode == "wrong":
                middle = len(body) // 2
                body = body[:middle] + bytes([body[middle] ^ 0xFF]) + body[middle + 1:]
            elif mode == "oversize":
                body = body + b"x" * 1000

            self.status, self.range_header = 200, None
            wanted = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
            if wanted:
                first = int(wanted.group(1))
                if first >= len(body):
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % len(body))
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                last = min(int(wanted.group(2)), len(body) - 1) if wanted.group(2) else len(body) - 1
                self.status, self.range_header = 206, "bytes %d-%d/%d" % (first, last, len(body))
                body = body[first:last + 1]

            if mode == "stall":
                return self.stall(body, int(rule.get("after", 0)))
            if mode == "cut":
                self.body_headers("length", len(body))
                try:
                    self.wfile.write(body[:int(rule.get("after", 0))])
                    self.wfile.flush()
                except (OSError, ssl.SSLError):
                    pass
                self.close_connection = True
                return
            framing = rule.get("framing", "length")
            if mode == "endless":
                return self.endless(body, framing)
            self.send_slowly(body, int(rule.get("chunks", 1)), rule.get("delay_ms", 0) / 1000.0, framing,
                             rule if "hold" in rule else None)

        def answer(self, status, body):
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Content-Type", "text/plain")
            self.end_headers()
            self.wfile.write(body)

        def body_headers(self, framing, length):
            self.send_response(self.status)
            if framing == "chunked":
                self.send_header("Transfer-Encoding", "chunked")
            elif framing == "close":
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(length))
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Accept-Ranges", "bytes")
            if self.range_header:
                self.send_header("Content-Range", self.range_header)
            self.end_headers()

        def write_piece(self, framing, piece):
            if framing == "chunked":
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            else:
                self.wfile.write(piece)
            self.wfile.flush()

        def hold_while(self, rule):
            # Ten minutes at most, far beyond any test.
            deadline = time.monotonic() + 600
            while rule_for(self.path) == rule and time.monotonic() < deadline:
                time.sleep(0.02)

        def send_slowly(self, body, chunks, delay, framing="length", held=None):
            self.body_headers(framing, len(body))
            step = max(1, -(-len(body) // max(1, chunks)))
            try:
                if held:
                    start = min(int(held["hold"]), len(body))
                    if start:
                        self.write_piece(framing, body[:start])
                    self.hold_while(held)
                    body = body[start:]
                for start in range(0, len(body), step):
                    self.write_piece(framing, body[start:start + step])
                    if delay and start + step < len(body):
                        time.sleep(delay)
                if framing == "chunked":
                    self.wfile.write(b"0\r\n\r\n")
                    self.wfile.flush()
            except (OSError, ssl.SSLError):
                self.close_connection = True

        def endless(self, body, framing):
            # A length would let the client stop it: unframed unless chunked.
            # Ten minutes at most, far beyond any test.
            framing = "chunked" if framing == "chunked" else "close"
            self.body_headers(framing, 0)
            filler = b"z" * 65536
            deadline = time.monotonic() + 600
            try:
                self.write_piece(framing, body)
                while time.monotonic() < deadline:
                    self.write_piece(framing, filler)
            except (OSError, ssl.SSLError):
                pass
            self.close_connection = True

        def stall(self, body, after):
            self.body_headers("length", len(body))
            try:
                self.wfile.write(body[:after])
                self.wfile.flush()
                # Nothing more until the client closes (or ten minutes pass).
                deadline = time.monotonic() + 600
                while time.monotonic() < deadline:
                    readable, _, _ = select.select([self.connection], [], [], 0.2)
                    if readable and not self.connection.recv(1):
                        break
            except (OSError, ssl.SSLError):
                pass
            self.close_connection = True

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

    class ProxyHandler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def do_CONNECT(self):
            self.send_response(200, "Connection established")
            self.end_headers()
            self.wfile.flush()
            try:
                tls = context.wrap_socket(self.connection, server_side=True)
            except (OSError, ssl.SSLError):
                self.close_connection = True
                return
            Handler(tls, self.client_address, self.server)  # serves the tunnel's requests until it closes
            self.close_connection = True

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ProxyHandler if args.proxy else Handler)
    server.daemon_threads = True
    if not args.proxy:
        # The handshake happens in the handler thread, so one slow client holds up no other.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()
