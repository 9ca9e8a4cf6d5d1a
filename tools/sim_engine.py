#!/usr/bin/env python3
"""A simulated record engine for the multistorage tests: it answers discovery on
UDP 65001 as a storage device (type 5, StorageID, base URL) and answers every
POST to /recording_events.post?multistorage with one fixed word. Each question
it gets is appended to the log (one JSON object a line).

It must run inside a network namespace of a test; it refuses the host's own.

    sim_engine.py --address IP --port N --storage-id GUID --word vote-mine --log FILE
"""

import argparse
import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from sim_tuner import (DISCOVER_PORT, TAG_BASE, TAG_MULTI, TAG_STORAGE_ID, TAG_STORAGE_URL, TAG_TYPE, TYPE_REPLY,
                       TYPE_REQUEST, WILDCARD, build_packet, has_default_route, parse_packet, u32, u32s)


def wants_storage(items):
    for tag, value in items:
        if tag == TAG_TYPE and len(value) >= 4 and u32s(value)[0] not in (5, WILDCARD):
            return False
        if tag == TAG_MULTI and not any(t in (5, WILDCARD) for t in u32s(value)):
            return False
    return True


def answer_discovery(options):
    base = f"http://{options.address}:{options.port}"
    reply = build_packet(TYPE_REPLY, [
        (TAG_TYPE, u32(5)), (TAG_BASE, base.encode()), (TAG_STORAGE_URL, (base + "/recorded_files.json").encode()),
        (TAG_STORAGE_ID, options.storage_id.encode()),
    ])
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    udp.bind(("", DISCOVER_PORT))
    while True:
        data, source = udp.recvfrom(2048)
        packet = parse_packet(data)
        if packet and packet[0] == TYPE_REQUEST and wants_storage(packet[1]):
            udp.sendto(reply, source)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, default=5004)
    parser.add_argument("--storage-id", required=True)
    parser.add_argument("--word", default="vote-mine")
    parser.add_argument("--log", required=True)
    parser.add_argument("--lifetime", type=float, default=600)
    options = parser.parse_args()
    if has_default_route():
        sys.exit("sim_engine: refusing to run outside a network namespace of the test")

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            body = b""
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                while True:
                    size = int(self.rfile.readline().strip() or b"0", 16)
                    if size == 0:
                        self.rfile.readline()
                        break
                    body += self.rfile.read(size)
                    self.rfile.readline()
            else:
                body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
            with open(options.log, "a") as f:
                f.write(json.dumps({"path": self.path, "body": body.decode("utf-8", "replace"),
                                    "time": time.time()}) + "\n")
            answer = json.dumps(options.word).encode()
            self.send_response(200)
            self.send_header("Content-Type", 'application/json; charset="utf-8"')
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

    server = ThreadingHTTPServer((options.address, options.port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=answer_discovery, args=(options,), daemon=True).start()
    print("ready", flush=True)
    time.sleep(options.lifetime)


if __name__ == "__main__":
    main()
