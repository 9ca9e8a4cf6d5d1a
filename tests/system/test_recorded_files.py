"""The recorded-files list and its commands: "/recorded_files.json" in its series
and episode views, "/recorded/cmd" with delete and set, and the Recorded Files
page in headless Chromium. Recordings carry the engine's own header
(tools/recording_fixture); the clients run in the engine's namespace."""

import json
import time

import pytest

from browser import Browser
from harness import ready_http
from recordings import (crc64, episode, http, listing, log_messages, make_recording, make_stream, read_header,
                        wait_listed, wait_logged)


@pytest.fixture(scope="module")
def stream(tmp_path_factory):
    return make_stream(tmp_path_factory.mktemp("streams") / "clip.ts", 2)


def add(engine, relative, payload=None, **members):
    """A recording at `relative` under the record path with the members given
    as series_id, title, program_id, start and any extra header members."""
    strings, integers = episode(members.pop("series_id"), members.pop("title"), members.pop("program_id"),
                                start=members.pop("start", 1700000000), **members)
    return make_recording(engine.record_path / relative, payload, strings, integers)


def post(engine, path, headers=()):
    return http(engine, path, method="POST", headers=headers)


def test_an_empty_library_lists_an_empty_array(engines):
    engine = engines(ready=ready_http)
    status, headers, body = http(engine, "/recorded_files.json")
    assert status == 200
    assert body == b"[]"
    assert headers["content-type"] == 'application/json; charset="utf-8"'
    assert "content-length" not in headers
    assert headers["cache-control"] == "no-cache"
    # an unknown series gives the empty array as well
    assert http(engine, "/recorded_files.json?SeriesID=NONE")[2] == b"[]"


def test_five_hundred_series_arrive_as_one_array_with_each_series_once(engines):
    engine = engines(ready=ready_http)
    for i in range(500):
        add(engine, f"Many/Series {i:03d}.mpg", series_id=f"S{i:03d}", title=f"Series {i:03d}",
            program_id=f"P{i:03d}", start=1700000000 + i)
    items = wait_listed(engine, 500, timeout=60)
    # the first series of the list lose their only episode
    for item in items[:5]:
        episodes = listing(engine, f"?SeriesID={item['SeriesID']}")
        assert post(engine, episodes[0]["CmdURL"] + "&cmd=delete")[0] == 200
    status, headers, body = http(engine, "/recorded_files.json")
    assert status == 200
    assert len(body) > 4 * 4096  # written in several pieces of a little over 4 KiB
    series = json.loads(body)
    ids = [item["SeriesID"] for item in series]
    assert len(ids) == len(set(ids)) == 495
    assert set(ids) == {f"S{i:03d}" for i in range(500)} - {item["SeriesID"] for item in items[:5]}
    assert [item["Title"] for item in series] == sorted(item["Title"] for item in series)


