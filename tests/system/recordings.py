"""Recordings for the system tests: transport streams made by ffmpeg, wrapped in
the engine's own header by tools/recording_fixture, and the small client helpers
the playback and recorded-files tests share (curl in the engine's namespace,
the engine's log, the list document)."""

import json
import pathlib
import re
import subprocess
import sys
import time

import pytest

import harness
from harness import REPO

FIXTURE = REPO / "build" / "tools" / "recording_fixture"


def make_stream(path, seconds, kbits=1000):
    """An MPEG-2 video + MP2 audio transport stream of `seconds` made by ffmpeg,
    its video at a constant `kbits` per second (so the size is known ahead)."""
    rate = f"{kbits}k"
    subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
         "-f", "lavfi", "-i", "sine=frequency=440", "-t", str(seconds), "-c:v", "mpeg2video", "-b:v", rate,
         "-minrate", rate, "-maxrate", rate, "-bufsize", f"{kbits // 2}k", "-c:a", "mp2", "-f", "mpegts", str(path)],
        check=True, timeout=120,
    )
    return path


def make_h264_stream(path, seconds, gop=25):
    """H.264 + AAC with a key frame every `gop` frames (25 a second), as a
    broadcaster sends it."""
    subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(seconds), "-c:v", "libx264",
         "-preset", "ultrafast", "-g", str(gop), "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts", str(path)],
        check=True, timeout=300)
    return path


def make_recording(path, payload=None, strings=None, integers=None):
    """Write a recording: the engine's header for the members, then `payload`."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    args = [FIXTURE]
    for name, value in (strings or {}).items():
        args += ["--set", f"{name}={value}"]
    for name, value in (integers or {}).items():
        args += ["--int", f"{name}={value}"]
    if payload is not None:
        args += ["--payload", payload]
    subprocess.run([*map(str, args), str(path)], check=True, capture_output=True, timeout=30)
    return path


def episode(series_id, title, program_id, start=1700000000, length=100, **extra):
    """The members of a finished episode recorded from `start` for `length` seconds."""
    strings = {"SeriesID": series_id, "Title": title, "ProgramID": program_id, "Category": "series"}
    integers = {"StartTime": start, "RecordStartTime": start, "RecordEndTime": start + length}
    for name, value in extra.items():
        (integers if isinstance(value, int) else strings)[name] = value
    return strings, integers


def read_header(path):
    """The metadata in a recording's header, as the engine's reader sees it."""
    out = subprocess.run([str(FIXTURE), "--print", str(path)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def crc64(text):
    """The file ID of a path: CRC-64 (ECMA-182, reflected), initial all ones, no final inversion."""
    value = 0xFFFFFFFFFFFFFFFF
    for byte in text.encode():
        value ^= byte
        for _ in range(8):
            value = (value >> 1) ^ (0xC96C5795D7870F42 if value & 1 else 0)
    return value


# ---- clients in the engine's namespace ---------------------------------------------


def http(engine, path, method="GET", headers=(), body_file=None, timeout=30, extra=()):
    """curl in the engine's namespace: (status, headers dict, body bytes).

    Header names are lower-case; the body goes to `body_file` when given."""
    args = ["curl", "-s", "-S", "--max-time", str(timeout)]
    if method == "HEAD":
        args.append("-I")  # the header goes to standard output, as -D would write it
    else:
        args += ["-D", "-"]
    if method not in ("GET", "HEAD"):
        args += ["-X", method]
    for header in headers:
        args += ["-H", header]
    args += list(extra)
    if body_file:
        args += ["-o", str(body_file)]
    args.append(path if path.startswith("http") else engine.url(path))
    result = subprocess.run(engine.namespace.command(args), capture_output=True, timeout=timeout + 10)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    return parse_response(result.stdout)


# A client that reads slowly through a small receive buffer, so the engine's
# socket fills up and sends go out in parts:
#   python3 -c SLOW_CLIENT <url> <bytes per second> <output file>
# prints the seconds from connect to the server's close.
SLOW_CLIENT = """
import socket, sys, time, urllib.parse
url, rate, out = urllib.parse.urlsplit(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.settimeout(30)
began = time.monotonic()
s.connect((url.hostname, url.port))
s.sendall(f"GET {url.path}?{url.query} HTTP/1.1\\r\\nHost: {url.netloc}\\r\\n\\r\\n".encode())
got = 0
with open(out, "wb") as f:
    while True:
        data = s.recv(2048)
        if not data:
            break
        f.write(data)
        got += len(data)
        ahead = got / rate - (time.monotonic() - began)
        if ahead > 0:
            time.sleep(ahead)
print(time.monotonic() - began)
"""


def slow_get(engine, url, rate, out, timeout=60):
    """GET `url` with SLOW_CLIENT at `rate` bytes/s into `out`: (status, headers, body, seconds)."""
    result = engine.run([sys.executable, "-c", SLOW_CLIENT, url, str(rate), str(out)], timeout=timeout)
    assert result.returncode == 0, result.stderr
    status, headers, body = parse_response(pathlib.Path(out).read_bytes())
    return status, headers, body, float(result.stdout)


def slow_start(engine, url, rate, out):
    """SLOW_CLIENT in the background; the process (ended by the namespace at teardown)."""
    return engine.namespace.popen([sys.executable, "-c", SLOW_CLIENT, url, str(rate), str(out)],
                                  stdout=subprocess.DEVNULL)


def parse_response(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


def listing(engine, query=""):
    """The parsed /recorded_files.json (the series view, or a view by query)."""
    status, headers, body = http(engine, "/recorded_files.json" + query)
    assert status == 200, body
    return json.loads(body)


def wait_listed(engine, count, query="", timeout=20):
    """Wait until the list has `count` items (the library indexes new files after a second)."""
    deadline = time.monotonic() + timeout
    while True:
        items = listing(engine, query)
        if len(items) == count:
            return items
        if time.monotonic() > deadline:
            pytest.fail(f"the list has {len(items)} items, not {count}\n{engine.logs()}")
        time.sleep(0.2)


# ---- the engine's log ------------------------------------------------------------------


def log_messages(engine):
    """Every logged message as "Category: text" (the time stamp cut off), from
    every daily log file."""
    return harness.log_messages(engine.record_path)


def wait_logged(engine, message, count=1, timeout=10):
    """Wait until `message` ("Category: text") was logged `count` times."""
    deadline = time.monotonic() + timeout
    while True:
        seen = log_messages(engine).count(message)
        if seen >= count:
            return seen
        if time.monotonic() > deadline:
            pytest.fail(f"{message!r} logged {seen} times, not {count}\n{engine.logs()}")
        time.sleep(0.1)
