#!/usr/bin/env python3
"""A simulated cloud record service for the system tests.

Answers POST /device/record (the events to record), POST /device/files (the
recorded sync) and GET /device/live (the programme now on a channel), each
with ?DeviceAuth=, a Date header and a JSON body sent chunked in pieces.

What it answers comes from a state file (JSON) read anew for every request, so
a test changes the service's behaviour by rewriting the file:

  {"events": [...],          the array /device/record answers with
   "record_status": 200,     or 403, 500 ...
   "files_status": 200,
   "cut": false,             end the events body in the middle of the JSON
   "delay": 0,               seconds to wait before answering
   "date_offset": 0,         seconds added to the clock in the Date header
   "live": {"5.1": {...}}}   the /device/live object of each channel

Every request is appended to the request log (one JSON object a line: method,
path, query, headers, body) before it is answered.

It must run inside a network namespace of the test, bound to that
namespace's address; it refuses to run in the host's own namespace.
"""

import argparse
import email.utils
import http.server
import json
import ssl
import sys
import time
import urllib.parse

from sim_tuner import has_default_route


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "SimCloud/1.0"

    def log_message(self, *args):
        pass

    def state(self):
        try:
            with open(self.server.state_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(length) if length else b""

    def record(self, body):
        parsed = urllib.parse.urlsplit(self.path)
        entry = {
            "method": self.command,
            "path": parsed.path,
            "query": parsed.query,
            "headers": dict(self.headers.items()),
            "body": body.decode("utf-8", "replace"),
            "time": time.time(),
        }
        with open(self.server.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def answer(self, status, body, state):
        if state.get("delay"):
            time.sleep(float(state["delay"]))
        self.send_response_only(status)
        self.send_header("Date", email.utils.formatdate(time.time() + float(state.get("date_offset", 0)), usegmt=True))
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        # The body in several chunks, each written on its own, as real servers do.
        step = max(1, len(body) // 3 + 1)
        for at in range(0, len(body), step):
            piece = body[at:at + step]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.flush()
        if not state.get("cut_connection"):
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()
        self.close_connection = True

    def do_POST(self):
        body = self.read_body()
        self.record(body)
        state = self.state()
        path = urllib.parse.urlsplit(self.path).path
        if path == "/device/record":
            status = int(state.get("record_status", 200))
            text = json.dumps(state.get("events", []), separators=(",", ":")).encode() if status == 200 else b""
            if state.get("cut") and status == 200:
                text = text[: max(1, len(text) // 2)]
            self.answer(status, text, state)
        elif path == "/device/files":
            self.answer(int(state.get("files_status", 200)), b"", state)
        else:
            self.answer(404, b"", state)

    def do_GET(self):
        self.record(b"")
        state = self.state()
        parsed = urllib.parse.urlsplit(self.path)
        if parsed.path != "/device/live":
            self.answer(404, b"", state)
            return
        channel = urllib.parse.parse_qs(parsed.query).get("Channel", [""])[0]
        programme = state.get("live", {}).get(channel)
        if programme is None:
            self.answer(404, b"", state)
        else:
            self.answer(200, json.dumps(programme, separators=(",", ":")).encode(), state)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--address", required=True, help="address of the test namespace to listen on")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--state", required=True, help="state file (JSON), read for every request")
    parser.add_argument("--log", required=True, help="request log, one JSON object a line")
    parser.add_argument("--tls-cert", help="serve https: certificate chain (PEM), server first")
    parser.add_argument("--tls-key", help="its private key (PEM)")
    args = parser.parse_args()
    # The host's own namespace has a default route out; a test namespace never does.
    if has_default_route():
        sys.exit("sim_cloud: refusing to run outside a network namespace of the test")
    server = http.server.ThreadingHTTPServer((args.address, args.port), Handler)
    if args.tls_cert:
        # As the service is deployed: TLS 1.2 with AES128-SHA, the engine's one suite.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.set_ciphers("AES128-SHA")
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.state_path = args.state
    server.log_path = args.log
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
