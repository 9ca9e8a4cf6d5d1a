"""The recording road end to end: discovery, lineups, the cloud's events, the
tuner stream, the file, the library, playback and the recorded sync."""

import json
import pathlib
import shutil
import subprocess
import time

import pytest

import harness
from harness import REPO
from road import HEADER_SIZE, PACKET, Road, event, file_name, read_header, wait_for


@pytest.fixture
def road(lan, engines, tmp_path):
    def make(**kwargs):
        return Road(lan, engines, tmp_path, **kwargs)
    return make


def recorded_files(r):
    out = r.curl("/recorded_files.json")
    series = json.loads(out.stdout or "[]")
    episodes = []
    for s in series:
        listing = r.curl("/recorded_files.json?SeriesID=" + s["SeriesID"])
        episodes += json.loads(listing.stdout or "[]")
    return episodes


def ffprobe_ok(r, path):
    probe = r.engine.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", str(path)])
    return probe.returncode == 0 and "video" in probe.stdout


def test_a_scheduled_programme_is_recorded_indexed_played_and_synced(road):
    now = time.time()
    e = event("EP0001", "Test News", "5.1", now, 20)
    r = road(cloud_state={"events": [e]})
    r.start_engine()
    r.wait_log(r"discover response from 1A2B3C4D ")
    r.wait_log(r"recording started Test News S01E01")
    path = r.recording(e)
    assert path.exists()

    # Listed and playable while it grows.
    during = wait_for(lambda: [x for x in recorded_files(r) if x.get("ProgramID") == "EP0001"], 20,
                      "the recording in /recorded_files.json while it runs")
    assert "RecordSuccess" not in during[0]

    r.wait_log(r"stop Test News S01E01 \S+ \(result = 0x0000\)", timeout=60)
    header = wait_for(lambda: (h := read_header(path)) and "RecordSuccess" in h and h, 10, "the final header")
    assert header["RecordSuccess"] == 1
    assert not [k for k in header if k.startswith("_")], header
    assert header["ProgramID"] == "EP0001" and header["ChannelName"] == "SIM"
    size = path.stat().st_size
    assert size > HEADER_SIZE + 100 * PACKET
    assert (size - HEADER_SIZE) % PACKET == 0, "whole packets after the header"
    assert ffprobe_ok(r, path)

    after = [x for x in recorded_files(r) if x.get("ProgramID") == "EP0001"]
    assert after and after[0].get("RecordSuccess") == 1, after
    played = r.engine.run(["curl", "-s", "--max-time", "30", "-o", str(r.tmp / "played.mpg"), after[0]["PlayURL"]],
                          timeout=60)
    assert played.returncode == 0
    assert (r.tmp / "played.mpg").read_bytes() == path.read_bytes(), "plays to its end"

    # The next sync (here: the first one after a restart) carries it.
    r.engine.stop()
    r.engine.start(ready=harness.ready_http)
    wait_for(lambda: [q for q in r.cloud_requests("/device/files") if "EP0001" in q["body"]], 30,
             "a recorded sync listing the programme")
    body = json.loads([q for q in r.cloud_requests("/device/files") if "EP0001" in q["body"]][0]["body"])
    assert body["RecordedFiles"] == ["EP0001"]
    assert body["DeletedDoRerecord"] == [] and body["DeletedDontRerecord"] == []


@pytest.mark.parametrize("rerecord,member", [(1, "DeletedDoRerecord"), (0, "DeletedDontRerecord")])
def test_deleting_a_synced_recording_is_synced_within_seconds(road, rerecord, member):
    now = time.time()
    e = event("EP0002", "Deleted Show", "5.1", now, 15)
    r = road(cloud_state={"events": [e]})
    r.start_engine()
    r.wait_log(r"stop Deleted Show S01E01 \S+ \(result = 0x0000\)", timeout=60)
    # A restart makes the recording known to a sync that succeeds.
    r.engine.stop()
    r.engine.start(ready=harness.ready_http)
    wait_for(lambda: [q for q in r.cloud_requests("/device/files") if "EP0002" in q["body"]], 30,
             "the recorded sync")
    r.wait_log(r"Recorded: recorded sync success")
    entry = wait_for(lambda: [x for x in recorded_files(r) if x.get("ProgramID") == "EP0002"], 20, "the listing")[0]
    syncs_before = len(r.cloud_requests("/device/files"))
    deleted = r.engine.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                            entry["CmdURL"] + f"&cmd=delete&rerecord={rerecord}"])
    assert deleted.stdout == "200"
    sync = wait_for(lambda: r.cloud_requests("/device/files")[syncs_before:], 20, "the sync after the deletion")
    body = json.loads(sync[0]["body"])
    assert body[member] == ["EP0002"], body
    assert wait_for(lambda: not r.recording(e).exists(), 10, "the file gone")


