"""The website's pages as a browser renders them: headless Chromium, run inside
the engine's network namespace, loads each page from the engine and dumps the
resulting document."""

import html
import re
import shutil
import tempfile

import pytest

from harness import peer_missing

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
