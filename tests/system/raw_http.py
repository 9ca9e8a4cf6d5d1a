"""A raw HTTP client for the system tests, run inside a test namespace.

    python3 raw_http.py '<json job>'

The job names the server ("host", "port"), the bytes to send ("send", base64,
may be empty) and how long to wait for the server to close ("timeout",
seconds). With "capture" naming an interface, the IPv4 packets the server
sends on it are captured, and the TTLs of those that carry data are reported.
Prints one JSON object: the response bytes (base64), whether the server closed
the connection within the wait, the seconds from connect to close, and the TTLs.
"""

import base64
import json
import select
import socket
import struct
import sys
import time

ETH_P_IP = 0x0800


def capture_socket(interface):
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_IP))
    sock.bind((interface, ETH_P_IP))
    sock.setblocking(False)
    return sock


def data_ttls(sock, server, port):
    """TTLs of the captured IPv4/TCP packets from server:port with payload."""
    ttls = []
    source = socket.inet_aton(server)
    while True:
        try:
            frame = sock.recv(65535)
        except BlockingIOError:
            return ttls
        packet = frame[14:]  # the Ethernet header
        if len(packet) < 20 or packet[0] >> 4 != 4 or packet[9] != socket.IPPROTO_TCP or packet[12:16] != source:
            continue
        header = (packet[0] & 0x0F) * 4
        total = struct.unpack("!H", packet[2:4])[0]
        tcp = packet[header:]
        if len(tcp) < 20 or struct.unpack("!H", tcp[0:2])[0] != port:
            continue
        payload = total - header - (tcp[12] >> 4) * 4
        if payload > 0:
            ttls.append(packet[8])


def main():
    job = json.loads(sys.argv[1])
    host, port = job["host"], int(job["port"])
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    capture = capture_socket(job["capture"]) if job.get("capture") else None
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(5)
    sock.connect((host, port))
    started = time.monotonic()
    data = base64.b64decode(job.get("send", ""))
    if data:
        sock.sendall(data)
    deadline = started + float(job.get("timeout", 5))
    response = b""
    closed = False
    sock.setblocking(False)
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        readable, _, _ = select.select([sock], [], [], left)
        if not readable:
            break
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            closed = True
            break
        if not chunk:
            closed = True
            break
        response += chunk
    seconds = time.monotonic() - started
    sock.close()
    ttls = []
    if capture:
        time.sleep(0.2)
        ttls = data_ttls(capture, host, port)
    print(json.dumps({
        "response": base64.b64encode(response).decode(),
        "closed": closed,
        "seconds": seconds,
        "ttls": ttls,
    }))


if __name__ == "__main__":
    main()
