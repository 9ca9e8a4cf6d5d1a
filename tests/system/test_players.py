"""The players people point at a DVR, against every source the engine serves:
a table of players by sources. Each cell plays the source the way a viewer
does and checks what the viewer gets: the codecs found, the seconds of video
copied (from the packets' own time stamps) and, after a seek, a position near
the target.

Players: ffprobe, ffmpeg (copy 5 s; -ss then copy), mpv (Debian's, no video
or audio out), VLC (cvlc, as an unprivileged user since it refuses root; its
own clock read through its remote-control interface), curl, and the pages in
Chromium (Play on Recorded Files, which plays the recording's HLS playlist
with hls.js and seeks by the video's own position; Watch on the DVR page,
which plays the channel's live playlist from near its live edge).
Sources: a finished recording (from its start and entered at 30 s), a
finished MPEG-2 recording, a
recording in progress from the simulated tuner (from its start and entered at
20 s; players that ask for a range see it as far as it is written), live TV by "/auto/v" and by "/recorded/live" with ClientID and
SessionID, and a live session taken up again within its 10 s keep.

One world serves the module: the demo's engine, its simulated tuners and cloud
service, with one programme recording from the start and one finished
recording put into the library beforehand."""

import json
import os
import re
import select
import shutil
import subprocess
import sys
import time

import pytest

import harness
from browser import (CHROMIUM, Browser, BrowserError, NamespaceHost, live_window, seek, shows_moving_picture,
                     starts_at_the_live_edge)
from browser import wait_for_playing as browser_wait_for_playing
from harness import REPO
from recordings import make_h264_stream, make_recording
from road import wait_for

sys.path.insert(0, str(REPO / "tools"))
import demo_setup  # noqa: E402
import sim_tuner  # noqa: E402

# The cells share one world; with pytest-xdist they all go to one worker.
pytestmark = pytest.mark.xdist_group("players")

PORT = 5004
FINISHED_SECONDS = 60
FINISHED_SEEK = 30
GROWING_SEEK = 20
LIVE_CHANNEL = "5.1"
COPY_SECONDS = 5
LIVE_WINDOW = 36  # of the 40 s a live playlist lists
PLAYERS = ["ffprobe", "ffmpeg", "mpv", "vlc", "curl", "page"]
H264 = {"ffprobe": {"h264", "aac"}, "mpv": ("h264", "aac"), "vlc": ("(h264)", ("AAC", "ADTS", "mp4a"))}
MPEG2 = {"ffprobe": {"mpeg2video", "mp2"}, "mpv": ("mpeg2video", "mp2"), "vlc": ("(mpgv)", ("mpga", "MPEG Audio"))}


