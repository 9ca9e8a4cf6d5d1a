"""HLS for recordings: "/recorded/hls" answers a media playlist whose segments
are byte ranges of the recording's PlayURL, each entered at a key frame. ffmpeg's
HLS reader copies a whole recording through it and seeks in it; a recording in
progress grows in its playlist. Streams are made by ffmpeg (H.264 and MPEG-2),
wrapped in the engine's header; the clients run in the engine's namespace."""

import json
import time

import pytest

from harness import ready_http
from recordings import (crc64, episode, http, log_messages, make_h264_stream, make_recording, make_stream,
                        wait_listed, wait_logged)

SECONDS = 180


@pytest.fixture(scope="module")
def streams(tmp_path_factory):
    folder = tmp_path_factory.mktemp("hls_streams")
    # a key frame every 2 s, as a broadcaster might send it
    return {"h264": make_h264_stream(folder / "h264.ts", SECONDS, gop=50),
            "mpeg2": make_stream(folder / "mpeg2.ts", SECONDS, kbits=600)}


def parse_playlist(text):
    """(tags, segments): tags that appear once by name; segments as (duration, length, offset, uri)."""
    lines = text.splitlines()
    assert lines[0] == "#EXTM3U"
    tags, segments, pending = {}, [], {}
    for line in lines[1:]:
        if line.startswith("#EXTINF:"):
            pending["duration"] = float(line[8:].rstrip(","))
        elif line.startswith("#EXT-X-BYTERANGE:"):
            length, offset = line[17:].split("@")
            pending["range"] = (int(length), int(offset))
        elif line.startswith("#"):
            name, _, value = line.partition(":")
            assert name not in tags, name
            tags[name] = value
        else:
            segments.append((pending["duration"], *pending["range"], line))
            pending = {}
    return tags, segments


def playlist(engine, url):
    status, headers, body = http(engine, url)
    assert status == 200, body
    assert headers["content-type"] == "application/vnd.apple.mpegurl"
    return parse_playlist(body.decode())


def ffprobe_json(engine, args, timeout=120):
    result = engine.run(["ffprobe", "-v", "error", "-of", "json", *args], timeout=timeout)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def video_packet_times(engine, target, extra=()):
    data = ffprobe_json(engine, [*extra, "-select_streams", "v:0", "-show_entries", "packet=pts_time,flags",
                                 str(target)])
    return [(float(p["pts_time"]), p["flags"]) for p in data["packets"] if "pts_time" in p]


def add_finished(engine, stream, name):
    strings, integers = episode("HLS1", "Show", "EP-" + name, start=1700000000, length=SECONDS)
    path = make_recording(engine.record_path / "Show" / f"Show {name}.mpg", stream, strings, integers)
    return path


