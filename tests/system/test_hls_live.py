"""Live TV by HLS, and the recordings' playlists from their writers: "/auto/v<channel>.m3u8" answers a sliding window over the
channel's live buffer, cut at key frames by the live file's writer, whose
segments are byte ranges of the viewer's own "/recorded/live" stream. ffmpeg's
HLS reader watches it; the window moves on with the buffer; the viewer holds a
playback place between its requests and shows in the status."""

import json
import time
import urllib.parse

import pytest

from road import HEADER_SIZE, event, wait_for
from recordings import parse_response
from test_hls import parse_playlist
from test_live import road, started  # noqa: F401 (road is a fixture)


def get(r, path, *curl_args, timeout=30):
    result = r.engine.run(["curl", "-s", "-D", "-", "--max-time", str(timeout), *curl_args, r.engine.url(path)],
                          timeout=timeout + 10, text=False)
    return parse_response(result.stdout)


def live_playlist(r, path):
    status, headers, body = get(r, path)
    assert status == 200, (status, headers, body[:200])
    assert headers["content-type"] == "application/vnd.apple.mpegurl"
    assert headers["cache-control"] == "no-cache"
    return parse_playlist(body.decode())


def local(url):
    """The path and query of a URL the engine hands out with its LAN address."""
    parts = urllib.parse.urlsplit(url)
    return f"{parts.path}?{parts.query}"


def listing_of(r, series):
    text = r.curl(f"/recorded_files.json?SeriesID={series}").stdout
    return json.loads(text) if text.strip() else []


def live_items(r):
    return [x for x in json.loads(r.curl("/status.json").stdout or "[]") if x["Resource"] == "live"]


def packets_start_a_segment(data):
    """The segment begins with a whole packet that is the PAT or a video PES start."""
    assert data[0] == 0x47 and len(data) % 188 == 0, len(data)
    pid = ((data[1] & 0x1F) << 8) | data[2]
    return pid == 0 or bool(data[1] & 0x40)


def test_a_channel_plays_as_a_sliding_hls_window(road, tmp_path):
    r = started(road())
    path = "/auto/v5.1.m3u8?ClientID=tv&SessionID=one"
    tags, segments = live_playlist(r, path)
    assert tags["#EXT-X-VERSION"] == "4" and "#EXT-X-ENDLIST" not in tags and "#EXT-X-PLAYLIST-TYPE" not in tags
    target = int(tags["#EXT-X-TARGETDURATION"])
    assert segments, "the first playlist waits for the channel's first segment"
    for duration, length, offset, uri in segments:
        assert round(duration) <= target
        assert urllib.parse.urlsplit(uri).path == "/recorded/live"
        assert urllib.parse.parse_qs(urllib.parse.urlsplit(uri).query) == {
            "Channel": ["5.1"], "ClientID": ["tv"], "SessionID": ["one"], "format": [".ts"]}
    # Between its requests the viewer shows in the status.
    wait_for(lambda: [x["Name"] for x in live_items(r)] == ["Live channel 5.1"], 10, "the HLS viewer in the status")

    # Each segment is a byte range of the viewer's stream, beginning at a key frame's tables.
    duration, length, offset, uri = segments[-1]
    status, headers, data = get(r, uri, "-r", f"{offset}-{offset + length - 1}")
    assert status == 206, headers
    assert headers["content-range"].startswith(f"bytes {offset}-{offset + length - 1}/"), headers
    assert len(data) == length
    assert packets_start_a_segment(data)
    # the bytes are the live file's own, after its header
    live = sorted((r.engine.record_path / "Live TV").glob("*.mpg"))[0].read_bytes()
    assert live.find(data[:188 * 20]) >= HEADER_SIZE

    # The window moves on as the buffer grows: numbers run on, segments keep their bytes.
    first_sequence = int(tags["#EXT-X-MEDIA-SEQUENCE"])

    def moved():
        t, s = live_playlist(r, path)
        return (t, s) if s[-1][2] > segments[-1][2] else None
    tags2, later = wait_for(moved, 30, "a newer segment", interval=1.0)
    assert int(tags2["#EXT-X-MEDIA-SEQUENCE"]) >= first_sequence
    step = int(tags2["#EXT-X-MEDIA-SEQUENCE"]) - first_sequence
    for old, new in zip(segments[step:], later):
        assert old[1:3] == new[1:3], (old, new)

    # ffmpeg's HLS reader watches the channel: time stamps run on for the seconds copied.
    out = tmp_path / "hls.ts"
    copy = r.engine.run(["ffmpeg", "-v", "error", "-y", "-i", r.engine.url("/auto/v5.1.m3u8?ClientID=ffmpeg"),
                         "-t", "8", "-c", "copy", str(out)], timeout=120)
    assert copy.returncode == 0, copy.stderr
    probe = r.engine.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "packet=pts_time", "-of", "csv=p=0", str(out)])
    times = [float(t.strip(",")) for t in probe.stdout.split() if t.strip(",")]
    assert times and max(times) - min(times) >= 6, (min(times, default=0), max(times, default=0))