class World:
    def __init__(self, demo, tmp):
        self.demo = demo
        self.tmp = tmp
        # VLC runs as nobody and writes nothing; the others write here
        self.out = tmp / "out"
        self.out.mkdir()
        self.out.chmod(0o777)
        self.cells = 0

    def run(self, args, timeout=60, **kwargs):
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("text", True)
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.run(["ip", "netns", "exec", self.demo.engine_ns, *map(str, args)], timeout=timeout,
                              **kwargs)

    def popen(self, args, **kwargs):
        return subprocess.Popen(["ip", "netns", "exec", self.demo.engine_ns, *map(str, args)], **kwargs)

    def url(self, path):
        return f"http://127.0.0.1:{PORT}{path}"

    def fresh(self, suffix):
        self.cells += 1
        return self.out / f"cell{self.cells}{suffix}"

    def episodes(self):
        got = self.run(["curl", "-s", "--max-time", "10", self.url("/recorded_files.json")])
        series = json.loads(got.stdout or "[]")
        found = {}
        for item in series:
            query = "/recorded_files.json?SeriesID=" + item["SeriesID"]
            answer = self.run(["curl", "-s", "--max-time", "10", self.url(query)])
            for episode in json.loads(answer.stdout or "[]"):
                found[episode["Title"]] = episode
        return found


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    for tool in ("ffmpeg", "ffprobe", "mpv", "cvlc", "curl"):
        if not shutil.which(tool):
            harness.peer_missing(f"{tool} is not installed")
    tmp = tmp_path_factory.mktemp("players")
    tmp.chmod(0o755)
    record_path = tmp / "record"
    now = int(time.time())
    finished = make_recording(
        record_path / "Finished Film" / "Finished Film S01E01.mpg", make_h264_stream(tmp / "film.ts", FINISHED_SECONDS),
        {"Title": "Finished Film", "SeriesID": "SH0900", "ProgramID": "EP09000001", "Category": "series",
         "ChannelNumber": "3.1"},
        {"StartTime": now - 3600, "RecordStartTime": now - 3600, "RecordEndTime": now - 3600 + FINISHED_SECONDS})
    mpeg2 = tmp / "mpeg2.ts"
    mpeg2.write_bytes(sim_tuner.make_ts("3.1", 2, "mpeg2", 160000))
    old_film = make_recording(
        record_path / "Old Film" / "Old Film S01E01.mpg", mpeg2,
        {"Title": "Old Film", "SeriesID": "SH0901", "ProgramID": "EP09010001", "Category": "series",
         "ChannelNumber": "3.1"},
        {"StartTime": now - 7200, "RecordStartTime": now - 7200, "RecordEndTime": now - 7200 + 20})
    # One programme recording from now on; the other tuner is left for live TV.
    growing = demo_setup.event("EP09100001", "SH0910", "Growing Show", "S01E01", "2.1", now + 2, 600,
                               "Recorded while the players read it.")
    demo = demo_setup.Demo(record_path, tmp / "work", prefix=f"{harness.NAMESPACE_PREFIX}{os.getpid()}-players",
                           binary=harness.BINARY, port=PORT)
    demo.start(now=now, events=[growing])
    w = World(demo, tmp)
    try:
        episodes = wait_for(lambda: (e := w.episodes()) and len(e) == 3 and e, 60, "the recordings listed")
        w.finished_url = episodes["Finished Film"]["PlayURL"].replace(demo.engine_address, "127.0.0.1")
        w.growing_url = episodes["Growing Show"]["PlayURL"].replace(demo.engine_address, "127.0.0.1")
        w.mpeg2_url = episodes["Old Film"]["PlayURL"].replace(demo.engine_address, "127.0.0.1")
        w.finished_path = finished
        w.mpeg2_path = old_film
        w.growing_path = next(record_path.glob("Growing Show/*.mpg"))
        w.browser = None
        yield w
    finally:
        if w.browser:
            w.browser.close()
        demo.remove()


# ---- what a viewer got ----------------------------------------------------------------


def video_times(world, target, extra=()):
    """The presentation times (s) of the video packets ffprobe reads from
    `target` (a file, or a URL with `extra` reading options)."""
    got = world.run(["ffprobe", "-v", "error", *extra, "-select_streams", "v", "-show_entries", "packet=pts_time",
                     "-of", "csv=p=0", target], timeout=120)
    return [float(t) for t in re.findall(r"^(\d+\.\d+)", got.stdout, re.M)]