def test_series_and_episode_views(engines, stream):
    engine = engines(ready=ready_http)
    alpha_old = add(engine, "Alpha/Alpha 1.mpg", stream, series_id="SA", title="Alpha", program_id="A1",
                    start=1700000000, EpisodeTitle="First", _Secret="kept inside")
    alpha_new = add(engine, "Alpha/Alpha 2.mpg", stream, series_id="SA", title="Alpha", program_id="A2",
                    start=1700090000, EpisodeTitle="Second")
    add(engine, "Beta/Beta 1.mpg", stream, series_id="SB", title="Beta", program_id="B1", start=1700050000,
        Resume=120)
    series = wait_listed(engine, 2)
    assert [item["SeriesID"] for item in series] == ["SA", "SB"]
    alpha, beta = series
    # the newest episode decides StartTime and New; a resumed one is not new
    assert alpha["StartTime"] == 1700090000 and alpha["New"] == 1
    assert "New" not in beta
    assert list(alpha) == ["SeriesID", "Title", "Category", "StartTime", "New", "EpisodesURL"]
    assert alpha["EpisodesURL"] == engine.url("/recorded_files.json?SeriesID=SA")

    episodes = json.loads(http(engine, alpha["EpisodesURL"])[2])
    assert [e["ProgramID"] for e in episodes] == ["A2", "A1"]
    for item, path in zip(episodes, (alpha_new, alpha_old)):
        # the metadata in dictionary order, the HLS playlist, then the members that end every item
        assert list(item)[-4:] == ["HLSURL", "Filename", "PlayURL", "CmdURL"]
        assert not any(name.startswith("_") for name in item)
        members = list(item)[:-4]
        assert members == sorted(members)
        assert item["Filename"] == path.name
        file_id = f"{crc64(str(path)):016x}"
        assert item["HLSURL"] == engine.url(f"/recorded/hls?id={file_id}")
        assert item["PlayURL"] == engine.url(f"/recorded/play?id={file_id}")
        assert item["CmdURL"] == engine.url(f"/recorded/cmd?id={file_id}")
        status, _, body = http(engine, item["PlayURL"])
        assert status == 200 and body == path.read_bytes()
    assert episodes[1]["EpisodeTitle"] == "First"

    # the Host header decides the base URL
    status, _, body = http(engine, "/recorded_files.json", headers=["Host: 10.0.0.5:8080"])
    assert json.loads(body)[0]["EpisodesURL"] == "http://10.0.0.5:8080/recorded_files.json?SeriesID=SA"


def test_commands_delete_and_set_resume(engines, stream):
    engine = engines(ready=ready_http)
    path = add(engine, "Gamma/Gamma 1.mpg", stream, series_id="SG", title="Gamma", program_id="G1")
    keep = add(engine, "Gamma/Gamma 2.mpg", stream, series_id="SG", title="Gamma", program_id="G2",
               start=1600000000)
    wait_listed(engine, 2, "?SeriesID=SG")
    file_id = f"{crc64(str(path)):016x}"
    cmd = f"/recorded/cmd?id={file_id.upper()}"  # upper-case hex names the same file

    # the request checks, in order
    status, _, body = http(engine, cmd + "&cmd=delete")
    assert status == 400 and b"400 Bad Request" in body
    wait_logged(engine, "Playback: recorded cmd: invalid http method 1 (not POST)")
    assert post(engine, "/recorded/cmd")[0] == 400
    wait_logged(engine, "Playback: cmd error - no file id specified")
    assert post(engine, cmd)[0] == 400
    wait_logged(engine, "Playback: cmd error - no cmd specified")
    assert post(engine, "/recorded/cmd?id=xyz&cmd=delete")[0] == 400
    wait_logged(engine, "Playback: cmd error - no file id specified", 2)
    assert post(engine, cmd + "&cmd=rename")[0] == 400
    assert post(engine, cmd + "&cmd=set&Resume=abc")[0] == 400
    assert post(engine, cmd + "&cmd=set")[0] == 400
    assert post(engine, "/recorded/cmd?id=0000000000000001&cmd=set&Resume=5")[0] == 400
    wait_logged(engine, "Playback: cmd set-resume: file not found")

    # set the resume position, then clear it: the file's header follows
    status, headers, body = post(engine, cmd + "&cmd=set&Resume=120")
    assert status == 200 and headers["content-length"] == "0" and body == b""
    assert "content-type" not in headers
    wait_logged(engine, f"Playback: cmd set-resume: {path} @ 120")
    deadline = time.monotonic() + 5
    while read_header(path).get("Resume") != 120:
        assert time.monotonic() < deadline, read_header(path)
        time.sleep(0.1)
    assert listing(engine, "?SeriesID=SG")[0]["Resume"] == 120
    assert "New" not in listing(engine)[0]
    assert post(engine, cmd + "&cmd=set&Resume=0")[0] == 200
    deadline = time.monotonic() + 5
    while "Resume" in read_header(path):
        assert time.monotonic() < deadline, read_header(path)
        time.sleep(0.1)
    assert "Resume" not in listing(engine, "?SeriesID=SG")[0]
    assert read_header(path)["ProgramID"] == "G1"

    # a page of another site may not command the engine; the engine's own page may
    assert post(engine, cmd + "&cmd=delete", headers=["Origin: http://example.com"])[0] == 400
    wait_logged(engine, "Playback: recorded cmd: refused request from origin http://example.com")
    assert path.exists()

    # delete: once, then the entry is gone
    status, headers, body = post(engine, cmd + "&cmd=delete", headers=[f"Origin: http://127.0.0.1:{engine.port}"])
    assert status == 200 and headers["content-length"] == "0"
    wait_logged(engine, "Playback: cmd delete: processing")
    assert [e["ProgramID"] for e in listing(engine, "?SeriesID=SG")] == ["G2"]
    status, _, _ = post(engine, cmd + "&cmd=delete")
    assert status == 400
    wait_logged(engine, "Playback: cmd delete: file not found")
    deadline = time.monotonic() + 10
    while path.exists():
        assert time.monotonic() < deadline
        time.sleep(0.1)
    assert keep.exists()
    assert log_messages(engine).count("Playback: cmd delete: processing") == 1


