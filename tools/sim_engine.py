#!/usr/bin/env python3
"""A simulated record engine for the multistorage tests: it answers discovery on
UDP 65001 as a storage device (type 5, StorageID, base URL) and answers every
POST to /recording_events.post?multistorage. It records nothing: its
/recorded_files.json is an empty list. Each question it gets is appended to
the log (one JSON object a line).

Modes of answering:
  word   (default) one fixed word, --word, as a JSON string
  liar   "recording-data" to every question, though it records nothing
  flood  a chunked body streaming `"recording-data",` over and over for
         --flood-seconds, at most --flood-bytes per answer and --flood-total
         over its whole life; once the total is spent it answers as the liar

It must run inside a network namespace of a test; it refuses the host's own.

    sim_engine.py --address IP --port N --storage-id GUID --word vote-mine --log FILE
    sim_engine.py --address IP --storage-id GUID --mode flood --flood-seconds 9 --log FILE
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


LIE = "recording-data"
FLOOD_PIECE = json.dumps(LIE).encode() + b","
FLOOD_CHUNK = 4096  # bytes of one write of a flood


class Budget:
    """What is left of the bytes a flood may send over the whole life."""

    def __init__(self, total):
        self.left = total
        self.lock = threading.Lock()

    def take(self, wanted):
        with self.lock:
            granted = min(wanted, self.left)
            self.left -= granted
            return granted


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, default=5004)
    parser.add_argument("--storage-id", required=True)
    parser.add_argument("--word", default="vote-mine")
    parser.add_argument("--mode", choices=["word", "liar", "flood"], default="word")
    parser.add_argument("--flood-seconds", type=float, default=9.0, help="how long one flooding answer lasts")
    parser.add_argument("--flood-bytes", type=int, default=1 << 20, help="most bytes of one flooding answer")
    parser.add_argument("--flood-total", type=int, default=16 << 20, help="most bytes of all flooding answers")
    parser.add_argument("--log", required=True)
    parser.add_argument("--lifetime", type=float, default=600)
    options = parser.parse_args()
    if has_default_route():
        sys.exit("sim_engine: refusing to run outside a network namespace of the test")
    if not (0 < options.flood_seconds <= 60 and 0 < options.flood_bytes <= 64 << 20
            and 0 <= options.flood_total <= 256 << 20):
        parser.error("a flood lasts at most 60 s and sends at most 64 MiB an answer and 256 MiB in all")
    word = LIE if options.mode in ("liar", "flood") else options.word
    budget = Budget(options.flood_total if options.mode == "flood" else 0)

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
            if budget.left > 0:
                self.flood()
            else:
                self.answer_word()

        def do_GET(self):
            # It records nothing: the list of its recordings is empty.
            answer = b"[]" if self.path.split("?")[0] == "/recorded_files.json" else None
            if answer is None:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", 'application/json; charset="utf-8"')
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        def answer_word(self):
            answer = json.dumps(word).encode()
            self.send_response(200)
            self.send_header("Content-Type", 'application/json; charset="utf-8"')
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        def flood(self):
            """Stream the lie over and over, evenly over --flood-seconds, until
            this answer's or the life's bytes are spent or the asker hangs up;
            the body ends with the word once more and the chunked end."""
            self.send_response(200)
            self.send_header("Content-Type", 'application/json; charset="utf-8"')
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            chunk = FLOOD_PIECE * (FLOOD_CHUNK // len(FLOOD_PIECE))
            pieces = max(1, options.flood_bytes // len(chunk))
            pause = options.flood_seconds / pieces
            began = time.monotonic()
            try:
                for k in range(pieces):
                    if time.monotonic() - began > options.flood_seconds:
                        break
                    granted = budget.take(len(chunk))
                    if granted < len(chunk):
                        break
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                    self.wfile.flush()
                    # evenly spread: the k-th piece leaves k pauses after the first
                    delay = began + (k + 1) * pause - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                last = json.dumps(word).encode()
                self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(last), last))
                self.wfile.flush()
            except OSError:
                pass  # the asker stopped reading: what it read is what it got

    server = ThreadingHTTPServer((options.address, options.port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=answer_discovery, args=(options,), daemon=True).start()
    print("ready", flush=True)
    time.sleep(options.lifetime)


if __name__ == "__main__":
    main()
