"""Engines on one LAN agree who records: two engines (and a simulated one) with
the simulated tuner and cloud service on one bridge."""

import json
import pathlib
import subprocess
import time

import pytest

from harness import REPO
from recordings import episode, make_recording
from road import Road, event, file_name, read_header, wait_for

SIM_ENGINE = REPO / "tools" / "sim_engine.py"
FAKE_ID = "2C3D4E5F-6071-8293-A4B5-C6D7E8F90A1B"


@pytest.fixture
def road(lan, engines, tmp_path):
    def make(**kwargs):
        return Road(lan, engines, tmp_path, **kwargs)
    return make


def recordings(engine):
    return sorted(p.relative_to(engine.record_path) for p in engine.record_path.rglob("*.mpg"))


def start_fake_engine(r, word):
    """A simulated engine on a second address of the peers' host that answers
    every question with `word`: its address, its question log and its process."""
    k = r.peer_ip.split(".")[2]
    fake_ip = f"10.77.{k}.201"
    r.peer_ns.ip("addr", "add", f"{fake_ip}/24", "dev", r.peer_device)
    log = r.tmp / "fake_engine.jsonl"
    fake = r.peer_ns.popen(["python3", SIM_ENGINE, "--address", fake_ip, "--port", "5004", "--storage-id", FAKE_ID,
                            "--word", word, "--log", log], stdout=subprocess.PIPE, text=True)
    assert fake.stdout.readline().strip() == "ready"
    return fake_ip, log, fake


def post(r, engine, query, body=None):
    args = ["-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST"]
    if body is not None:
        args += ["-H", "Content-Type: application/json", "--data-binary", body]
    return r.curl("/recording_events.post" + query, *args, engine=engine).stdout


def test_the_second_engine_leaves_the_recording_to_the_first(road):
    e = event("EP0100", "Shared", "5.1", time.time(), 25)
    r = road(cloud_state={"events": [e]}, engine_count=2)
    first = r.start_engine(0)
    r.wait_log(r"recording started Shared S01E01", engine=first)
    second = r.start_engine(1)
    r.wait_log(r"multistorage: 10\.77\.\d+\.1 returned recording-data", engine=second)
    status = json.loads(r.curl("/status.json", engine=second).stdout)
    assert {"Resource": "other-storage", "Name": f"Shared S01E01 [{time.strftime('%Y%m%d-%H%M', time.gmtime(e['StartTime']))}]",
            "State": "other-storage-data"} in status
    assert "left to another engine" in r.curl("/dvr.html", engine=second).stdout
    r.wait_log(r"stop Shared S01E01 \S+ \(result = 0x0000\)", engine=first)
    r.wait_log(r"stop Shared S01E01 \S+ \(result = 0x0000\)", engine=second)
    assert recordings(first) == [pathlib.Path(file_name(e))]
    assert recordings(second) == []


@pytest.mark.parametrize("duplicate", [False, True])
def test_an_engine_that_has_the_programme_answers_existing_unless_duplicates_are_wanted(road, duplicate):
    extra = {"_RecordDuplicate": 1} if duplicate else {}
    e = event("EP0200", "Held", "5.1", time.time() + 12, 20, **extra)
    r = road(cloud_state={"events": [e]}, engine_count=2)
    # The second engine already has this programme.
    second = r.start_engine(1)
    make_recording(second.record_path / "Held" / "Held earlier.mpg",
                   strings={"SeriesID": "SHEP0200", "Title": "Held", "ProgramID": "EP0200", "Category": "series"},
                   integers={"StartTime": 1700000000, "RecordSuccess": 1})
    wait_for(lambda: "SHEP0200" in r.curl("/recorded_files.json", engine=second).stdout, 20, "the held recording")
    first = r.start_engine(0)
    if not duplicate:
        r.wait_log(r"multistorage: 10\.77\.\d+\.2 returned existing", engine=first)
        r.wait_log(r"Held S01E01 \S+ same as previous recording", engine=second)
        r.wait_log(r"stop Held S01E01 \S+ \(result = 0x0000\)", engine=first, timeout=60)
        assert recordings(first) == []
        assert recordings(second) == [pathlib.Path("Held/Held earlier.mpg")]
    else:
        r.wait_log(r"multistorage: 10\.77\.\d+\.\d returned (vote|recording|ask|not)", engine=first)
        for engine in (first, second):
            r.wait_log(r"stop Held S01E01 \S+ \(result = 0x\d+\)", engine=engine, timeout=60)
        new = [p for p in recordings(first) + recordings(second) if p.name != "Held earlier.mpg"]
        assert len(new) == 1, new


