"""Slow and hostile clients all at once: requests sent a byte at a time,
playback connections that never read, random bytes on the HTTP port and on the
discovery port. A normal client beside them still lists the library and plays
a recording, and the engine's memory stays bounded."""

import json
import os
import subprocess
import sys
import time

import pytest

from recordings import episode, http, make_recording, wait_listed
from road import wait_for

# The hostile crowd, run inside the engine's namespace:
#   python3 -c HOSTILE <port> <play path> <seconds>
# Every loop is bounded by the count of connections and by the time; it prints
# one JSON line of what it did.
HOSTILE = r"""
import json, os, random, resource, select, socket, sys, time
port, play, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))
rng = random.Random(7)
end = time.monotonic() + seconds
done = {"trickle_bytes": 0, "trickle_connections": 0, "sleepers": 0, "garbage_connections": 0, "datagrams": 0}

def connect(rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return s

def send_some(s, data):
    try:
        return s.send(data)
    except (BlockingIOError, InterruptedError):
        return 0
    except OSError:
        return -1

request = b"GET /discover.json HTTP/1.1\r\nHost: engine\r\nUser-Agent: trickle\r\n\r\n"
play_request = ("GET %s HTTP/1.1\r\nHost: engine\r\n\r\n" % play).encode()
# 300 that never read their playback: the request goes whole, nothing is read.
sleepers = [[connect(rcvbuf=4096), play_request] for _ in range(300)]
# 300 that send their request a byte at a time.
trickles = [[connect(), 0] for _ in range(300)]
done["trickle_connections"] = 300
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
while time.monotonic() < end:
    for entry in sleepers:
        if entry[1]:
            n = send_some(entry[0], entry[1])
            if n > 0:
                entry[1] = entry[1][n:]
                if not entry[1]:
                    done["sleepers"] += 1
    for i, entry in enumerate(trickles):
        s, at = entry
        n = send_some(s, request[at:at + 1])
        if n > 0:
            entry[1] = (at + 1) % len(request)
            done["trickle_bytes"] += 1
        elif n < 0 and done["trickle_connections"] < 3000:
            # closed by the engine's deadline: another one takes its place
            s.close()
            trickles[i] = [connect(), 0]
            done["trickle_connections"] += 1
    # Random bytes on the HTTP port, and random datagrams on the discovery port.
    for _ in range(5):
        g = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        g.settimeout(1)
        try:
            g.connect(("127.0.0.1", port))
            g.sendall(os.urandom(rng.randint(1, 4096)))
            done["garbage_connections"] += 1
        except OSError:
            pass
        g.close()
    for _ in range(20):
        udp.sendto(os.urandom(rng.randint(1, 1500)), ("127.0.0.1", 65001))
        done["datagrams"] += 1
    time.sleep(0.05)
print(json.dumps(done), flush=True)
"""


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


@pytest.fixture
def payload(tmp_path):
    path = tmp_path / "payload.ts"
    packet = bytes([0x47, 0x01, 0x00, 0x10]) + bytes(184)
    path.write_bytes(packet * (20_000_000 // 188))  # about 20 MB
    return path


def test_a_normal_client_gets_through_a_hostile_crowd(engines, payload):
    engine = engines()
    strings, integers = episode("SH9000", "Crowd", "EP9000")
    make_recording(engine.record_path / "Crowd" / "crowd.mpg", payload=payload, strings=strings, integers=integers)
    item = wait_listed(engine, 1, "?SeriesID=SH9000")[0]
    play_path = item["PlayURL"].split(str(engine.port), 1)[1]
    rss_before = rss_kib(engine.pid)

    seconds = 20
    crowd = engine.namespace.popen([sys.executable, "-c", HOSTILE, str(engine.port), play_path, str(seconds)],
                                   stdout=subprocess.PIPE, text=True)
    # The crowd holds every playback slot before the normal client comes.
    wait_for(lambda: "play error - connection limit reached" in open_log(engine), 30, "the playback limit reached")

    # The normal client: the library and a range of the recording, several times over.
    started = time.monotonic()
    rounds = 0
    while rounds < 5:
        status, _, body = http(engine, "/recorded_files.json?SeriesID=SH9000", timeout=30)
        assert status == 200 and json.loads(body)[0]["ProgramID"] == "EP9000"
        status, _, body = play_range(engine, item["PlayURL"])
        assert status == 206 and len(body) == 1_000_000, status
        assert crowd.poll() is None, "answered only once the crowd had gone"
        rounds += 1
    took = time.monotonic() - started
    # Its plays got places that sleeping playbacks gave up.
    wait_for(lambda: "closing stalled playback crowd" in open_log(engine), 30, "a stalled playback closed")

    assert crowd.wait(timeout=seconds + 60) == 0
    done = json.loads(crowd.stdout.read())
    assert done["sleepers"] == 300 and done["trickle_bytes"] > 1000 and done["datagrams"] > 1000, done
    assert engine.alive()
    # Bounded: the crowd's connections may cost buffers, not a leak that grows with them.
    rss_after = rss_kib(engine.pid)
    assert rss_after - rss_before < 128 * 1024, (rss_before, rss_after)
    print(f"normal client: 5 rounds in {took:.1f} s; crowd {done}; RSS {rss_before} -> {rss_after} KiB")


def open_log(engine):
    return "".join(p.read_text(errors="replace") for p in sorted(engine.record_path.glob("*.log")))


def play_range(engine, url, retry_for=15):
    """A range of the recording; a 503 for the playback limit is asked again
    (a player retries), until `retry_for` seconds have passed."""
    deadline = time.monotonic() + retry_for
    while True:
        status, headers, body = http(engine, url, headers=["Range: bytes=0-999999"], timeout=30)
        if status != 503 or time.monotonic() >= deadline:
            return status, headers, body
        time.sleep(0.5)
