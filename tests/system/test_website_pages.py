"""The website's pages as a browser renders them: headless Chromium, run inside
the engine's network namespace, loads each page from the engine and dumps the
resulting document."""

import html
import re
import shutil
import tempfile
import time

import pytest

from browser import Browser
from harness import log_messages, peer_missing, wait_log
from recordings import episode, make_recording, make_stream
from road import wait_for

NAME = "Quillvane RECORD"
CHROMIUM = shutil.which("chromium")
# Everything that would make the browser reach for the network on its own is off.
FLAGS = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
]

@pytest.fixture(autouse=True)
def chromium_installed():
    if CHROMIUM is None:
        peer_missing("chromium is not installed")


def render(engine, path):
    """The document of `path` after loading and running its scripts."""
    profile = tempfile.mkdtemp(prefix="qvt-chromium-")
    try:
        args = [CHROMIUM, *FLAGS, f"--user-data-dir={profile}"]
        result = engine.run([*args, "--dump-dom", engine.url(path)], timeout=90)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    assert result.returncode == 0, result.stderr[-2000:]
    assert "<html" in result.stdout, result.stderr[-2000:]
    return result.stdout


def text(dom):
    """The document's text without tags or extra white space."""
    return re.sub(r"\s+", " ", html.unescape(re.sub(r"<[^>]+>", " ", dom))).strip()


def row(dom, label):
    """The value cell of the first table row with this label."""
    found = re.search(r"<tr><td>" + re.escape(label) + r"</td><td>(.*?)</td></tr>", dom)
    assert found, f"no row {label!r}"
    return html.unescape(found.group(1))


def rows(dom, label):
    return [html.unescape(v) for v in re.findall(r"<tr><td>" + re.escape(label) + r"</td><td>(.*?)</td></tr>", dom)]


def navigation(dom):
    return re.findall(r'<li><a href="([^"]+)">([^<]+)</a></li>', dom)


NAVIGATION = [
    ("/recorded_files.html", "Recorded Files"),
    ("/dvr.html", "DVR Status"),
    ("/system.html", "System Menu"),
]


@pytest.fixture
def linked_engine(engines, lan):
    """An engine whose namespace has a LAN address besides its loopback."""
    namespace = lan.host("engine")
    lan_address, _ = lan.link(namespace, lan.host("neighbour"))
    engine = engines(namespace=namespace)
    engine.lan_address = lan_address
    return engine


def test_index_page(engine):
    dom = render(engine, "/")
    assert f"<title>{NAME}</title>" in dom
    assert navigation(dom) == NAVIGATION
    assert "/discover.json" in row(dom, "Discovery")
    assert "<!--#ssi" not in dom and "#!ssi" not in dom


def test_dvr_page_shows_the_status_block_and_the_event_log(engines):
    # Without a record path the engine logs an event at start and has no space.
    engine = engines(config={"RecordPath": None})
    dom = render(engine, "/dvr.html")
    assert navigation(dom) == NAVIGATION
    assert '<div class="T">DVR Status</div>' in dom
    assert row(dom, "Active Recordings") == "0"
    assert row(dom, "Active Playbacks") == "0"
    assert row(dom, "Capacity") == "0 GB"
    assert row(dom, "Recorded") == "0 GB"
    assert row(dom, "Free") == "0 GB"
    # the page's script turns the log's text into a list of events
    assert '<ol class="log-lines"' in dom
    assert re.search(r'<b data-category="Recording">Recording</b><span>RecordPath not specified</span>', dom), dom
    # without scripts the log stays in its text box, one event per line
    page = engine.run(["curl", "-s", "--max-time", "10", engine.url("/dvr.html")]).stdout
    log = re.search(r'<textarea class="log"[^>]*>(.*?)</textarea>', page, re.S)
    assert log, page
    assert re.search(r"^\d{8}-\d\d:\d\d:\d\d Recording: RecordPath not specified$", html.unescape(log.group(1)), re.M)


