#!/usr/bin/env python3
"""A TLS server for the TLS client's tests, on Python's ssl module.

Usage: tls_test_peer.py --cert CHAIN.pem --key KEY.pem [--host IP] [--port N]
                        [--version 1.2|1.1] [--cipher AES128-SHA]
                        [--client-ca ROOT.pem] [--mode http|lines] [--close-notify]

Prints "port N" once listening, then one line per event on stdout:
  "handshake ok", "handshake failed <reason>", "client <CN>" or "client none"
  (with --client-ca), "request <method> <path>" (http), "line <text>" (lines),
  "closed". It serves connections one after another until stdin closes.

http:  answers each GET with 200 and the body "hello over tls <path>", keeps
       the connection; a POST with "EXPECT: 100-Continue" gets the interim 100,
       its chunked body is read and echoed back.
lines: reports every line the client sends.
"""

import argparse
import os
import socket
import ssl
import sys
import threading


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def read_until(conn, pending, marker):
    while marker not in pending:
        data = conn.recv(65536)
        if not data:
            return None, pending
        pending += data
    at = pending.index(marker) + len(marker)
    return pending[:at], pending[at:]


def read_chunked(conn, pending):
    body = b""
    while True:
        line, pending = read_until(conn, pending, b"\r\n")
        if line is None:
            return None, pending
        size = int(line.strip().split(b";")[0], 16)
        while len(pending) < size + 2:
            data = conn.recv(65536)
            if not data:
                return None, pending
            pending += data
        body += pending[:size]
        pending = pending[size + 2:]
        if size == 0:
            return body, pending


def serve_http(conn):
    pending = b""
    while True:
        head, pending = read_until(conn, pending, b"\r\n\r\n")
        if head is None:
            return
        lines = head.decode("latin-1").split("\r\n")
        method, path = lines[0].split(" ")[:2]
        say(f"request {method} {path}")
        headers = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
        body = f"hello over tls {path}".encode()
        if method == "POST":
            if headers.get("expect", "").lower() == "100-continue":
                conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            body, pending = read_chunked(conn, pending)
            if body is None:
                return
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: keep-alive\r\n\r\n" % len(body) + body)


def serve_lines(conn):
    pending = b""
    while True:
        data = conn.recv(65536)
        if not data:
            return
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            say("line " + line.decode("utf-8", "replace"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--version", default="1.2")
    parser.add_argument("--cipher", default="AES128-SHA")
    parser.add_argument("--client-ca")
    parser.add_argument("--mode", default="http")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    version = {"1.2": ssl.TLSVersion.TLSv1_2, "1.1": ssl.TLSVersion.TLSv1_1}[args.version]
    context.minimum_version = context.maximum_version = version
    # TLS 1.1 is below OpenSSL 3's default security level
    context.set_ciphers(args.cipher + (":@SECLEVEL=0" if args.version != "1.2" else ""))
    context.load_cert_chain(args.cert, args.key)
    if args.client_ca:
        context.verify_mode = ssl.CERT_OPTIONAL
        context.load_verify_locations(args.client_ca)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(8)
    say(f"port {listener.getsockname()[1]}")

    # the peer ends when its parent closes our stdin
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    serve = serve_http if args.mode == "http" else serve_lines
    while True:
        try:
            raw, _ = listener.accept()
        except OSError:
            return
        try:
            conn = context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as error:
            say(f"handshake failed {getattr(error, 'reason', None) or error}")
            raw.close()
            continue
        say("handshake ok")
        if args.client_ca:
            peer = conn.getpeercert()
            cn = [v for rdn in (peer or {}).get("subject", ()) for k, v in rdn if k == "commonName"]
            say("client " + (cn[0] if cn else "none"))
        try:
            serve(conn)
        except (ssl.SSLError, OSError) as error:
            say(f"error {error}")
        try:
            conn.close()
        except OSError:
            pass
        say("closed")


if __name__ == "__main__":
    main()