def test_recorded_files_page_in_chromium(engines, stream, tmp_path):
    engine = engines(ready=ready_http)
    first = add(engine, "Alpha/Alpha 1.mpg", stream, series_id="SA", title="Alpha", program_id="A1",
                start=1700000000, EpisodeTitle="First")
    second = add(engine, "Alpha/Alpha 2.mpg", stream, series_id="SA", title="Alpha", program_id="A2",
                 start=1700090000, EpisodeTitle="Second")
    add(engine, "Beta/Beta 1.mpg", stream, series_id="SB", title="Beta", program_id="B1", start=1700050000)
    wait_listed(engine, 2)
    episodes = listing(engine, "?SeriesID=SA")

    browser = Browser(engine.namespace, tmp_path / "chromium.txt")
    try:
        browser.open(engine.url("/recorded_files.html"))
        browser.wait_for("document.querySelectorAll('ul.series > li').length === 2")
        titles = browser.evaluate(
            "Array.from(document.querySelectorAll('ul.series .title')).map(t => t.firstChild.textContent)")
        assert titles == ["Alpha", "Beta"]

        browser.evaluate("document.querySelector('ul.series a').click()")
        browser.wait_for("document.querySelectorAll('ul.episodes > li').length === 2")
        # each episode has a Play button, and its playlist for outside players names its PlayURL
        assert browser.evaluate("document.querySelectorAll('ul.episodes button.play').length") == 2
        playlists = browser.evaluate(
            "Promise.all(Array.from(document.querySelectorAll('ul.episodes a.button.external'))"
            ".map(a => fetch(a.href).then(r => r.text())))")
        assert [p.splitlines()[-1] for p in playlists] == [e["PlayURL"] for e in episodes]
        assert browser.evaluate("document.querySelector('ul.episodes .title').textContent") == "Second"

        # delete the newest episode; the page asks first
        browser.evaluate("window.confirm = () => true; "
                         "document.querySelector('ul.episodes button.danger.split').click()")
        browser.wait_for("document.querySelectorAll('ul.episodes > li').length === 1")
        assert browser.evaluate("document.querySelector('ul.episodes .title').textContent") == "First"
        assert "Deleted" in browser.evaluate("document.querySelector('.status').textContent")
    finally:
        browser.close()

    wait_logged(engine, "Playback: cmd delete: processing")
    assert [e["ProgramID"] for e in listing(engine, "?SeriesID=SA")] == ["A1"]
    deadline = time.monotonic() + 10
    while second.exists():
        assert time.monotonic() < deadline
        time.sleep(0.1)
    assert first.exists()
