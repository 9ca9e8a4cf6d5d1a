"""Live TV end to end: viewers on "/auto/v" and "/recorded/live" get the channel
from the engine's live buffer, share one tuner stream, come back to where they
were, and the buffer goes away after the last viewer; the simulated tuner and
cloud run on the other end of a veth link."""

import json
import subprocess
import sys
import time

import pytest

from road import HEADER_SIZE, Road, read_header, wait_for
from recordings import parse_response


@pytest.fixture
def road(lan, engines, tmp_path):
    def make(**kwargs):
        return Road(lan, engines, tmp_path, **kwargs)
    return make


def started(r, **config):
    r.engine_config.update(config)
    r.start_engine()
    r.wait_log(r"1A2B3C4D lineup request success")
    return r


def live_dir(r):
    return r.engine.record_path / "Live TV"


def live_files(r):
    d = live_dir(r)
    return sorted(d.glob("*.mpg"), key=lambda p: p.stat().st_mtime) if d.exists() else []


def get(r, path, *curl_args, timeout=30):
    """curl in the engine's namespace: (status, headers, body)."""
    result = r.engine.run(["curl", "-s", "-D", "-", "--max-time", str(timeout), *curl_args, r.engine.url(path)],
                          timeout=timeout + 10, text=False)
    return parse_response(result.stdout)


def viewer(r, path, out, seconds):
    """A player: reads the stream into `out` for `seconds` (curl in the background)."""
    return r.engine.namespace.popen(["curl", "-s", "--max-time", str(seconds), "-o", str(out), r.engine.url(path)])


def live_items(r):
    return [x for x in json.loads(r.curl("/status.json").stdout or "[]") if x["Resource"] == "live"]


def stream_requests(r, channel):
    return [line for line in r.tuner_requests() if f"/auto/v{channel}" in line]


def ffprobe_ok(r, path):
    probe = r.engine.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", str(path)])
    return probe.returncode == 0 and "video" in probe.stdout


def test_viewers_share_one_tuner_stream_and_the_buffer_goes_after_the_last(road, tmp_path):
    r = started(road())
    a = viewer(r, "/auto/v5.1?ClientID=a", tmp_path / "a.ts", 8)
    b = viewer(r, "/recorded/live?Channel=5.1&ClientID=b", tmp_path / "b.ts", 8)
    items = wait_for(lambda: len(x := live_items(r)) == 2 and x, 10, "two live items in /status.json")
    assert {x["Name"] for x in items} == {"Live channel 5.1"}
    assert all(x["TargetIP"] == "127.0.0.1" for x in items)
    a.wait(timeout=30)
    b.wait(timeout=30)

    assert len(stream_requests(r, "5.1")) == 1, r.tuner_requests()
    for out in (tmp_path / "a.ts", tmp_path / "b.ts"):
        assert out.stat().st_size > 200000, out
        assert ffprobe_ok(r, out), out
    files = live_files(r)
    assert len(files) == 1 and files[0].name.startswith("Live channel 5.1 ")
    # Both got bytes of the buffer file as it is on disk (its header included).
    data = files[0].read_bytes()
    for out in (tmp_path / "a.ts", tmp_path / "b.ts"):
        got = out.read_bytes()
        assert data.find(got[HEADER_SIZE:HEADER_SIZE + 50000]) >= 0, out

    # Ten seconds after the last viewer the worker stops and the files go.
    r.wait_log(r"stop Live channel 5\.1 \S+ \(result = 0x[0-9a-f]{4}\)", timeout=30)
    wait_for(lambda: not live_files(r), 30, "the Live TV files deleted")
    assert b"Live channel 5.1" not in r.curl("/status.json").stdout.encode()