def test_two_engines_asking_each_other_at_once_record_once(road):
    e = event("EP0300", "Together", "5.1", time.time() + 4, 15)
    r = road(cloud_state={"events": [e]}, engine_count=2)
    # Both start together; each asks the other when the event begins.
    procs = [r.start_engine(0), r.start_engine(1)]
    for engine in procs:
        r.wait_log(r"stop Together S01E01 \S+ \(result = 0x\d+\)", engine=engine, timeout=90)
    found = recordings(procs[0]) + recordings(procs[1])
    assert len(found) == 1, found
    asked = r.log_text(procs[0]) + r.log_text(procs[1])
    assert "multistorage: " in asked


def test_an_engine_that_keeps_voting_for_itself_is_overruled_after_15_seconds(road):
    e = event("EP0400", "Deadline", "5.1", time.time(), 40)
    r = road(cloud_state={"events": [e]})
    fake_ip, log, fake = start_fake_engine(r, "vote-mine")
    r.start_engine()
    r.wait_log(rf"multistorage: {fake_ip.replace('.', '[.]')} returned vote-mine")
    r.wait_log(r"recording started Deadline S01E01", timeout=40)
    questions = [json.loads(line) for line in log.read_text().splitlines()]
    assert len(questions) >= 3, "asked again every 2 s or so"
    body = json.loads(questions[0]["body"])
    assert body["ProgramID"] == "EP0400" and body["ChannelNumber"] == "5.1" and body["Overlap"] == 0
    assert body["StorageID"] == Road.STORAGE_IDS[0]
    assert list(body)[:3] == ["StorageID", "FreeSpace", "Overlap"]
    # Not before the deadline: the last question came after 10 s of asking.
    assert questions[-1]["time"] - questions[0]["time"] >= 10


def test_sync_starts_a_download_and_malformed_questions_are_refused(road):
    r = road(cloud_state={"events": []})
    engine = r.start_engine()
    r.wait_log(r"event download success")
    downloads = len(r.cloud_requests("/device/record"))
    assert post(r, engine, "?sync") == "200"
    wait_for(lambda: len(r.cloud_requests("/device/record")) > downloads, 20, "a new event download")
    valid = ('{"StorageID":"2C3D4E5F-6071-8293-A4B5-C6D7E8F90A1B","FreeSpace":5,"Overlap":0,'
             '"ProgramID":"EP1","ChannelNumber":"5.1","StartTime":1700000000}')
    assert post(r, engine, "?multistorage", valid) == "200"
    for body in ["", "not json", valid[:-5], "[" + valid + "]", valid.replace("2C3D4E5F", "nothex!!"),
                 valid.replace("2C3D4E5F-6071-8293-A4B5-C6D7E8F90A1B", "00000000-0000-0000-0000-000000000000"),
                 valid.replace('"StartTime":1700000000', '"StartTime":-1'),
                 valid.replace('"FreeSpace":5', '"FreeSpace":-5'),
                 valid.replace('"ProgramID":"EP1",', ""),
                 "{" + '"x":"' + "y" * 40000 + '"}']:
        assert post(r, engine, "?multistorage", body) == "400", body[:80]
    assert post(r, engine, "") == "400"
    assert post(r, engine, "?other") == "400"
    get = r.curl("/recording_events.post?sync", "-o", "/dev/null", "-w", "%{http_code}", engine=engine).stdout
    assert get == "400"
    assert engine.alive()


def test_a_programme_left_to_an_engine_that_dies_is_taken_up(road):
    e = event("EP0500", "Orphan", "5.1", time.time(), 150)
    r = road(cloud_state={"events": [e]})
    fake_ip, log, fake = start_fake_engine(r, "recording-data")
    engine = r.start_engine()
    r.wait_log(rf"multistorage: {fake_ip.replace('.', '[.]')} returned recording-data")
    # While the other engine records it, it is asked again now and then, and nothing is recorded here.
    questions = wait_for(lambda: len(q := log.read_text().splitlines()) >= 2 and q, 60, "a second question")
    times = [json.loads(line)["time"] for line in questions]
    # The first look comes after some seconds (the recorder's file is looked
    # for then), never at once.
    assert times[1] - times[0] >= 5, "asked again after a while, not at once"
    assert recordings(engine) == []
    assert "recording started Orphan" not in r.log_text()

    # The other engine dies: the programme is taken up, the rest of it in a file of this engine's own.
    fake.kill()
    fake.wait(timeout=10)
    r.wait_log(rf"multistorage: {fake_ip.replace('.', '[.]')} no longer records Orphan S01E01", timeout=60)
    r.wait_log(r"Orphan S01E01 \S+ taken up: the engine recording it no longer does")
    r.wait_log(r"recording started Orphan S01E01", timeout=30)
    wait_for(lambda: (path := r.recording(e)).exists() and path.stat().st_size > 12032 * 2, 30,
             "the rest of the programme in a file")
    status = json.loads(r.curl("/status.json").stdout)
    assert not [x for x in status if x.get("Resource") == "other-storage"], status
