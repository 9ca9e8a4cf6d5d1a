#!/usr/bin/env python3
"""Listens on the ports of a test LAN's bridge and writes down the TCP segments
of one port (the engines' HTTP port), so a bench can count the questions the
engines ask each other and time their answers without asking the engines.

It runs inside the bridge's own network namespace (it refuses the host's) and
reads every frame as it enters the bridge through one of its ports, so each
frame is seen once. A socket filter lets only IPv4 TCP of the given port reach
this process.

    lan_listen.py --port 5004 --out FILE [--lifetime SEC]

Each segment with a payload becomes one JSON object a line: "t" (seconds since
1970), "src", "sport", "dst", "dport", "seq", "data" (hex). The first line on
stdout is "ready" once the socket listens; it ends after --lifetime seconds or
when stdin closes.
"""

import argparse
import ctypes
import json
import os
import select
import socket
import stat
import struct
import sys
import time

from sim_tuner import has_default_route

ETH_P_ALL = 0x0003
SO_ATTACH_FILTER = 26
PACKET_OUTGOING = 4


def tcp_port_filter(port):
    """Classic BPF for "IPv4, TCP, not a later fragment, either port is `port`"."""
    return [
        (0x28, 0, 0, 12),        # ldh [12]            ether type
        (0x15, 0, 10, 0x0800),   # jeq IPv4 or drop
        (0x30, 0, 0, 23),        # ldb [23]            IP protocol
        (0x15, 0, 8, 6),         # jeq TCP or drop
        (0x28, 0, 0, 20),        # ldh [20]            fragment offset
        (0x45, 6, 0, 0x1FFF),    # jset: a later fragment, drop
        (0xB1, 0, 0, 14),        # ldxb 4*([14]&0xf)   IP header length
        (0x48, 0, 0, 14),        # ldh [x+14]          source port
        (0x15, 2, 0, port),      # jeq port: keep
        (0x48, 0, 0, 16),        # ldh [x+16]          destination port
        (0x15, 0, 1, port),      # jeq port: keep, else drop
        (0x06, 0, 0, 0x40000),   # keep the whole frame
        (0x06, 0, 0, 0),         # drop
    ]


def attach_filter(sock, program):
    code = b"".join(struct.pack("HBBI", *insn) for insn in program)
    buf = ctypes.create_string_buffer(code)
    fprog = struct.pack("HP", len(program), ctypes.addressof(buf))
    sock.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, fprog)
    return buf  # kept alive by the caller while the socket lives


def segment(frame, port):
    """(src, sport, dst, dport, seq, payload) of an IPv4 TCP frame, or None."""
    if len(frame) < 34 or frame[12:14] != b"\x08\x00" or frame[23] != 6:
        return None
    ihl = (frame[14] & 0x0F) * 4
    total = struct.unpack(">H", frame[16:18])[0]
    tcp = 14 + ihl
    if len(frame) < tcp + 20:
        return None
    sport, dport, seq = struct.unpack(">HHI", frame[tcp:tcp + 8])
    if port not in (sport, dport):
        return None
    data_at = tcp + (frame[tcp + 12] >> 4) * 4
    payload = frame[data_at:14 + total]
    return socket.inet_ntoa(frame[26:30]), sport, socket.inet_ntoa(frame[30:34]), dport, seq, payload


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=5004)
    parser.add_argument("--out", required=True)
    parser.add_argument("--lifetime", type=float, default=3600)
    options = parser.parse_args()
    if has_default_route():
        sys.exit("lan_listen: refusing to run outside a network namespace of the test")
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    keep = attach_filter(sock, tcp_port_filter(options.port))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    end = time.monotonic() + options.lifetime
    # A closed stdin ends the listener only when stdin is a pipe from its starter.
    watched = [sock, sys.stdin] if stat.S_ISFIFO(os.fstat(0).st_mode) else [sock]
    print("ready", flush=True)
    with open(options.out, "a") as out:
        while time.monotonic() < end:
            ready, _, _ = select.select(watched, [], [], 0.5)
            if sys.stdin in ready and not sys.stdin.buffer.read1(4096):
                break
            if sock not in ready:
                continue
            frame, where = sock.recvfrom(65536)
            # Only frames entering the bridge through a port: each is then seen once.
            if where[2] == PACKET_OUTGOING or not where[0].startswith("p"):
                continue
            found = segment(frame, options.port)
            if found and found[5]:
                src, sport, dst, dport, seq, payload = found
                out.write(json.dumps({"t": time.time(), "src": src, "sport": sport, "dst": dst, "dport": dport,
                                      "seq": seq, "data": payload.hex()}) + "\n")
                out.flush()
    del keep


if __name__ == "__main__":
    main()