def codecs(world, target, extra=()):
    got = world.run(["ffprobe", "-v", "error", *extra, "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                     target], timeout=120)
    assert got.returncode == 0, got.stderr
    return {name.strip(",") for name in got.stdout.split()}


def first_time(world, path):
    """The first video presentation time of a recording on disk."""
    times = video_times(world, path, ["-read_intervals", "%+#5"])
    assert times, path
    return min(times)


def live_url(world, form, player):
    if form == "auto":
        return world.url(f"/auto/v{LIVE_CHANNEL}")
    return world.url(f"/recorded/live?Channel={LIVE_CHANNEL}&ClientID={player}-{world.cells}&SessionID=s1")


def source_url(world, source, player):
    """The URL a viewer of `source` opens; for the resumed session, a first
    viewer with the same ClientID and SessionID has just gone."""
    if source == "finished-mpeg2":
        return world.mpeg2_url
    if source.startswith("finished"):
        return world.finished_url
    if source.startswith("growing"):
        return world.growing_url
    if source == "live-auto":
        return live_url(world, "auto", player)
    if source == "live-recorded":
        return live_url(world, "recorded", player)
    url = live_url(world, "recorded", f"resumed-{player}")
    first = world.run(["curl", "-s", "-o", "/dev/null", "--max-time", "2", url], timeout=30)
    assert first.returncode == 28, first  # cut by the time limit: it was streaming
    return url  # taken up again at once, well within the 10 s keep


def expected(source, player):
    return (MPEG2 if source == "finished-mpeg2" else H264)[player]


def seek_target(source):
    return {"finished-seek": FINISHED_SEEK, "growing-seek": GROWING_SEEK}.get(source)


def wait_growing_long_enough(world, seconds):
    """The recording in progress holds `seconds` of programme and more."""
    def long_enough():
        got = world.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                         world.growing_path])
        return re.match(r"\d+(\.\d+)?$", got.stdout.strip()) and float(got.stdout) >= seconds + 3
    wait_for(long_enough, 120, f"{seconds + 3} s in the recording in progress", interval=1.0)


def reference_start(world, source):
    path = world.finished_path if source.startswith("finished") else world.growing_path
    return first_time(world, path)


def near(position, target):
    """A seek lands on the key frame at or before its target (one a second)."""
    return target - 2.0 <= position <= target + 1.0


# ---- the players ------------------------------------------------------------------------


def play_ffprobe(world, source, url):
    target = seek_target(source)
    found = codecs(world, url)
    assert expected(source, "ffprobe") <= found, found
    if target is None:
        return
    # ffprobe's intervals are in the stream's own time
    start = reference_start(world, source)
    times = video_times(world, url, ["-read_intervals", f"{start + target}%+#5"])
    assert times, "nothing read after the seek"
    assert near(min(times) - start, target), times


def play_ffmpeg(world, source, url):
    target = seek_target(source)
    out = world.fresh(".ts")
    # -copyts keeps the source's own time stamps, so the position shows
    seek = ["-copyts", "-ss", str(target)] if target is not None else []
    got = world.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *seek, "-t", str(COPY_SECONDS), "-i", url,
                     "-c", "copy", "-muxdelay", "0", "-muxpreload", "0", "-f", "mpegts", out], timeout=120)
    assert got.returncode == 0, got.stderr
    assert expected(source, "ffprobe") <= codecs(world, out)
    times = video_times(world, out)
    assert times and max(times) - min(times) >= COPY_SECONDS - 1.5, (min(times or [0]), max(times or [0]))
    if target is not None:
        assert near(min(times) - reference_start(world, source), target), times


def play_mpv(world, source, url):
    target = seek_target(source)
    start = [f"--start={target}"] if target is not None else []
    got = world.run(["mpv", "--no-config", "--vo=null", "--ao=null", "--length=3", *start,
                     "--term-playing-msg=QV vcodec=${video-codec} acodec=${audio-codec-name} pos=${=time-pos}",
                     url], timeout=120)
    text = got.stdout + got.stderr
    assert got.returncode == 0 and "Exiting... (End of file)" in text, text[-2000:]
    playing = re.search(r"QV vcodec=(\S+).* acodec=(\S+) pos=(-?[\d.]+)", text)
    assert playing, text[-2000:]
    assert (playing.group(1).lower(), playing.group(2)) == expected(source, "mpv"), playing.group(0)
    # the status line counts the seconds played
    shown = [sum(int(p) * 60 ** i for i, p in enumerate(reversed(t.split(":"))))
             for t in re.findall(r"A?V: (\d\d:\d\d:\d\d)", text)]
    assert shown and max(shown) - min(shown) >= 2, text[-2000:]
    if target is not None:
        assert near(float(playing.group(3)), target), playing.group(0)