@pytest.mark.parametrize("codec", ["h264", "mpeg2"])
def test_a_recording_plays_and_seeks_through_its_playlist(engines, streams, codec, tmp_path):
    engine = engines(ready=ready_http)
    path = add_finished(engine, streams[codec], codec)
    item = wait_listed(engine, 1, "?SeriesID=HLS1")[0]
    file_id = f"{crc64(str(path)):016x}"
    assert item["HLSURL"] == engine.url(f"/recorded/hls?id={file_id}")
    assert list(item)[-3:] == ["Filename", "PlayURL", "CmdURL"]
    data = path.read_bytes()

    tags, segments = playlist(engine, item["HLSURL"])
    assert tags["#EXT-X-PLAYLIST-TYPE"] == "VOD" and "#EXT-X-ENDLIST" in tags
    assert tags["#EXT-X-VERSION"] == "4" and "#EXT-X-MAP" not in tags
    target = int(tags["#EXT-X-TARGETDURATION"])
    assert all(round(duration) <= target for duration, *_ in segments)
    assert all(2 <= duration <= 10 for duration, *_ in segments[:-1]), segments
    assert abs(sum(d for d, *_ in segments) - SECONDS) < 1
    # the segments follow one another in whole packets from the first PAT (after the
    # header and ffmpeg's service table) to the end
    assert segments[0][2] == 12032 + 188
    for (_, length, offset, uri), following in zip(segments, segments[1:] + [(0, 0, len(data), "")]):
        assert offset % 188 == 0 and length % 188 == 0
        assert offset + length == following[2]
        assert uri == f"play?id={file_id}&format=.mpg"
        assert data[offset] == 0x47 and (data[offset + 1] & 0x1F, data[offset + 2]) == (0, 0), "PAT first"

    # a segment fetched by its byte range is the file's bytes, and decodes from its first picture on
    for number in (1, len(segments) // 2, len(segments) - 1):
        _, length, offset, _ = segments[number]
        piece = tmp_path / f"segment{number}.ts"
        status, headers, _ = http(engine, item["PlayURL"], headers=[f"Range: bytes={offset}-{offset + length - 1}"],
                                  body_file=piece)
        assert status == 206
        assert piece.read_bytes() == data[offset:offset + length]
        times = video_packet_times(engine, piece)
        assert times and times[0][1].startswith("K"), (number, times[:3])

    # ffmpeg copies the whole recording through the playlist: every picture, stamps running on
    copy = tmp_path / "copy.ts"
    result = engine.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", item["HLSURL"], "-map", "0", "-c", "copy",
                         "-copyts", "-f", "mpegts", str(copy)], timeout=240)
    assert result.returncode == 0, result.stderr
    source = video_packet_times(engine, path)
    copied = video_packet_times(engine, copy)
    assert len(copied) == len(source)
    stamps = sorted(t for t, _ in copied)
    assert max(b - a for a, b in zip(stamps, stamps[1:])) < 0.5
    assert stamps[-1] - stamps[0] == pytest.approx(SECONDS, abs=0.5)

    # a seek to 90 s lands within one segment of it
    first = min(t for t, _ in source)
    seek = tmp_path / "seek.ts"
    result = engine.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", "90", "-i", item["HLSURL"], "-map", "0:v",
                         "-c", "copy", "-copyts", "-frames:v", "10", "-f", "mpegts", str(seek)], timeout=120)
    assert result.returncode == 0, result.stderr
    landed = min(t for t, _ in video_packet_times(engine, seek)) - first
    assert 90 - target <= landed <= 90 + 1, landed
    assert not [m for m in log_messages(engine) if "hls error" in m]


def test_a_recording_in_progress_grows_in_its_playlist(engines, streams, tmp_path):
    engine = engines(ready=ready_http)
    payload = streams["h264"].read_bytes()
    now = int(time.time())
    strings, integers = episode("GROW", "Growing", "G1", start=now - 60, length=3600)
    cut = (len(payload) // 4) // 188 * 188
    first_part = tmp_path / "first.ts"
    first_part.write_bytes(payload[:cut])
    path = make_recording(engine.record_path / "Growing" / "Growing 1.mpg", first_part, strings, integers)
    item = wait_listed(engine, 1, "?SeriesID=GROW")[0]

    tags, early = playlist(engine, item["HLSURL"])
    assert tags["#EXT-X-PLAYLIST-TYPE"] == "EVENT" and "#EXT-X-ENDLIST" not in tags
    assert len(early) >= 3
    assert early[-1][1] + early[-1][2] < len(path.read_bytes())  # the last part has no end yet

    with open(path, "ab") as f:
        f.write(payload[cut:cut * 2])
    again, later = playlist(engine, item["HLSURL"])
    assert later[:len(early)] == early, "a reload keeps every segment it listed"
    assert len(later) > len(early) + 3
    assert again["#EXT-X-TARGETDURATION"] == tags["#EXT-X-TARGETDURATION"]
    assert "#EXT-X-ENDLIST" not in again


def test_requests_that_name_no_recording(engines):
    engine = engines(ready=ready_http)
    assert http(engine, "/recorded/hls")[0] == 400
    assert http(engine, "/recorded/hls?id=zz")[0] == 400
    assert http(engine, "/recorded/hls?id=0123456789abcdef")[0] == 404
    assert http(engine, "/recorded/hls?id=0123456789abcdef", method="POST")[0] == 400
    wait_logged(engine, "Playback: hls error - unknown file id 0123456789abcdef")  # the POST is refused first
    wait_logged(engine, "Playback: hls error - no file id specified", 2)
