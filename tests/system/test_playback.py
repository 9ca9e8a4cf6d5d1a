"""Playing recordings over "/recorded/play": whole files, ranges, HEAD, a
recording still being written, the copying send path with a slow client, and
the playback limit. Recordings are real transport streams (ffmpeg) inside the
engine's own header; the clients are curl and ffprobe in the engine's namespace."""

import hashlib
import time

import pytest

from harness import ready_http
from recordings import (episode, http, log_messages, make_recording, make_stream, parse_response, slow_get,
                        slow_start, wait_listed, wait_logged)


@pytest.fixture(scope="module")
def short_stream(tmp_path_factory):
    return make_stream(tmp_path_factory.mktemp("streams") / "short.ts", 6)


@pytest.fixture(scope="module")
def long_stream(tmp_path_factory):
    return make_stream(tmp_path_factory.mktemp("streams") / "long.ts", 8, kbits=4000)


def add_finished(engine, payload, name="Show/Show 1.mpg", series="SER1", title="Show", program="EP1"):
    """A finished recording of 100 s; its path and its episode item."""
    strings, integers = episode(series, title, program, start=1700000000, length=100)
    path = make_recording(engine.record_path / name, payload, strings, integers)
    items = wait_listed(engine, 1, f"?SeriesID={series}")
    return path, items[0]


def sha(data):
    return hashlib.sha256(data).hexdigest()


def test_whole_file_ranges_head_and_errors(engines, short_stream, tmp_path):
    engine = engines(ready=ready_http)
    path, item = add_finished(engine, short_stream)
    data = path.read_bytes()
    length = len(data)
    play = item["PlayURL"]
    name = "Show 1"

    status, headers, body = http(engine, play)
    assert status == 200
    assert body == data
    assert headers["content-type"] == "video/mpeg"
    assert headers["content-length"] == str(length)
    assert headers["x-content-duration"] == "100"
    assert headers["x-content-bitspersecond"] == str(length * 8 // 100)
    assert headers["accept-ranges"] == "bytes"
    assert headers["transfermode.dlna.org"] == "Streaming"
    assert headers["connection"] == "close"
    wait_logged(engine, f"Playback: Streaming: {name} to 127.0.0.1 starting at 0MB")

    # HEAD: the same header, no body, no transfer
    streamed = log_messages(engine).count(f"Playback: Streaming: {name} to 127.0.0.1 starting at 0MB")
    status, headers, body = http(engine, play, method="HEAD")
    assert status == 200 and body == b""
    assert headers["content-length"] == str(length)
    status, _, body = http(engine, play)  # a later GET is logged once more, the HEAD never
    assert body == data
    assert wait_logged(engine, f"Playback: Streaming: {name} to 127.0.0.1 starting at 0MB", streamed + 1) == streamed + 1

    # the last 10 bytes
    status, headers, body = http(engine, play, headers=[f"Range: bytes={length - 10}-"])
    assert status == 206
    assert body == data[-10:]
    assert headers["content-length"] == "10"
    assert headers["content-range"] == f"bytes {length - 10}-{length - 1}/{length}"

    # a closed range in the middle, with its start in MB in the log line
    middle = length // 2
    status, headers, body = http(engine, play, headers=[f"Range: bytes={middle}-{middle + 99}"])
    assert status == 206 and body == data[middle:middle + 100]
    assert headers["content-range"] == f"bytes {middle}-{middle + 99}/{length}"
    wait_logged(engine, f"Playback: Streaming: {name} to 127.0.0.1 starting at {middle // 1000000}MB")

    # a start at the length
    status, headers, body = http(engine, play, headers=[f"Range: bytes={length}-"])
    assert status == 416 and body == b""
    assert headers["content-range"] == f"bytes */{length}"
    assert headers["content-length"] == "0"
    wait_logged(engine, f"Playback: play error - invalid content range for file {name} ({length}/{length})")

    # an end of 0 after a start above 0, and a range in other units
    for value in ("bytes=5-0", "items=0-1", "bytes=500-100"):
        status, headers, body = http(engine, play, headers=[f"Range: {value}"])
        assert status == 416, value
        assert headers["content-range"] == f"bytes */{length}", value
    wait_logged(engine, "Playback: play error - invalid content range request", 3)

    # the id in upper-case hex is the same recording
    upper = play.replace(play.split("id=")[1], play.split("id=")[1].upper())
    status, _, body = http(engine, upper)
    assert status == 200 and body == data

    # errors: no id, an unknown id, another method
    status, headers, body = http(engine, "/recorded/play")
    assert status == 400 and headers["content-length"] == "0"
    wait_logged(engine, "Playback: play error - no file id specified")
    status, _, _ = http(engine, "/recorded/play?id=xyz")
    assert status == 400
    status, _, _ = http(engine, "/recorded/play?id=0000000000000001")
    assert status == 404
    wait_logged(engine, "Playback: play error - unknown file id 0000000000000001")
    status, headers, body = http(engine, play, method="POST")
    assert status == 400 and b"400 Bad Request" in body and headers["content-type"].startswith("text/html")

    # the file went away under the library: 404 and the log line
    path.unlink()
    status, _, _ = http(engine, play)
    assert status == 404
    wait_logged(engine, f"Playback: play error - failed to open file {name}")


def test_ffprobe_reads_the_served_stream(engines, short_stream):
    engine = engines(ready=ready_http)
    _, item = add_finished(engine, short_stream)
    probe = engine.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of", "csv=p=0",
                        item["PlayURL"]], timeout=60)
    assert probe.returncode == 0, probe.stderr
    streams = {line.strip(",") for line in probe.stdout.split()}
    assert "mpeg2video,video" in streams and "mp2,audio" in streams


