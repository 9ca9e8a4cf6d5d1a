"""The demo's world (tools/demo_setup.py, what `make run` starts) as a new user
meets it: within a minute or two a recording is made, the DVR page in a browser
shows it with its tuner and shows why the programme on a channel no tuner has
failed, and the recorded-files page plays a recording in the page.

One demo serves the whole module. With QV_SCREENSHOT_DIR set, the DVR page and
the recorded-files page are saved there as PNG (docs/ holds the README's)."""

import base64
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

import harness
from browser import (CHROMIUM, Browser, BrowserError, NamespaceHost, live_window, shows_moving_picture,
                     starts_at_the_live_edge)
from browser import wait_for_playing as browser_wait_for_playing
from harness import REPO
from road import file_name, wait_for

sys.path.insert(0, str(REPO / "tools"))
import demo_setup  # noqa: E402
import sim_tuner  # noqa: E402

FIXTURE = REPO / "build" / "tools" / "recording_fixture"
PORT = 5004
LIVE_WINDOW = 36  # of the 40 s a live playlist lists


def sample_mpeg2_recording(record_path, tmp):
    """One short MPEG-2 recording in the library, as the demo's first start
    makes them: a browser cannot decode it, so its page offers the playlist."""
    payload = tmp / "mpeg2.ts"
    payload.write_bytes(sim_tuner.make_ts("3.1", 2, "mpeg2", 160000)[: 160000 * 4 // 188 * 188])
    folder = record_path / "Old Film"
    folder.mkdir(parents=True)
    start = int(time.time()) - 3600
    subprocess.run([FIXTURE, "--set", "Title=Old Film", "--set", "EpisodeTitle=Reel One", "--set", "SeriesID=SH0100",
                    "--set", "ProgramID=EP01000001", "--set", "EpisodeNumber=S01E01", "--set", "Category=series",
                    "--set", "ChannelNumber=3.1", "--int", f"StartTime={start}", "--int", f"RecordStartTime={start}",
                    "--int", f"RecordEndTime={start + 4}", "--payload", payload, folder / "Old Film S01E01.mpg"],
                   check=True, capture_output=True)


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    if not CHROMIUM:
        harness.peer_missing("chromium is not installed")
    if not shutil.which("ffmpeg") or not FIXTURE.exists():
        harness.peer_missing("ffmpeg or the recording fixture writer is missing")
    tmp = tmp_path_factory.mktemp("demo")
    record_path = tmp / "record"
    sample_mpeg2_recording(record_path, tmp)
    setup = demo_setup.Demo(record_path, tmp / "work", prefix=f"{harness.NAMESPACE_PREFIX}{os.getpid()}-demo",
                            binary=harness.BINARY, port=PORT, lead=3)
    setup.start()
    browser = Browser(NamespaceHost(setup.engine_ns), tmp / "chromium.log")
    setup.browser = browser
    setup.tmp = tmp
    yield setup
    browser.close()
    setup.remove()


@pytest.fixture(autouse=True)
def tabs_closed(request):
    """Each test's tabs are closed after it, so no player of one test still plays in the next."""
    yield
    if "demo" in request.fixturenames:
        request.getfixturevalue("demo").browser.close_tabs()


def url(path):
    return f"http://127.0.0.1:{PORT}{path}"


def screenshot(browser, name):
    folder = os.environ.get("QV_SCREENSHOT_DIR")
    if not folder:
        return
    browser.command("Emulation.setDeviceMetricsOverride",
                    {"width": 1100, "height": 1400, "deviceScaleFactor": 1, "mobile": False})
    shot = browser.command("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})
    pathlib.Path(folder, name).write_bytes(base64.b64decode(shot["data"]))


def table_rows(browser, block):
    """The rows of a DVR page block as lists of cell texts."""
    return browser.evaluate(
        f"Array.from(document.querySelectorAll('#{block} tr')).map(r => Array.from(r.cells).map(c => c.textContent))")


def dvr_page_when(browser, block, wanted, timeout, tuner=False):
    """Load the DVR page until a row of `block` holds every text of `wanted`
    (and, with `tuner`, one of the demo's tuners); that row."""
    def matches(row):
        return all(any(w in c for c in row) for w in wanted) and (
            not tuner or any(c in demo_setup.TUNER_IDS for c in row))

    def found():
        browser.command("Page.navigate", {"url": url("/dvr.html")})
        browser.wait_for("document.readyState === 'complete' && !!document.getElementById('failed')", timeout=60)
        return next((r for r in table_rows(browser, block) if matches(r)), None)
    return wait_for(found, timeout, f"{wanted} in the {block} block of the DVR page", interval=1.0)


def click_and_watch_it_play(browser, button, box):
    """Click `button`; the video element that appears in `box` plays on (its
    time passes half a second, then one more) without a problem shown."""
    browser.evaluate(f"document.querySelector('{button}').click()")
    wait_for_playing(browser, box)


def wait_for_playing(browser, box):
    try:
        browser_wait_for_playing(browser, box)
    except BrowserError as error:
        pytest.fail(str(error))


def test_a_recording_is_made_played_and_listed_with_its_tuner_and_the_failure_with_its_reason(demo):
    first, failing = demo.events[0], demo.events[1]
    assert failing["ChannelNumber"] == demo_setup.MISSING_CHANNEL
    path = demo.record_path / file_name(first)
    wait_for(lambda: path.exists() and path.stat().st_size > 12032 + 400000, 120, "the first recording's file")
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                            path], capture_output=True, text=True, timeout=180)
    assert probe.returncode == 0 and "h264" in probe.stdout.split() and "aac" in probe.stdout.split(), probe

    demo.browser.open(url("/dvr.html"))
    row = dvr_page_when(demo.browser, "recording", [first["Title"]], 60, tuner=True)
    assert row[2] in demo_setup.TUNER_IDS, row
    assert row[3].endswith(" MB"), row
    failed = dvr_page_when(demo.browser, "failed", [failing["Title"], "801 Unknown Channel"], 60)
    assert failed[1] == demo_setup.MISSING_CHANNEL
    tuners = {r[0]: r for r in table_rows(demo.browser, "tuners")[1:]}
    assert sorted(tuners) == sorted(demo_setup.TUNER_IDS), tuners
    assert all(r[2] == str(len(demo_setup.CHANNELS)) for r in tuners.values()), tuners
    # Something records, so the page reloads itself.
    assert demo.browser.evaluate("document.querySelector('meta[name=qv-refresh]').content") == "10"
    channels = [r[0] for r in table_rows(demo.browser, "channels")[1:]]
    assert channels == demo_setup.CHANNELS, channels
    screenshot(demo.browser, "dvr_page.png")


def test_the_recorded_files_page_plays_a_recording_in_the_page(demo):
    first = demo.events[0]
    path = demo.record_path / file_name(first)
    wait_for(lambda: path.exists() and path.stat().st_size > 12032 + 800000, 120, "a few seconds recorded")
    browser = demo.browser
    browser.open(url(f"/recorded_files.html#series={first['SeriesID']}"))
    browser.wait_for("!!document.querySelector('button.play')", timeout=30)
    # The player fetches with range requests and the picture moves on.
    click_and_watch_it_play(browser, "button.play", ".player")
    screenshot(browser, "recorded_files_page.png")


def recording_for_a_while(demo, seconds=90):
    """A programme of the demo that is recording now, with a few seconds on
    disk and `seconds` more to go (waiting for the next one if need be)."""
    def pick():
        now = time.time()
        for e in demo.events:
            path = demo.record_path / file_name(e)
            if e["RecordEndTime"] - now >= seconds and path.exists() and path.stat().st_size > 12032 + 800000:
                return e
        return None
    return wait_for(pick, 300, f"a recording with {seconds} s to go", interval=1.0)


def demo_curl(demo, address):
    """What curl reads from `address` in the engine's namespace."""
    return subprocess.run(["ip", "netns", "exec", demo.engine_ns, "curl", "-s", "--max-time", "15", address],
                          capture_output=True, text=True, timeout=30).stdout


def hls_segments(demo, playlist_path):
    """The number of segments in the HLS playlist at `playlist_path`."""
    return demo_curl(demo, url(playlist_path)).count("#EXTINF:")


def test_close_player_ends_the_playback_and_quick_clicks_leave_one_player(demo):
    # A recording still in progress: its playlist grows, and the player asks
    # for it again and again until the page ends it.
    playing = recording_for_a_while(demo)
    browser = demo.browser
    browser.open(url(f"/recorded_files.html#series={playing['SeriesID']}"), preload=REQUEST_RECORDER)
    browser.wait_for("!!document.querySelector('button.play')", timeout=30)
    click_and_watch_it_play(browser, "button.play", ".player")
    # The player reads the episode's HLS playlist, again as it grows, and its
    # segments as byte ranges of the recording's play URL.
    [episode] = [e for e in browser.evaluate(f"fetch('/recorded_files.json?SeriesID={playing['SeriesID']}')"
                                             ".then(r => r.json())") if e["ProgramID"] == playing["ProgramID"]]
    playlist = re.sub(r"^https?://[^/]*", "", episode["HLSURL"])
    file_id = re.search(r"id=([0-9a-f]{16})", playlist).group(1)
    playlists = f"qvRequests.filter(r => r.url.endsWith('{playlist}'))"
    browser.wait_for(f"{playlists}.length >= 2", timeout=30)
    segments = browser.evaluate(f"qvRequests.filter(r => r.url.includes('/recorded/play?id={file_id}&format=.mpg'))")
    assert segments and all(re.fullmatch(r"bytes=\d+-\d+", r["range"] or "") and r["status"] == 206
                            for r in segments if r["ended"]), segments
    # Close player ends the player: nothing of it goes on loading...
    browser.evaluate("document.querySelector('button.play').click()")
    assert browser.evaluate("document.querySelector('.player').hidden && !document.querySelector('.player video')")
    browser.wait_for("qvRequests.every(r => r.ended)", timeout=5)
    asked = browser.evaluate("qvRequests.length")
    # ...and it asks nothing more: by the time the playlist has two more
    # segments, a player still open would have asked for it again
    segments_then = hls_segments(demo, playlist)
    wait_for(lambda: hls_segments(demo, playlist) >= segments_then + 2, 60, "two more segments in the playlist",
             interval=1.0)
    assert browser.evaluate("qvRequests.length") == asked, browser.evaluate("qvRequests.slice(-3)")
    # the engine sends nothing to this page any more
    assert not streams_of_the_engine(browser, "playback")
    # Open, close, open again before anything has loaded: one player plays.
    browser.evaluate("(() => { const b = document.querySelector('button.play'); b.click(); b.click(); b.click(); })()")
    wait_for_playing(browser, ".player")
    assert browser.evaluate("document.querySelectorAll('.player video').length") == 1
    assert len(streams_of_the_engine(browser, "playback")) <= 1


def test_an_mpeg2_recording_offers_the_playlist_for_an_external_player(demo):
    browser = demo.browser
    browser.open(url("/recorded_files.html#series=SH0100"))
    browser.wait_for("!!document.querySelector('button.play')", timeout=30)
    playlist = browser.evaluate("""(async () => {
        const link = document.querySelector('a.external');
        const text = await (await fetch(link.href)).text();
        return {name: link.download, text: text};
    })()""")
    assert playlist["name"] == "S01E01 \u00b7 Reel One.m3u", playlist
    lines = playlist["text"].splitlines()
    assert lines[0] == "#EXTM3U" and lines[2].startswith("http://") and "/recorded/play?id=" in lines[2], lines
    browser.evaluate("document.querySelector('button.play').click()")
    note = browser.wait_for("(() => { const p = document.querySelector('.player .problem'); return p && p.textContent; })()",
                            timeout=30)
    assert "MPEG-2" in note and ".m3u" in note
    assert not browser.evaluate("!!document.querySelector('.player video')")


# Run in the page before its own scripts: every request the page makes, by
# XMLHttpRequest (hls.js) or fetch, is noted in qvRequests: its URL, its Range,
# its status and X-Quillvane-Error once answered, and whether it has ended
# (answered whole, failed or aborted).
REQUEST_RECORDER = r"""
(() => {
  const seen = window.qvRequests = [];
  const open = XMLHttpRequest.prototype.open;
  const header = XMLHttpRequest.prototype.setRequestHeader;
  const send = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.open = function (method, address) {
    this.qvEntry = {url: String(address), range: null, status: null, error: null, ended: false};
    return open.apply(this, arguments);
  };
  XMLHttpRequest.prototype.setRequestHeader = function (name, value) {
    if (/^range$/i.test(name)) this.qvEntry.range = value;
    return header.apply(this, arguments);
  };
  XMLHttpRequest.prototype.send = function () {
    const entry = this.qvEntry;
    seen.push(entry);
    this.addEventListener('readystatechange', () => {
      if (this.readyState < 2 || entry.status !== null) return;
      entry.status = this.status;
      entry.error = this.getResponseHeader('X-Quillvane-Error');
    });
    this.addEventListener('loadend', () => { entry.ended = true; });
    return send.apply(this, arguments);
  };
  const real = window.fetch.bind(window);
  window.fetch = function (input, init) {
    const headers = new Headers(init && init.headers || {});
    const entry = {url: String(input && input.url || input), range: headers.get('Range'), status: null, error: null,
                   ended: false};
    seen.push(entry);
    return real(input, init).then(response => {
      entry.status = response.status;
      entry.error = response.headers.get('X-Quillvane-Error');
      entry.ended = true; /* the pages read their documents whole and cancel a probe's body */
      return response;
    }, error => {
      entry.ended = true;
      throw error;
    });
  };
})();
"""

# Takes the DVR page's reload mark out as it arrives, before the page's script
# reads it: the page then stays put while a test clicks through it (a Close
# starts the ten-second reload again).
HOLD_RELOAD = r"""
(() => {
  const observer = new MutationObserver(() => {
    const mark = document.querySelector('meta[name=qv-refresh]');
    if (mark) mark.remove();
    if (document.body) observer.disconnect();
  });
  observer.observe(document, {childList: true, subtree: true});
})();
"""

# Clicks the Watch button of channel 7.1 the moment the parser puts it in the
# page, before anything after it has arrived (an observer's callback runs
# before the parser runs any later script); notes the page's state then.
EARLY_CLICK = r"""
(() => {
  const observer = new MutationObserver(() => {
    const button = document.querySelector('button.watch[data-channel="7.1"]');
    if (!button) return;
    observer.disconnect();
    window.qvClickedWhile = document.readyState;
    button.click();
  });
  observer.observe(document, {childList: true, subtree: true});
})();
"""

PLAYLISTS = "qvRequests.filter(r => /\\/auto\\/v[^?]*\\.m3u8\\?/.test(r.url))"
SEGMENTS = "qvRequests.filter(r => /\\/recorded\\/live\\?/.test(r.url))"
# what the player asked for: everything but the tests' own status questions
PLAYER_REQUESTS = "qvRequests.filter(r => !r.url.endsWith('/status.json')).length"
ID = r"[0-9a-f]{16}"


def streams_of_the_engine(browser, kind):
    """The engine's streams of `kind` ("live" or "playback") from its status document."""
    return [item for item in browser.evaluate("fetch('/status.json', {cache: 'no-store'}).then(r => r.json())")
            if item["Resource"] == kind]


def watch_query(request_url):
    """(ClientID, SessionID) of a live playlist the page asked for."""
    match = re.search(rf"/auto/v[\d.]+\.m3u8\?ClientID=({ID})&SessionID=({ID})$", request_url)
    assert match, request_url
    return match.groups()


def open_dvr_page(browser, early_click=False):
    """The DVR page in a new tab, loaded again until the engine lists channel 7.1
    (its tuners' channel lists come in after its start)."""
    browser.open(url("/dvr.html"), preload=REQUEST_RECORDER + HOLD_RELOAD + (EARLY_CLICK if early_click else ""))

    def listed():
        try:
            if browser.evaluate("!!document.querySelector('button.watch[data-channel=\"7.1\"]')"):
                return True
            if browser.evaluate("document.readyState") == "complete":
                browser.command("Page.navigate", {"url": url("/dvr.html")})
        except BrowserError:
            pass  # the page was being replaced
        return False
    wait_for(listed, 90, "the Watch button of channel 7.1 on the DVR page", interval=1.0)


def wait_for_segments(browser, count, timeout=40):
    """The tab's live segments once `count` of them have been answered whole; all of them."""
    return browser.wait_for(f"(() => {{ const s = {SEGMENTS}; "
                            f"return s.filter(r => r.ended && r.status === 206).length >= {count} && s; }})()",
                            timeout=timeout)


def own_stream(browser, client, session):
    """Every live segment the tab asked for is a byte range of its own stream:
    the channel with its ClientID and SessionID; all answered with their range."""
    segments = browser.evaluate(SEGMENTS)
    stream = f"/recorded/live?Channel=7.1&ClientID={client}&SessionID={session}&format=.ts"
    for segment in segments:
        assert segment["url"].endswith(stream) and re.fullmatch(r"bytes=\d+-\d+", segment["range"] or ""), segment
        assert not segment["ended"] or segment["status"] == 206, segment
    return segments


def test_watch_plays_a_channel_live_on_the_dvr_page(demo):
    browser = demo.browser
    # Clicked as soon as the button arrives, while the page still loads: the
    # click is taken all the same.
    open_dvr_page(browser, early_click=True)
    assert browser.evaluate("window.qvClickedWhile") == "loading"
    try:
        browser.wait_for("document.getElementById('watch')?.hidden === false")
    except BrowserError:
        pytest.fail("a Watch clicked while the page loaded did nothing")
    wait_for_playing(browser, "#watch-player")
    try:
        shows_moving_picture(browser, "#watch-player")
    except BrowserError as error:
        pytest.fail(str(error))
    # The page says who it is: a ClientID of this tab and a SessionID of this
    # click, in the live playlist it asks for and so in its segments.
    playlists = browser.evaluate(PLAYLISTS)
    asked = {re.sub(r"^https?://[^/]*", "", p["url"]) for p in playlists}
    assert len(playlists) >= 2 and len(asked) == 1, asked  # asked again as the window moves on
    assert "/auto/v7.1.m3u8?" in playlists[0]["url"] and playlists[0]["status"] == 200, playlists[0]
    client, session = watch_query(playlists[0]["url"])
    assert browser.evaluate("sessionStorage.getItem('qv-client-id')") == client
    assert own_stream(browser, client, session)
    # The engine counts the viewer on its live channel.
    row = dvr_page_when_in_new_tab(browser, "live", ["7.1"], 90, tuner=True)
    # One page watches; a viewer of an earlier page may still be kept for a few seconds.
    assert row[1] in demo_setup.TUNER_IDS and int(row[2]) >= 1, row


def test_each_tab_watches_on_its_own_and_close_lets_the_engine_end_the_viewer(demo):
    browser = demo.browser
    open_dvr_page(browser)
    first_tab = browser.session
    browser.evaluate("document.querySelector('button.watch[data-channel=\"7.1\"]').click()")
    wait_for_segments(browser, 1)
    first = watch_query(browser.evaluate(PLAYLISTS)[0]["url"])
    # A second tab of the same browser watches the same channel...
    open_dvr_page(browser)
    browser.evaluate("document.querySelector('button.watch[data-channel=\"7.1\"]').click()")
    wait_for_segments(browser, 1)
    second = watch_query(browser.evaluate(PLAYLISTS)[0]["url"])
    assert first[0] != second[0]
    # ...and the first tab goes on with segments of its own stream (the engine
    # did not close it for the new one).
    browser.activate(first_tab)
    wait_for_segments(browser, len(own_stream(browser, *first)) + 2)
    assert "closing Live channel 7.1 due to new connection" not in "\n".join(harness.log_messages(demo.record_path))

    # The engine counts the two viewers; one of an earlier test may still be kept.
    wait_for(lambda: len(streams_of_the_engine(browser, "live")) == 2, 30, "two viewers at the engine")
    # Close ends the first tab's player: nothing of it goes on loading, and
    # once it has not asked for its playlist for 10 s the engine lets the
    # viewer go, and sends only the second tab's.
    browser.evaluate("document.getElementById('watch-close').click()")
    assert browser.evaluate("document.getElementById('watch').hidden && !document.querySelector('#watch-player video')")
    browser.wait_for("qvRequests.every(r => r.ended)", timeout=5)
    asked = browser.evaluate(PLAYER_REQUESTS)
    wait_for(lambda: len(streams_of_the_engine(browser, "live")) == 1, 30, "the engine to end the closed viewer")
    assert browser.evaluate(PLAYER_REQUESTS) == asked
    # Watch again: the same tab, a new session, which starts at the live edge
    # of a window that reaches back further.
    playlist = url("/auto/v7.1.m3u8?ClientID=window")
    wait_for(lambda: live_window(demo_curl(demo, playlist)) >= LIVE_WINDOW, 60, f"{LIVE_WINDOW} s in the live playlist",
             interval=1.0)
    browser.evaluate("document.querySelector('button.watch[data-channel=\"7.1\"]').click()")
    wait_for_playing(browser, "#watch-player")
    again = watch_query(browser.evaluate(PLAYLISTS)[-1]["url"])
    assert again[0] == first[0] and again[1] != first[1]
    try:
        starts_at_the_live_edge(browser, "#watch-player", LIVE_WINDOW)
    except BrowserError as error:
        pytest.fail(str(error))


def test_quick_clicks_leave_one_player_for_the_last_channel_clicked(demo):
    browser = demo.browser
    open_dvr_page(browser)
    # Both clicks come before the player script has loaded.
    browser.evaluate("""document.querySelector('button.watch[data-channel="5.1"]').click();
                        document.querySelector('button.watch[data-channel="7.1"]').click()""")
    # Both players would have been made from the same loaded script, so once
    # one plays the other would be there too.
    wait_for_playing(browser, "#watch-player")
    assert browser.evaluate("document.getElementById('watch-title').textContent") == "Live: channel 7.1"
    assert browser.evaluate("document.querySelectorAll('#watch-player video').length") == 1
    asked = [r["url"] for r in browser.evaluate(PLAYLISTS + ".concat(" + SEGMENTS + ")")]
    assert asked and all("/auto/v7.1.m3u8?" in u or "Channel=7.1&" in u for u in asked), asked


def test_a_failed_watch_shows_the_engines_reason(demo):
    browser = demo.browser
    open_dvr_page(browser)
    browser.wait_for("document.readyState === 'complete'", timeout=60)
    # A button for the channel no tuner has, as the page would draw it.
    browser.evaluate(f"""(() => {{
        const button = document.createElement('button');
        button.className = 'watch';
        button.dataset.channel = '{demo_setup.MISSING_CHANNEL}';
        document.getElementById('channels').appendChild(button);
        button.click();
    }})()""")
    note = browser.wait_for("(() => { const p = document.querySelector('#watch-player .problem');"
                            " return p && p.textContent; })()", timeout=30)
    assert note == (f"Could not play channel {demo_setup.MISSING_CHANNEL}. "
                    "No tuner carries this channel (801 Unknown Channel)."), note
    assert not browser.evaluate("!!document.querySelector('#watch-player video')")


def dvr_page_when_in_new_tab(browser, block, wanted, timeout, tuner=False):
    """As dvr_page_when, in a second tab, so the first keeps watching."""
    watching = browser.session
    try:
        browser.open(url("/dvr.html"))
        return dvr_page_when(browser, block, wanted, timeout, tuner)
    finally:
        browser.session = watching


def test_the_demo_ends_quietly_on_ctrl_c_and_leaves_nothing_behind(tmp_path):
    """What `make run` runs, up to its Ctrl-C: status 0, nothing on standard
    error, the namespaces gone. (Its own namespaces, without the host's link.)"""
    prefix = f"{harness.NAMESPACE_PREFIX}{os.getpid()}-ctrlc"
    demo = subprocess.Popen([sys.executable, REPO / "tools" / "demo_setup.py", "run", "--record-path", tmp_path / "r",
                             "--work-dir", tmp_path / "w", "--binary", harness.BINARY, "--prefix", prefix],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        lines = []
        while not lines or lines[-1] != "Ctrl-C stops the demo.":
            line = demo.stdout.readline()
            assert line, "the demo ended early: " + "".join(lines) + demo.stderr.read()
            lines.append(line.rstrip("\n"))
        assert any(f"in namespace {prefix}" in line for line in lines), lines
        listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        assert prefix in listing and f"{prefix}-peers" in listing
        demo.send_signal(signal.SIGINT)
        out, err = demo.communicate(timeout=60)
    finally:
        if demo.poll() is None:
            demo.kill()
            demo.wait()
    assert demo.returncode == 0 and err == "", err
    assert out.splitlines()[-1] == f"demo stopped; namespaces {prefix} and {prefix}-peers removed"
    listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    assert prefix not in listing
