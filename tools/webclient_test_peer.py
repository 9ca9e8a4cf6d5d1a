#!/usr/bin/env python3
"""A small HTTP/1.1 server for the web client's tests.

Usage: webclient_test_peer.py <bind address> <log file>

It listens on a free port of the address, prints the port on the first line of
stdout, and serves until stdin closes or 60 seconds have passed. Every request
head it reads becomes one line of the log file:

    <connection number> <waiting> <method> <target> <head lines joined by '|'>

<waiting> is 1 when the request's bytes had already arrived before the last
piece of a /big answer before it went out (it was pipelined), else 0. The paths (the query may carry n=<bytes> or to=<url>):

    /ok, /dir/target     200 keep-alive, body "ok <target>"
    /ok-close            200 with Connection: close, then the connection closes
    /missing             404 keep-alive with a 600-byte body
    /missing-close       404 with Connection: close
    /cached              304 keep-alive with an ETag
    /dir/redirect        302 to the relative "target?from=redirect"
    /redirect-to         302 to the query's to=<url>
    /redirect-bare       302 without Location
    /silent              never answers (holds the connection up to 10 s)
    /early               Content-Length 100, 10 bytes, close
    /until-close         200 without length or chunks; the body ends at close
    /big                 n bytes (default 12000) in 4096-byte pieces, 20 ms apart
    /chunked-bad         one good chunk, then waits up to 2 s for a pipelined
                         request (logged as "pipelined <request line>"), then a
                         broken chunk size, and closes
    /close-now           closes the connection without an answer
    /garbage             a status line that is no status line
    /headers             200 with X-Test and X-Other headers
    /upload              a POST whose chunked body is echoed back
    /endless             200 chunked, a 4096-byte chunk after another, never the last
    /endless-head        200, then header lines one after another, never the blank line
    /padded              200 chunked, one-byte chunks whose size lines carry a
                         4000-byte extension, never the last
The last three go on until the connection closes or ENDLESS_SECONDS pass.
"""
import os
import select
import socket
import sys
import threading
import time
from urllib.parse import parse_qs, urlsplit

LIFETIME = 60
ENDLESS_SECONDS = 20
log_lock = threading.Lock()
log_file = None
next_connection = 0


def log(line):
    with log_lock:
        log_file.write(line + "\n")
        log_file.flush()


def pattern(n):
    return bytes((i * 7 + (i >> 9)) & 0xFF for i in range(n))


class Connection:
    def __init__(self, sock, number):
        self.sock = sock
        self.number = number
        self.buffer = b""
        self.early = False  # the next request was there before the last piece of this answer

    def fill(self, timeout=10.0):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return False
        data = self.sock.recv(65536)
        if not data:
            return False
        self.buffer += data
        return True

    def read_until(self, marker):
        while marker not in self.buffer:
            if not self.fill():
                return None
        index = self.buffer.index(marker) + len(marker)
        piece, self.buffer = self.buffer[:index], self.buffer[index:]
        return piece

    def read_exact(self, n):
        while len(self.buffer) < n:
            if not self.fill():
                return None
        piece, self.buffer = self.buffer[:n], self.buffer[n:]
        return piece

    def read_chunked(self):
        body = b""
        while True:
            line = self.read_until(b"\r\n")
            if line is None:
                return None
            size = int(line.split(b";")[0].strip(), 16)
            if size == 0:
                if self.read_until(b"\r\n") is None:
                    return None
                return body
            data = self.read_exact(size + 2)
            if data is None:
                return None
            body += data[:-2]

    def pending(self):
        """True when request bytes are waiting, read or not."""
        if self.buffer:
            return True
        ready, _, _ = select.select([self.sock], [], [], 0)
        return bool(ready)

    def send(self, data):
        self.sock.sendall(data)


def answer(status, reason, headers, body=b""):
    lines = ["HTTP/1.1 %d %s" % (status, reason)] + headers
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def send_for_ever(conn, head, piece):
    """Send `head`, then `piece` again and again until the client closes (the
    send fails) or ENDLESS_SECONDS pass."""
    conn.send(head)
    deadline = time.monotonic() + ENDLESS_SECONDS
    while time.monotonic() < deadline:
        conn.send(piece)