def test_one_stream_per_client_reconnects_resume_and_limits(road, tmp_path):
    r = started(road(), PlaybackStreamsMax=2)
    base = "/recorded/live?Channel=5.1&ClientID=viewer"

    # A ranged start; the same session continues exactly where it was.
    status, headers, first = get(r, base + "&SessionID=s1", "-r", "0-99999")
    assert status == 206, headers
    assert headers["content-range"] == "bytes 0-99999/*"
    assert len(first) == 100000
    status, headers, second = get(r, base + "&SessionID=s1", "-r", "100000-199999")
    assert status == 206 and headers["content-range"] == "bytes 100000-199999/*"
    data = live_files(r)[0].read_bytes()
    at = data.find(first[HEADER_SIZE:])
    assert at >= 0
    assert data[at + len(first) - HEADER_SIZE:][:100000] == second, "continues where it was"
    # A new session counts from the live edge: its first bytes are those the
    # buffer file had not reached yet when it came, not the file's beginning.
    edge = live_files(r)[0].stat().st_size
    status, headers, fresh = get(r, base + "&SessionID=s2", "-r", "0-999")
    assert status == 206 and headers["content-range"] == "bytes 0-999/*", headers
    assert len(fresh) == 1000
    data = live_files(r)[0].read_bytes()
    assert data.rfind(fresh) >= edge > HEADER_SIZE, (data.rfind(fresh), edge)
    # Another new session starts at the live edge, well before 2 MB ahead.
    status, headers, _ = get(r, base + "&SessionID=s4", "-r", "2000000-2000999")
    assert status == 206
    assert not headers["content-range"].startswith("bytes 2000000-"), headers
    assert int(headers["content-range"].split()[1].split("-")[0]) < 100000, headers

    # HEAD answers the header alone; an unusable range is refused.
    status, headers, _ = get(r, base + "&SessionID=s3", "-I")
    assert status == 200, headers
    assert headers["content-type"] == "video/mpeg" and headers["transfermode.dlna.org"] == "Streaming"
    assert "content-length" not in headers and "x-content-duration" not in headers
    r.wait_log(r"Playback: Live channel 5\.1 http head request")
    status, headers, _ = get(r, base, "-H", "Range: bytes=x-")
    assert status == 416 and headers["content-range"] == "bytes */*", headers

    # A second request of the same client closes the first; another client runs beside it.
    old = viewer(r, base, tmp_path / "old.ts", 30)
    wait_for(lambda: len(live_items(r)) == 1, 10, "the first stream")
    new = viewer(r, base, tmp_path / "new.ts", 30)
    r.wait_log(r"Playback: closing Live channel 5\.1 due to new connection", timeout=20)
    assert old.wait(timeout=20) == 0, "the old stream was closed by the engine"
    other = viewer(r, "/auto/v5.1?ClientID=other", tmp_path / "other.ts", 30)
    wait_for(lambda: len(live_items(r)) == 2, 10, "two streams")
    # Two live streams fill PlaybackStreamsMax.
    status, headers, _ = get(r, "/auto/v5.1?ClientID=third")
    assert status == 503 and headers["x-quillvane-error"] == "809 Playback Connection Limit"
    assert len(stream_requests(r, "5.1")) == 1
    for p in (new, other):
        p.kill()
        p.wait(timeout=10)


SLEEPER = """
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # fills at once
s.connect(("127.0.0.1", int(sys.argv[1])))
s.sendall(("GET " + sys.argv[2] + " HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n").encode())
print("sent", flush=True)
time.sleep(float(sys.argv[3]))  # reads nothing
"""


def test_a_live_viewer_that_stopped_reading_gives_up_its_place(road):
    r = started(road(), PlaybackStreamsMax=1)
    sleeper = r.engine.namespace.popen([sys.executable, "-c", SLEEPER, str(r.engine.port),
                                        "/auto/v5.1?ClientID=sleeper", "120"], stdout=subprocess.PIPE, text=True)
    try:
        assert sleeper.stdout.readline().strip() == "sent"
        wait_for(lambda: len(live_items(r)) == 1, 10, "the sleeper's live stream")
        # Once it has taken nothing for a while, a new viewer gets its place.
        wait_for(lambda: get(r, "/auto/v5.1?ClientID=awake", "-r", "0-99999")[0] == 206, 60, "a place for the new viewer")
        r.wait_log(r"Playback: closing stalled playback Live channel 5\.1")
    finally:
        sleeper.kill()
        sleeper.wait(timeout=10)