def test_recording_in_progress_is_followed_until_its_scheduled_end(engines, long_stream, tmp_path):
    engine = engines(ready=ready_http)
    payload = long_stream.read_bytes()
    now = int(time.time())
    start, end = now - 20, now + 8
    strings, integers = episode("LIVE1", "Growing", "G1", start=start, length=end - start)
    first_part = tmp_path / "first.ts"
    cut = (len(payload) // 3) // 188 * 188
    first_part.write_bytes(payload[:cut])
    path = make_recording(engine.record_path / "Growing" / "Growing 1.mpg", first_part, strings, integers)
    item = wait_listed(engine, 1, "?SeriesID=LIVE1")[0]
    play = item["PlayURL"]

    # two readers: the whole recording, and a seek to byte 1000
    written = path.stat().st_size
    whole_out, range_out = tmp_path / "whole.bin", tmp_path / "range.bin"
    readers = []
    for out, extra in ((whole_out, []), (range_out, ["-H", "Range: bytes=1000-"])):
        readers.append(engine.namespace.popen(
            ["curl", "-s", "-D", str(out) + ".head", "-o", str(out), "--max-time", "60", *extra, play]))
    # the file grows in pieces for a few seconds, then stops before the end
    rest = payload[cut:]
    piece = (len(rest) // 6) // 188 * 188 + 188
    with open(path, "ab") as f:
        for at in range(0, len(rest), piece):
            time.sleep(0.5)
            f.write(rest[at:at + piece])
            f.flush()
    for reader in readers:
        reader.wait(timeout=60)
    finished = time.time()
    final = path.read_bytes()

    whole_head = (tmp_path / "whole.bin.head").read_bytes().decode("latin-1")
    assert whole_head.startswith("HTTP/1.1 200 OK")
    assert "Content-Length" not in whole_head
    assert f"X-Content-Duration: {end - start}" in whole_head
    assert whole_out.read_bytes() == final

    # A seek is answered with the file as it was: a seeking ffmpeg reads on
    # until the data or the stated size ends, so following the file would
    # hold it there for as long as the recording runs.
    range_head = (tmp_path / "range.bin.head").read_bytes().decode("latin-1")
    assert range_head.startswith("HTTP/1.1 206 Partial Content")
    assert f"Content-Range: bytes 1000-{written - 1}/{written}\r\n" in range_head, range_head
    assert f"Content-Length: {written - 1000}\r\n" in range_head
    assert range_out.read_bytes() == final[1000:written]

    # the transfers ended once the scheduled end had passed, not at the first end of file
    assert finished >= end, (finished, end)
    assert finished < end + 5.0, (finished, end)


def test_a_seek_past_what_a_growing_recording_holds_is_refused_at_once(engines, short_stream, tmp_path):
    engine = engines(ready=ready_http)
    payload = short_stream.read_bytes()
    now = int(time.time())
    strings, integers = episode("GROW2", "Waiting", "W1", start=now - 20, length=600)
    cut = (len(payload) // 2) // 188 * 188
    first_part = tmp_path / "first.ts"
    first_part.write_bytes(payload[:cut])
    path = make_recording(engine.record_path / "Waiting" / "Waiting 1.mpg", first_part, strings, integers)
    item = wait_listed(engine, 1, "?SeriesID=GROW2")[0]
    play = item["PlayURL"]
    length = path.stat().st_size

    # Where nothing is written yet, a seek is refused at once with the length
    # written: an answer that waited there would hold a seeking player, which
    # reads on until the data ends.
    status, headers, body = http(engine, play, headers=[f"Range: bytes={length}-"], timeout=10)
    assert status == 416 and headers["content-range"] == f"bytes */{length}" and body == b"", (status, headers)
    wait_logged(engine, f"Playback: play error - invalid content range for file Waiting 1 ({length}/{length})")
    # Just before it, the last packet written, at once and as it is.
    status, headers, body = http(engine, play, headers=[f"Range: bytes={length - 188}-"], timeout=10)
    assert status == 206, (status, headers)
    assert headers["content-range"] == f"bytes {length - 188}-{length - 1}/{length}"
    assert headers["content-length"] == "188" and body == path.read_bytes()[length - 188:]


def test_copying_send_path_gives_a_slow_client_every_byte(engines, long_stream, tmp_path):
    engine = engines(config={"SendfileDisable": 1}, ready=ready_http)
    wait_logged(engine, "System: SendfileDisable: sendfile disabled")
    path, item = add_finished(engine, long_stream)
    data = path.read_bytes()
    # read over about 14 s: the stream outlives the 10-second connection deadline
    status, headers, body, took = slow_get(engine, item["PlayURL"], len(data) // 14, tmp_path / "slow.bin")
    assert status == 200
    assert took > 10.5, took
    assert len(body) == len(data) and sha(body) == sha(data)
    # a fast client on the same path while a slow one reads
    slow = slow_start(engine, item["PlayURL"], len(data) // 3, tmp_path / "slow2.bin")
    status, _, body = http(engine, item["PlayURL"])
    assert status == 200 and sha(body) == sha(data)
    assert slow.wait(timeout=60) == 0
    assert sha(parse_response((tmp_path / "slow2.bin").read_bytes())[2]) == sha(data)


def test_playback_limit_and_live_requests(engines, long_stream, tmp_path):
    engine = engines(config={"PlaybackStreamsMax": 1}, ready=ready_http)
    _, item = add_finished(engine, long_stream)
    play = item["PlayURL"]
    slow = slow_start(engine, play, 20000, tmp_path / "slow.bin")
    # the running stream shows in the status document
    deadline = time.monotonic() + 10
    while True:
        _, _, body = http(engine, "/status.json")
        if b'"Resource":"playback"' in body:
            break
        assert time.monotonic() < deadline, body
        time.sleep(0.1)
    assert body == b'[{"Resource":"playback","Name":"Show 1","TargetIP":"127.0.0.1"}]'

    status, headers, body = http(engine, play)
    assert status == 503 and body == b""
    assert headers["x-quillvane-error"] == "809 Playback Connection Limit"
    wait_logged(engine, "Playback: play error - connection limit reached")
    # live requests count against the same limit
    status, headers, _ = http(engine, "/recorded/live?Channel=5.1")
    assert status == 503 and headers["x-quillvane-error"] == "809 Playback Connection Limit"

    # the client goes away: the stream ends and its place is free again
    slow.kill()
    slow.wait(timeout=10)
    deadline = time.monotonic() + 10
    while http(engine, "/status.json")[2] != b"[]":
        assert time.monotonic() < deadline
        time.sleep(0.1)
    status, _, _ = http(engine, play, method="HEAD")
    assert status == 200

    # without a tuner a live start fails with the channel's own error text
    for path in ("/recorded/live?Channel=5.1", "/auto/v5.1"):
        status, headers, body = http(engine, path)
        assert status == 503, path
        assert headers["x-quillvane-error"] == "801 Unknown Channel"
    wait_logged(engine, "Playback: Live channel 5.1 failed to start: 801 Unknown Channel", 2)
    status, _, _ = http(engine, "/recorded/live")
    assert status == 400
    wait_logged(engine, "Playback: live error - no channel specified")