def test_an_hls_viewer_holds_its_place_and_an_unknown_channel_is_refused(road):
    r = started(road(), PlaybackStreamsMax=1)
    # HEAD starts no channel and takes no place
    status, headers, _ = get(r, "/auto/v5.1.m3u8?ClientID=look", "-I")
    assert status == 200 and headers["content-type"] == "application/vnd.apple.mpegurl", headers
    # the answer came, so its handler has run: a channel started there would be in the log by now
    assert "starting new file Live channel" not in r.log_text()
    tags, segments = live_playlist(r, "/auto/v5.1.m3u8?ClientID=phone")
    # The place is the phone's between its requests: another viewer is refused...
    status, headers, _ = get(r, "/auto/v5.1?ClientID=other", "--max-time", "5")
    assert status == 503 and headers["x-quillvane-error"] == "809 Playback Connection Limit", headers
    status, headers, _ = get(r, "/auto/v5.1.m3u8?ClientID=other")
    assert status == 503 and headers["x-quillvane-error"] == "809 Playback Connection Limit", headers
    # ... and the phone's own segments and playlists still come.
    duration, length, offset, uri = segments[0]
    status, headers, data = get(r, uri, "-r", f"{offset}-{offset + length - 1}")
    assert status == 206 and len(data) == length, headers
    assert live_playlist(r, "/auto/v5.1.m3u8?ClientID=phone")[1]
    # A channel no tuner has is refused with its reason.
    status, headers, _ = get(r, "/auto/v99.9.m3u8?ClientID=phone", timeout=40)
    assert status in (404, 503), headers
    if status == 503:
        assert headers["x-quillvane-error"] == "801 Unknown Channel", headers


def test_a_recording_is_indexed_by_its_writer_and_finished_as_vod_unless_served_growing(road):
    now = time.time()
    watched = event("EP0700", "Watched", "5.1", now, 40)
    unwatched = event("EP0701", "Unwatched", "7.1", now, 40)
    r = road(cloud_state={"events": [watched, unwatched]})
    r.start_engine()
    r.wait_log(r"recording started Watched S01E01")
    items = wait_for(lambda: listing_of(r, "SHEP0700"), 30, "the recording in the library")

    def grown():
        t, s = live_playlist(r, local(items[0]["HLSURL"]))
        return (t, s) if len(s) >= 3 else None
    tags, growing = wait_for(grown, 40, "three segments of the recording in progress", interval=1.0)
    assert tags["#EXT-X-PLAYLIST-TYPE"] == "EVENT" and "#EXT-X-ENDLIST" not in tags
    # the writer cuts the first segment short; a scan of the file would aim at 6 s
    assert growing[0][0] < 5, growing[0]

    r.wait_log(r"stop Watched S01E01 \S+ \(result = 0x0000\)", timeout=60)
    r.wait_log(r"stop Unwatched S01E01 \S+ \(result = 0x0000\)", timeout=60)
    tags, finished = live_playlist(r, local(items[0]["HLSURL"]))
    assert tags["#EXT-X-PLAYLIST-TYPE"] == "EVENT" and "#EXT-X-ENDLIST" in tags, tags
    assert finished[:len(growing)] == growing
    size = r.recording(watched).stat().st_size
    assert finished[-1][1] + finished[-1][2] == size
    # a recording nobody asked for while it grew is a plain VOD playlist once finished
    other = wait_for(lambda: listing_of(r, "SHEP0701"), 30, "the second recording")
    tags, segments = live_playlist(r, local(other[0]["HLSURL"]))
    assert tags["#EXT-X-PLAYLIST-TYPE"] == "VOD" and "#EXT-X-ENDLIST" in tags, tags
    assert segments[0][0] < 5 and segments[-1][1] + segments[-1][2] == r.recording(unwatched).stat().st_size