def serve_request(conn, method, target, head_lines):
    """Answer one request; False when the connection must close."""
    parts = urlsplit(target)
    path = parts.path
    query = parse_qs(parts.query)
    keep = "Connection: keep-alive"
    if path in ("/ok", "/dir/target"):
        body = ("ok " + target).encode()
        conn.send(answer(200, "OK", [keep, "Content-Length: %d" % len(body)], body))
        return True
    if path == "/ok-close":
        body = b"ok closing"
        conn.send(answer(200, "OK", ["Connection: close", "Content-Length: %d" % len(body)], body))
        return False
    if path == "/missing":
        body = b"m" * 600
        conn.send(answer(404, "Not Found", [keep, "Content-Length: %d" % len(body)], body))
        return True
    if path == "/missing-close":
        body = b"not here"
        conn.send(answer(404, "Not Found", ["Connection: close", "Content-Length: %d" % len(body)], body))
        return False
    if path == "/cached":
        conn.send(answer(304, "Not Modified", [keep, 'ETag: "v1"', "Content-Length: 0"]))
        return True
    if path == "/dir/redirect":
        body = b"moved"
        conn.send(answer(302, "Found", [keep, "Location: target?from=redirect", "X-Test: from-redirect",
                                        "Content-Length: %d" % len(body)], body))
        return True
    if path == "/redirect-to":
        body = b"moved"
        conn.send(answer(302, "Found", [keep, "Location: " + query["to"][0], "Content-Length: %d" % len(body)],
                         body))
        return True
    if path == "/redirect-bare":
        conn.send(answer(302, "Found", [keep, "Content-Length: 0"]))
        return True
    if path == "/silent":
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            ready, _, _ = select.select([conn.sock], [], [], 0.2)
            if ready and not conn.sock.recv(65536, socket.MSG_PEEK):
                break
            if ready:
                conn.fill(0)
        return False
    if path == "/early":
        conn.send(answer(200, "OK", [keep, "Content-Length: 100"], b"0123456789"))
        return False
    if path == "/until-close":
        conn.send(answer(200, "OK", ["Connection: close"], b"all of it until the end"))
        return False
    if path == "/big":
        n = int(query.get("n", ["12000"])[0])
        conn.send(answer(200, "OK", [keep, "Content-Length: %d" % n]))
        body = pattern(n)
        for offset in range(0, n, 4096):
            if offset + 4096 >= n:
                conn.early = conn.pending()
            else:
                time.sleep(0.02)
            conn.send(body[offset:offset + 4096])
        return True
    if path == "/chunked-bad":
        conn.send(answer(200, "OK", [keep, "Transfer-Encoding: chunked"], b"5\r\nhello\r\n"))
        deadline = time.monotonic() + 2
        while b"\r\n\r\n" not in conn.buffer and time.monotonic() < deadline:
            conn.fill(0.1)
        if b"\r\n\r\n" in conn.buffer:
            log("%d 1 pipelined %s" % (conn.number, conn.buffer.split(b"\r\n")[0].decode()))
        conn.send(b"zz\r\n")
        return False
    if path == "/close-now":
        return False
    if path == "/garbage":
        conn.send(b"this is not http\r\n\r\n")
        return False
    if path == "/headers":
        body = b"with headers"
        conn.send(answer(200, "OK", [keep, "X-Test: value one", "X-Other: other",
                                     "Content-Length: %d" % len(body)], body))
        return True
    if path == "/endless":
        send_for_ever(conn, answer(200, "OK", [keep, "Transfer-Encoding: chunked"]), b"1000\r\n" + b"e" * 4096 + b"\r\n")
        return False
    if path == "/endless-head":
        send_for_ever(conn, b"HTTP/1.1 200 OK\r\n", b"X-Again: and again\r\n" * 200)
        return False
    if path == "/padded":
        send_for_ever(conn, answer(200, "OK", [keep, "Transfer-Encoding: chunked"]),
                      b"1;pad=" + b"p" * 4000 + b"\r\nx\r\n")
        return False
    if path == "/upload" and method == "POST":
        if "transfer-encoding: chunked" in (line.lower() for line in head_lines):
            body = conn.read_chunked()
        else:
            body = b""
        if body is None:
            return False
        conn.send(answer(200, "OK", [keep, "Content-Length: %d" % len(body)], body))
        return True
    conn.send(answer(500, "Unknown", ["Connection: close", "Content-Length: 0"]))
    return False


def serve_connection(sock):
    global next_connection
    with log_lock:
        next_connection += 1
        number = next_connection
    conn = Connection(sock, number)
    try:
        while True:
            head = conn.read_until(b"\r\n\r\n")
            if head is None:
                break
            lines = head.decode("latin-1").split("\r\n")[:-2]
            method, target, _ = lines[0].split(" ", 2)
            log("%d %d %s %s %s" % (number, 1 if conn.early else 0, method, target, "|".join(lines[1:])))
            conn.early = False
            if not serve_request(conn, method, target, lines[1:]):
                break
    except (OSError, ValueError, IndexError):
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass


def main():
    global log_file
    address = sys.argv[1]
    log_file = open(sys.argv[2], "a")
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)

    def watch_stdin():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    deadline = time.monotonic() + LIFETIME
    while time.monotonic() < deadline:
        ready, _, _ = select.select([listener], [], [], 0.5)
        if ready:
            sock, _ = listener.accept()
            threading.Thread(target=serve_connection, args=(sock,), daemon=True).start()
    os._exit(0)


if __name__ == "__main__":
    main()