class Vlc:
    """cvlc with its remote-control interface on a pipe, as nobody."""

    def __init__(self, world, url):
        self.process = world.popen(["runuser", "-u", "nobody", "--", "cvlc", "-I", "rc", "--rc-fake-tty",
                                    "--vout=dummy", "--aout=dummy", "--no-video-title-show", url],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.pending = b""

    def _read(self, wait):
        ready, _, _ = select.select([self.process.stdout], [], [], wait)
        if not ready:
            return False
        chunk = os.read(self.process.stdout.fileno(), 65536)
        self.pending += chunk
        return bool(chunk)

    def ask(self, command, done, timeout=10):
        """The text VLC answers to one command, read until `done(text)` holds
        (or the time is up); what it said before the command is dropped."""
        while self._read(0):
            pass
        self.pending = b""
        self.process.stdin.write(command.encode() + b"\n")
        self.process.stdin.flush()
        deadline = time.monotonic() + timeout
        while not done(self.pending.decode(errors="replace")) and time.monotonic() < deadline:
            if not self._read(0.2) and self.process.poll() is not None:
                break
        return self.pending.decode(errors="replace")

    def time(self):
        answer = self.ask("get_time", lambda text: re.search(r"^[> ]*(\d+)\s*$", text, re.M))
        found = re.search(r"^[> ]*(\d+)\s*$", answer, re.M)
        return int(found.group(1)) if found else None

    def close(self):
        try:
            self.ask("quit", lambda text: False, timeout=2)
        except OSError:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)


def duration(world, path):
    got = world.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path])
    return float(got.stdout)


def play_vlc(world, source, url):
    # VLC seeks a transport stream over HTTP by position (the slider), not by
    # time: it reads a stream's end to learn its length only from local files
    middle = None
    if source == "finished-seek":
        middle = FINISHED_SEEK
    elif source == "growing-seek":
        # a range sees the recording as far as it is written when VLC asks
        middle = duration(world, world.growing_path) / 2
    vlc = Vlc(world, url)
    try:
        wait_for(lambda: (t := vlc.time()) is not None and t >= 1, 60, "VLC playing", interval=0.5)
        base = 0
        if middle is not None:
            vlc.ask("seek 50%", lambda text: False, timeout=0.5)
            seen = []
            # VLC's clock cannot run faster than the wall clock, so reaching
            # the middle sooner than playing there would shows the seek
            wait_for(lambda: seen.append(vlc.time()) or (seen[-1] or 0) >= middle - 2, middle - 5,
                     f"VLC at {middle:.0f} s after the seek", interval=0.5)
            base = seen[-1]
            assert middle - 2 <= base <= middle + 2, (middle, seen)
        # three seconds of programme played on from there
        wait_for(lambda: (t := vlc.time()) is not None and t >= base + 3, 60, "three seconds played in VLC",
                 interval=0.5)
        info = vlc.ask("info", lambda text: text.count("Codec:") >= 2)
        video, audio = expected(source, "vlc")
        assert video in info and any(a in info for a in audio), info
    finally:
        vlc.close()


