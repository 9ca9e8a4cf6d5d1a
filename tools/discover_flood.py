#!/usr/bin/env python3
"""A hostile host on a test LAN that answers every discover request with a
flood of forged replies. For the system tests only: it refuses to run in the
host's network namespace.

Usage: discover_flood.py [--count N] [--seconds T] [--burst B] [--tuner-id HEX]
                         [--forged-base URL]

It listens on UDP port 65001 and, for each discover request, sends up to
--burst forged replies back to the requester's address and port, until
--count replies are sent in all or --seconds have passed. Of every 20 replies:
one claims the device id of the real tuner (--tuner-id) from an address of its
own (a new address for that device each time), one carries a 600-byte device
auth, and the rest are tuners with new device ids and short auths.

Prints "ready" once listening, then "sent N" when it stops.
"""
import argparse
import select
import socket
import sys
import time

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from sim_tuner import (DISCOVER_PORT, TAG_AUTH, TAG_BASE, TAG_ID, TAG_LINEUP, TAG_TYPE,  # noqa: E402
                       TYPE_REPLY, TYPE_REQUEST, build_packet, parse_packet, refuse_root_namespace, u32)


def forged(i, options):
    if i % 20 == 0:
        # the real tuner's id from yet another address
        base = f"http://10.66.{(i >> 8) & 255}.{i & 255}:80"
        device_id, auth = options.tuner_id, b"forged"
    elif i % 20 == 1:
        base, device_id, auth = options.forged_base, 0x70000000 + i, b"L" * 600
    else:
        base, device_id, auth = options.forged_base, 0x60000000 + i, b"F%05d" % (i % 100000)
    return build_packet(TYPE_REPLY, [
        (TAG_TYPE, u32(1)), (TAG_ID, u32(device_id)), (TAG_BASE, base.encode()),
        (TAG_LINEUP, (base + "/lineup.json").encode()), (TAG_AUTH, auth),
    ])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", type=int, default=40000)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--burst", type=int, default=5000)
    parser.add_argument("--tuner-id", type=lambda v: int(v, 16), default=0x1A2B3C4D)
    parser.add_argument("--forged-base", default="http://10.66.255.1:80")
    options = parser.parse_args()
    refuse_root_namespace()

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    udp.bind(("0.0.0.0", DISCOVER_PORT))
    print("ready", flush=True)
    deadline = time.monotonic() + options.seconds
    sent = 0
    while sent < options.count and time.monotonic() < deadline:
        ready, _, _ = select.select([udp], [], [], 0.2)
        if not ready:
            continue
        data, source = udp.recvfrom(1500)
        parsed = parse_packet(data)
        if not parsed or parsed[0] != TYPE_REQUEST:
            continue
        for _ in range(min(options.burst, options.count - sent)):
            if time.monotonic() >= deadline:
                break
            try:
                udp.sendto(forged(sent, options), source)
            except OSError:
                pass  # a full send queue: that reply is lost, as on a real LAN
            sent += 1
    print(f"sent {sent}", flush=True)


if __name__ == "__main__":
    main()