TRICKLE = """
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", int(sys.argv[1])))
s.sendall(("GET " + sys.argv[2] + " HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n").encode())
print("sent", flush=True)
deadline = time.monotonic() + float(sys.argv[3])
while time.monotonic() < deadline:  # a few KB a second, never nothing for long
    if not s.recv(2048):
        break
    time.sleep(0.25)
"""


def test_a_live_viewer_that_reads_a_trickle_gives_up_its_place(road):
    r = started(road(), PlaybackStreamsMax=1)
    trickle = r.engine.namespace.popen([sys.executable, "-c", TRICKLE, str(r.engine.port),
                                        "/auto/v5.1?ClientID=trickle", "120"], stdout=subprocess.PIPE, text=True)
    try:
        assert trickle.stdout.readline().strip() == "sent"
        wait_for(lambda: len(live_items(r)) == 1, 10, "the trickling live stream")
        # Under a tenth of the stream's bit rate for ten seconds counts as stalled.
        wait_for(lambda: get(r, "/auto/v5.1?ClientID=awake", "-r", "0-99999")[0] == 206, 60, "a place for the new viewer")
        r.wait_log(r"Playback: closing stalled playback Live channel 5\.1")
        assert trickle.poll() is None, "the trickle was still reading when it lost its place"
    finally:
        trickle.kill()
        trickle.wait(timeout=10)


def test_head_starts_no_channel(road):
    r = started(road())
    for k in range(3):
        status, headers, body = get(r, f"/auto/v5.1?ClientID=probe{k}", "-I")
        assert status == 200 and headers["content-type"] == "video/mpeg", headers
    r.wait_log(r"Playback: Live channel 5\.1 http head request")
    # The sentinel: a GET starts the channel. Every channel start is logged, and
    # none came before the HEAD requests were answered.
    status, _, body = get(r, "/auto/v5.1?ClientID=viewer", "-r", "0-99999")
    assert status == 206 and len(body) == 100000
    text = r.wait_log(r"starting new file Live channel 5\.1").string
    assert text.rfind("http head request") < text.find("starting new file Live channel 5.1"), "HEAD started the channel"
    assert text.count("starting new file Live channel 5.1") == 1
    assert len(stream_requests(r, "5.1")) == 1


def test_a_channel_no_tuner_has_answers_801(road):
    r = started(road())
    for path in ("/auto/v9.9", "/recorded/live?Channel=9.9"):
        status, headers, body = get(r, path)
        assert status == 503, path
        assert headers["x-quillvane-error"] == "801 Unknown Channel"
        assert body == b""
    r.wait_log(r"Playback: Live channel 9\.9 failed to start: 801 Unknown Channel")
    assert not stream_requests(r, "9.9")


def test_the_guide_end_time_moves_the_viewer_into_the_next_file_without_a_gap(road, tmp_path):
    # The guide is asked 3 s after the start and says the programme ends 8 s later.
    r = road()
    r.set_cloud({"events": [], "live": {"5.1": {"EndTime": int(time.time()) + 11, "Title": "Guide Show",
                                                  "Category": "series"}}})
    started(r, LiveGuideDelay=3)
    watch = viewer(r, "/auto/v5.1", tmp_path / "watch.ts", 20)
    r.wait_log(r"Live channel 5\.1 \S+: guide metadata retrieved, end time = ", timeout=20)
    r.wait_log(r"transition from Live channel 5\.1 \S+ to Live channel 5\.1 \S+", timeout=20)
    watch.wait(timeout=40)
    assert [q for q in r.cloud_requests() if q["path"] == "/device/live"]

    first, second = wait_for(lambda: len(f := live_files(r)) == 2 and f, 10, "two files in Live TV")
    one, two = first.read_bytes(), second.read_bytes()
    got = (tmp_path / "watch.ts").read_bytes()
    # The viewer's bytes: the end of the first file, then the second from its start.
    cut = got.find(two[:HEADER_SIZE + 20000])
    assert cut > 100000, "the second file follows within the same response"
    assert got[cut - 100000:cut] == one[-100000:]
    assert got[cut:] == two[:len(got) - cut]
    assert ffprobe_ok(r, tmp_path / "watch.ts")
    # The finished file carries the guide's programme in its header.
    header = read_header(first)
    assert header["Title"] == "Guide Show" and header["Category"] == "live", header