def play_curl(world, source, url):
    target = seek_target(source)
    out, head = world.fresh(".ts"), world.fresh(".head")
    if target is None:
        # a plain GET, cut after a few seconds when the source does not end
        got = world.run(["curl", "-s", "-D", head, "-o", out, "--max-time", "4", url], timeout=30)
        assert got.returncode in (0, 28), got
        assert head.read_bytes().startswith(b"HTTP/1.1 200 OK"), head.read_bytes()
        assert out.stat().st_size > 100000
        assert expected(source, "ffprobe") <= codecs(world, out)
        if source.startswith("finished"):
            whole = world.mpeg2_path if source == "finished-mpeg2" else world.finished_path
            assert out.read_bytes() == whole.read_bytes()
        return
    # a seek by bytes: the answer starts exactly there, with the file's bytes
    at = (world.finished_path if source.startswith("finished") else world.growing_path).stat().st_size // 2
    at -= at % 188
    got = world.run(["curl", "-s", "-D", head, "-o", out, "--max-time", "4", "-r", f"{at}-", url], timeout=30)
    assert got.returncode in (0, 28), got
    header = head.read_bytes().decode("latin-1")
    assert header.startswith("HTTP/1.1 206 Partial Content"), header
    match = re.search(r"Content-Range: bytes (\d+)-(\d+)/(\d+)\r\n", header)
    assert match and int(match.group(1)) == at and int(match.group(2)) == int(match.group(3)) - 1, header
    body = out.read_bytes()
    disk = (world.finished_path if source.startswith("finished") else world.growing_path).read_bytes()
    assert len(body) > 50000 and disk[at:at + len(body)] == body[:len(disk) - at]


def browser_of(world):
    if not CHROMIUM:
        harness.peer_missing("chromium is not installed")
    if world.browser is None:
        world.browser = Browser(NamespaceHost(world.demo.engine_ns), world.tmp / "chromium.log")
    return world.browser


def page_plays(browser, box):
    try:
        browser_wait_for_playing(browser, box)
        shows_moving_picture(browser, box)
    except BrowserError as error:
        pytest.fail(str(error))


def page_seeks(browser, box, target):
    """The page's video seeks to `target` (as its controls do), lands there and
    plays on from there with a moving picture."""
    landed = seek(browser, box, target)
    assert near(landed, target), landed
    try:
        browser.wait_for(f"document.querySelector('{box} video').currentTime > {landed} + 1.0", timeout=30)
        shows_moving_picture(browser, box)
    except BrowserError as error:
        pytest.fail(str(error))
    position = browser.evaluate(f"document.querySelector('{box} video').currentTime")
    assert target - 2.0 <= position <= target + 10.0, position


def play_page(world, source, url):
    if source == "finished-mpeg2":
        pytest.skip("by design: a browser decodes neither MPEG-2 video nor MPEG audio layer 2; the page offers the "
                    "recording's playlist for an external player instead")
    if source in ("live-recorded", "live-resumed"):
        pytest.skip("the page watches by /auto/v<channel>.m3u8, with a ClientID of its tab and a SessionID of its "
                    "click")
    browser = browser_of(world)
    if source == "live-auto":
        browser.open(world.url("/dvr.html"))
        watch = f"button.watch[data-channel='{LIVE_CHANNEL}']"

        def listed():
            if browser.evaluate(f"!!document.querySelector(\"{watch}\")"):
                return True
            if browser.evaluate("document.readyState") == "complete":
                browser.command("Page.navigate", {"url": world.url("/dvr.html")})
            return False
        wait_for(listed, 90, f"the Watch button of {LIVE_CHANNEL}", interval=1.0)
        # The channel's window reaches back well beyond the live edge...
        playlist = world.url(f"/auto/v{LIVE_CHANNEL}.m3u8?ClientID=window-{world.cells}")
        wait_for(lambda: live_window(world.run(["curl", "-s", "--max-time", "15", playlist]).stdout) >= LIVE_WINDOW,
                 90, f"{LIVE_WINDOW} s in the live playlist", interval=1.0)
        # ...and the page plays from its edge.
        browser.evaluate(f"document.querySelector(\"{watch}\").click()")
        page_plays(browser, "#watch-player")
        try:
            starts_at_the_live_edge(browser, "#watch-player", LIVE_WINDOW)
        except BrowserError as error:
            pytest.fail(str(error))
        return
    # The page plays the recording's HLS playlist: the video knows the
    # recording's length (as far as it is recorded) and seeks anywhere in it.
    series = "SH0900" if source.startswith("finished") else "SH0910"
    browser.open(world.url(f"/recorded_files.html#series={series}"))
    browser.wait_for("!!document.querySelector('button.play')", timeout=30)
    browser.evaluate("document.querySelector('button.play').click()")
    page_plays(browser, ".player")
    # from the recording's start, also while it is being recorded
    assert browser.evaluate("document.querySelector('.player video').played.start(0)") <= 1.0
    length = browser.evaluate("document.querySelector('.player video').duration")
    if source.startswith("finished"):
        assert FINISHED_SECONDS - 1.5 <= length <= FINISHED_SECONDS + 0.5, length
    else:
        assert GROWING_SEEK + COPY_SECONDS - 1.0 <= length < 600, length
    target = seek_target(source)
    if target is not None:
        page_seeks(browser, ".player", target)