def test_dvr_page_with_a_page_parameter_has_no_status_block(engine):
    dom = render(engine, "/dvr.html?page=2")
    assert '<div class="T">DVR Status</div>' not in dom
    assert "Event log" in text(dom)


def test_system_page(linked_engine):
    engine = linked_engine
    dom = render(engine, "/system.html")
    assert navigation(dom) == NAVIGATION
    assert '<div class="T">System Status</div>' in dom
    assert row(dom, "Version") == "20250815"
    storage_id = re.search(r"StorageID=(\S+)", engine.conf.read_text()).group(1)
    assert row(dom, "Storage ID") == storage_id
    assert row(dom, "Record Path") == f"{engine.record_path}/"
    assert rows(dom, "Search Path") == [f"{engine.record_path}/"]
    assert re.fullmatch(r"\d+ GB", row(dom, "Free Space"))
    assert engine.lan_address in rows(dom, "IP Address")
    assert row(dom, "This page via") == "127.0.0.1"
    # the log stream is always on: its setting shows as a ticked box
    assert re.search(r'<input type="checkbox" id="logstream" disabled(="")? checked(="checked"|="")?>', dom), dom


def test_error_page(engine):
    dom = render(engine, "/nothing.html")
    assert "<title>404 Not Found</title>" in dom
    assert re.search(r'<div class="B C BE">\s*<a href="/"><div class="T TE">' + NAME + r"</div></a>\s*404 Not Found", dom)


# ---- a refused stream, as the pages tell it ----------------------------------------

LIMIT_SENTENCE = ("The engine already sends as many streams as it allows; close another player or wait until a "
                  "playback ends, then try again (809 Playback Connection Limit).")


@pytest.fixture
def refusing_engine(engines, tmp_path):
    """An engine that may send no stream at all, with one recording in its library."""
    engine = engines(config={"PlaybackStreamsMax": 0})
    start = int(time.time()) - 3600
    strings, integers = episode("SH0200", "Quiz Night", "EP02000001", start=start, length=60,
                                EpisodeTitle="Round One", EpisodeNumber="S01E01")
    make_recording(engine.record_path / "Quiz Night" / "Quiz Night S01E01.mpg",
                   make_stream(tmp_path / "quiz.ts", 2), strings, integers)

    def listed():
        answer = engine.run(["curl", "-s", "--max-time", "5", engine.url("/recorded_files.json")]).stdout
        return "SH0200" in answer
    wait_for(listed, 30, "the recording in the library")
    browser = Browser(engine.namespace, tmp_path / "chromium.log")
    yield engine, browser
    browser.close()


def problem_text(browser, box):
    return browser.wait_for(f"(() => {{ const p = document.querySelector('{box} .problem');"
                            " return p && p.textContent; })()", timeout=30)


def test_play_refused_by_the_engine_shows_its_reason(refusing_engine):
    engine, browser = refusing_engine
    browser.open(engine.url("/recorded_files.html#series=SH0200"))
    browser.wait_for("!!document.querySelector('button.play')", timeout=30)
    browser.evaluate("document.querySelector('button.play').click()")
    assert problem_text(browser, ".player") == "Could not play the recording. " + LIMIT_SENTENCE
    wait_log(engine, lambda lines: "Playback: play error - connection limit reached" in lines, read=log_messages)


def test_watch_refused_by_the_engine_shows_its_reason(refusing_engine):
    engine, browser = refusing_engine
    browser.open(engine.url("/dvr.html"))
    browser.wait_for("document.readyState === 'complete'")
    # This engine has no tuner and so no Watch button; one as the page draws them.
    browser.evaluate("""(() => {
        const button = document.createElement('button');
        button.className = 'watch';
        button.dataset.channel = '5.1';
        document.querySelector('main').appendChild(button);
        button.click();
    })()""")
    assert problem_text(browser, "#watch-player") == "Could not play channel 5.1. " + LIMIT_SENTENCE
    assert not browser.evaluate("!!document.querySelector('#watch-player video')")