def test_failover_from_an_error_tuner_to_a_second_one(road):
    now = time.time()
    e = event("EP0003", "Failover", "5.1", now, 15)
    r = road(cloud_state={"events": [e]}, tuner_args=["--error-channel", "5.1"], second_tuner=True)
    r.start_engine()
    r.wait_log(r"1A2B3C4D reported error 807 No Tuner Available")
    r.wait_log(r"recording started Failover S01E01")
    r.wait_log(r"stop Failover S01E01 \S+ \(result = 0x0000\)", timeout=60)
    header = read_header(r.recording(e))
    assert header["RecordSuccess"] == 1


def test_a_stream_that_stops_is_retried_and_marked_partial(road):
    now = time.time()
    e = event("EP0004", "Broken", "5.1", now, 15)
    r = road(cloud_state={"events": [e]}, tuner_args=["--stop-after", "5.1=3"])
    r.start_engine()
    r.wait_log(r"stream from 1A2B3C4D closed - retrying Broken S01E01")
    r.wait_log(r"stop Broken S01E01 \S+ \(result = 0x0004\)", timeout=60)
    header = wait_for(lambda: (h := read_header(r.recording(e))) and "RecordError" in h and h, 10, "final header")
    assert header["RecordError"] == "0x0004: Partial recording"


def test_a_channel_no_lineup_holds_fails_as_unknown(road):
    now = time.time()
    e = event("EP0005", "Nowhere", "99.9", now, 10)
    r = road(cloud_state={"events": [e]})
    r.start_engine()
    r.wait_log(r"no tuners available to record Nowhere S01E01")
    r.wait_log(r"Nowhere S01E01 \S+ failed: 801 Unknown Channel")
    events = r.curl("/dvr.html")
    assert "801 Unknown Channel" in events.stdout
    assert not r.recording(e).exists()


def test_two_overlapping_events_on_one_channel_share_one_request(road):
    now = time.time()
    a = event("EP0006", "First", "5.1", now, 15)
    b = event("EP0007", "Second", "5.1", now + 1, 15)
    r = road(cloud_state={"events": [a, b]})
    r.start_engine()
    r.wait_log(r"overlapping recordings First S01E01 \S+ Second S01E01")
    r.wait_log(r"stop Second S01E01 \S+ \(result = 0x0000\)", timeout=60)
    streams = [line for line in r.tuner_requests() if "/auto/v5.1" in line]
    assert len(streams) == 1, streams
    assert read_header(r.recording(a))["RecordSuccess"] == 1
    assert read_header(r.recording(b))["RecordSuccess"] == 1


def test_kill_9_in_the_middle_then_resume_in_the_same_file(road):
    now = time.time()
    e = event("EP0008", "Survivor", "5.1", now, 25)
    r = road(cloud_state={"events": [e]})
    r.start_engine()
    r.wait_log(r"recording started Survivor S01E01")
    path = r.recording(e)
    wait_for(lambda: path.stat().st_size > HEADER_SIZE + 2000 * PACKET, 20, "some data")
    r.kill_engine()
    first = read_header(path)
    assert first is not None, "the header written at the start reads after kill -9"
    before = path.read_bytes()
    kept = len(before) - (len(before) - HEADER_SIZE) % PACKET

    r.engine.start(ready=harness.ready_http)
    r.wait_log(r"recording resumed Survivor S01E01")
    r.wait_log(r"stop Survivor S01E01 \S+ \(result = 0x0008\)", timeout=60)
    header = wait_for(lambda: (h := read_header(path)) and "RecordError" in h and h, 10, "final header")
    assert header["RecordError"] == "0x0008: Partial recording"
    assert header["RecordStartTime"] == first["RecordStartTime"], "the first run's start stays"
    after = path.read_bytes()
    assert after[HEADER_SIZE:kept] == before[HEADER_SIZE:kept], "the data before the kill is intact"
    assert len(after) > kept
    assert (len(after) - HEADER_SIZE) % PACKET == 0


def test_a_programme_due_at_start_up_waits_for_the_lineups(road):
    now = time.time()
    e = event("EP0009", "At Once", "5.1", now - 2, 15)
    r = road(cloud_state={"events": [e]}, tuner_args=["--lineup-delay", "2"])
    r.start_engine()
    r.wait_log(r"recording started At Once S01E01")
    r.wait_log(r"stop At Once S01E01 \S+ \(result = 0x0000\)", timeout=60)