PLAY = {"ffprobe": play_ffprobe, "ffmpeg": play_ffmpeg, "mpv": play_mpv, "vlc": play_vlc, "curl": play_curl,
        "page": play_page}
SOURCES = ["finished", "finished-seek", "finished-mpeg2", "growing", "growing-seek", "live-auto", "live-recorded",
           "live-resumed"]


@pytest.mark.parametrize("player", PLAYERS)
@pytest.mark.parametrize("source", SOURCES)
def test_player_plays_source(world, source, player):
    if source.startswith("growing"):
        # a range sees the recording as far as it is written
        wait_growing_long_enough(world, GROWING_SEEK + COPY_SECONDS)
    PLAY[player](world, source, source_url(world, source, player))


# The answers behind the table, as the headers a player reads: ffmpeg's HTTP
# reader takes the total of a Content-Range as the size it reads up to, and
# reads "/*" as a size of 0, so no open range is answered with "/*".
LARGEST_TOTAL = 9223372036854775807


def answer(world, url, range_value, seconds=2):
    head = world.fresh(".head")
    got = world.run(["curl", "-s", "-D", head, "-o", "/dev/null", "--max-time", str(seconds),
                     *(["-H", f"Range: {range_value}"] if range_value else []), url], timeout=30)
    assert got.returncode in (0, 28), got
    lines = head.read_bytes().decode("latin-1").split("\r\n")
    headers = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
    return int(lines[0].split()[1]), headers.get("Content-Range"), headers.get("Content-Length")


def test_open_ranges_are_answered_so_ffmpeg_reads_on(world):
    size = world.finished_path.stat().st_size
    assert answer(world, world.finished_url, "bytes=0-") == (206, f"bytes 0-{size - 1}/{size}", str(size))

    # a recording in progress: a range sees the file as it is now, its length
    # the total (a seeking ffmpeg reads on until the data ends, so an answer
    # that followed the file held it for as long as the recording ran)
    for first in (0, 1000):
        before = world.growing_path.stat().st_size
        status, content_range, length = answer(world, world.growing_url, f"bytes={first}-")
        match = re.fullmatch(rf"bytes {first}-(\d+)/(\d+)", content_range or "")
        assert status == 206 and match, (status, content_range)
        total = int(match.group(2))
        assert before <= total <= world.growing_path.stat().st_size and int(match.group(1)) == total - 1
        assert length == str(total - first)
    # without a range it follows the recording: no length
    assert answer(world, world.growing_url, None) == (200, None, None)

    # live TV: "bytes=0-" is where a new viewer starts anyway, a plain 200
    for url in (live_url(world, "auto", "h"), live_url(world, "recorded", "h")):
        assert answer(world, url, "bytes=0-") == (200, None, None), url
    # a session taken up again at its offset: the largest total, no length
    url = live_url(world, "recorded", "ranges")
    assert answer(world, url, "bytes=0-99999")[:2] == (206, "bytes 0-99999/*")
    assert answer(world, url, "bytes=100000-") == (206, f"bytes 100000-{LARGEST_TOTAL - 1}/{LARGEST_TOTAL}", None)