@pytest.mark.parametrize("failure,logged", [
    ({"record_status": 403}, r"myquillvane_record authorization error"),
    ({"record_status": 500}, r"myquillvane_record webclient error 500"),
    ({"cut": True, "events": []}, r"myquillvane_record json error"),
])
def test_a_failed_download_keeps_the_events_already_downloaded(road, failure, logged):
    e = event("EP0013", "Kept", "5.1", time.time() + 12, 15)
    r = road(cloud_state={"events": [e]})
    r.start_engine()
    r.wait_log(r"event download success")
    state = {"events": [e]}
    state.update(failure)
    if state.get("cut"):
        state["events"] = [event("EP0014", "Other" * 100, "2.1", time.time() + 600, 15)]
    r.set_cloud(state)
    # A sync request from another engine starts the next cycle now.
    asked = r.curl("/recording_events.post?sync", "-X", "POST", "-o", "/dev/null", "-w", "%{http_code}")
    assert asked.stdout == "200"
    r.wait_log(logged)
    r.wait_log(r"event download failed")
    r.wait_log(r"stop Kept S01E01 \S+ \(result = 0x0000\)", timeout=60)
    assert read_header(r.recording(e))["RecordSuccess"] == 1


def test_events_of_a_cut_off_download_are_still_recorded(road):
    now = time.time()
    complete = event("EP0010", "Complete", "5.1", now, 15)
    cut = event("EP0011", "Cut" * 200, "2.1", now, 15)
    r = road(cloud_state={"events": [complete, cut], "cut": True})
    r.start_engine()
    r.wait_log(r"myquillvane_record json error")
    r.wait_log(r"event download failed")
    r.wait_log(r"stop Complete S01E01 \S+ \(result = 0x0000\)", timeout=60)
    assert read_header(r.recording(complete))["RecordSuccess"] == 1


def test_the_schedule_follows_the_cloud_clock(road):
    cloud_now = time.time() + 3600
    e = event("EP0012", "Ahead", "5.1", cloud_now, 20)
    r = road(cloud_state={"events": [e], "date_offset": 3600})
    r.start_engine()
    r.wait_log(r"server time = .* \(correction of 3[56]\d\ds\)")
    r.wait_log(r"stop Ahead S01E01 \S+ \(result = 0x0000\)", timeout=60)
    header = read_header(r.recording(e))
    assert abs(header["RecordStartTime"] - cloud_now) < 60


def test_deleting_a_recording_in_progress_ends_it_for_good(road):
    e = event("EP0015", "Unwanted", "5.1", time.time(), 30)
    r = road(cloud_state={"events": [e]})
    r.start_engine()
    r.wait_log(r"recording started Unwanted S01E01")
    entry = wait_for(lambda: [x for x in recorded_files(r) if x.get("ProgramID") == "EP0015"], 20, "the listing")[0]
    deleted = r.engine.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                            entry["CmdURL"] + "&cmd=delete&rerecord=0"])
    assert deleted.stdout == "200"
    r.wait_log(r"cmd delete: stopping recording Unwanted S01E01")
    wait_for(lambda: not r.recording(e).exists(), 10, "the file gone")
    # The next pass leaves the event to the stopped worker: no new file appears.
    r.curl("/recording_events.post?sync", "-X", "POST")
    r.wait_log(r"event Unwanted S01E01 \S+ existing file state = failed")
    assert not r.recording(e).exists()


def test_the_cloud_service_over_https_trusted_through_trust_file(road, tmp_path):
    pki = tmp_path / "pki"
    subprocess.run(["python3", REPO / "tools" / "test_pki.py", pki], check=True, capture_output=True)
    chain = pki / "chain.pem"
    chain.write_text((pki / "server.pem").read_text() + (pki / "inter.pem").read_text())
    host = "server.example.test"
    e = event("EP0016", "Secure", "5.1", time.time() + 5, 15)
    r = road(cloud_state={"events": [e]}, cloud_tls=(chain, pki / "server.key", host),
             engine_config={"TrustFile": pki / "root.der"})
    # The engine resolves the service's name through /etc/netns/<namespace>/hosts.
    hosts = pathlib.Path("/etc/netns") / r.engine_ns.name
    hosts.mkdir(parents=True)
    try:
        (hosts / "hosts").write_text(f"127.0.0.1 localhost\n{r.peer_ip} {host}\n")
        r.start_engine()
        r.wait_log(r"event download from server\.example\.test")
        r.wait_log(r"event download success")
        r.wait_log(r"stop Secure S01E01 \S+ \(result = 0x0000\)", timeout=60)
        assert read_header(r.recording(e))["RecordSuccess"] == 1
        assert r.cloud_requests("/device/record"), "the service saw the download over https"
    finally:
        shutil.rmtree(hosts, ignore_errors=True)
