"""Durability of the recording engine: a record path whose disk fills up, and
kill -9 at awkward moments (while the final header is being written, while the
library is scanned). bench/crash_loop runs these crash scenarios, and one that
kills while recording, many times over."""

import errno
import json
import os
import pathlib
import random
import stat
import subprocess
import sys
import time

import pytest

import harness
from recordings import make_recording
from road import HEADER_SIZE, PACKET, SIM_TUNER, Road, event, read_header, wait_for

# ---- a small disk ------------------------------------------------------------------


class SmallDisk:
    """A size-limited tmpfs, mounted in a mount namespace of the test's own (held
    by a sleeping process), on `mount_point`. The engine is started inside that
    mount namespace; the test reaches the same files through /proc/<holder>/root."""

    def __init__(self, mount_point, megabytes):
        self.path = pathlib.Path(mount_point)
        self.path.mkdir(parents=True, exist_ok=True)
        self.holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sleep", "600"],
                                       stdin=subprocess.DEVNULL)
        own = os.readlink("/proc/self/ns/mnt")
        wait_for(lambda: self._namespace() not in (None, own), 10, "the mount namespace of the small disk",
                 interval=0.01)
        subprocess.run(["nsenter", f"--mount=/proc/{self.holder.pid}/ns/mnt", "--", "mount", "-t", "tmpfs", "-o",
                        f"size={megabytes}m,mode=0755", "tmpfs", str(self.path)], check=True, capture_output=True)
        self.view = pathlib.Path(f"/proc/{self.holder.pid}/root{self.path}")
        self.filler = self.view / "filler"

    def _namespace(self):
        try:
            if not pathlib.Path(f"/proc/{self.holder.pid}/cmdline").read_bytes().startswith(b"sleep"):
                return None
            return os.readlink(f"/proc/{self.holder.pid}/ns/mnt")
        except OSError:
            return None

    def free(self):
        st = os.statvfs(self.view)
        return st.f_bavail * st.f_frsize

    def fill(self):
        """Write a filler file until the disk refuses more."""
        chunk = b"\0" * 65536
        with open(self.filler, "ab", buffering=0) as f:
            while True:
                try:
                    f.write(chunk)
                except OSError as e:
                    assert e.errno == errno.ENOSPC, e
                    break
        assert self.free() < 65536

    def close(self):
        if self.holder.poll() is None:
            self.holder.kill()
        self.holder.wait(timeout=10)


class HostOnDisk(harness.CommandHost):
    """The engine's network namespace, entered from the small disk's mount namespace."""

    def __init__(self, namespace, disk):
        self.namespace = namespace
        self.disk = disk
        self.processes = namespace.processes

    def __getattr__(self, name):
        return getattr(self.namespace, name)

    def command(self, args):
        # nsenter opens both namespace files before it enters either.
        return ["nsenter", f"--net=/run/netns/{self.namespace.name}", f"--mount=/proc/{self.disk.holder.pid}/ns/mnt",
                "--", *map(str, args)]


@pytest.fixture
def small_disk(tmp_path):
    disks = []

    def make(megabytes):
        disk = SmallDisk(tmp_path / f"disk{len(disks) + 1}", megabytes)
        disks.append(disk)
        return disk

    yield make
    for disk in disks:
        disk.close()


def road_on_disk(lan, engines, tmp_path, disk):
    """The recording road with the engine's record path on `disk`."""
    r = Road(lan, engines, tmp_path,
             engine_config={"RecordPath": f"{disk.path}/"})
    r.engine_nss[0] = HostOnDisk(r.engine_ns, disk)
    r.start_engine()
    r.engine.record_path = disk.view  # the test reads the record path from outside
    return r


# ---- clients -------------------------------------------------------------------------


def listed(r):
    episodes = []
    for series in json.loads(r.curl("/recorded_files.json").stdout or "[]"):
        episodes += json.loads(r.curl("/recorded_files.json?SeriesID=" + series["SeriesID"]).stdout or "[]")
    return episodes


def listed_entry(r, program_id, timeout=20):
    return wait_for(lambda: [x for x in listed(r) if x.get("ProgramID") == program_id], timeout,
                    f"{program_id} in /recorded_files.json")[0]


def event_log(r):
    """The event log on the website; it is kept in memory, so it also tells what
    happened while the disk took no log lines."""
    return r.curl("/dvr.html").stdout


def schedule(r, events):
    """Hand the cloud service `events` and make the engine download them now
    (times are taken once the engine runs, however long its start took)."""
    r.set_cloud({"events": events})
    assert status_code(r, r.engine.url("/recording_events.post?sync"), "-X", "POST") == "200"


def status_code(r, url, *args):
    out = r.engine.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", *args, url],
                       timeout=40)
    return out.stdout


# ---- disk full -----------------------------------------------------------------------


def test_a_full_disk_refuses_ends_recordings_as_write_errors_and_recovers(lan, engines, tmp_path, small_disk):
    disk = small_disk(40)
    r = road_on_disk(lan, engines, tmp_path, disk)
    now = time.time()
    # 30 s need 60 MB at the reserved 2 MB/s: refused at admission.
    too_long = event("EP0101", "Too Long", "7.1", now, 30)
    filling = event("EP0102", "Filling", "5.1", now, 12)
    schedule(r, [too_long, filling])
    r.wait_log(r"Too Long S01E01 \S+ not recorded: not enough disk space")
    assert not r.recording(too_long).exists()

    r.wait_log(r"recording started Filling S01E01")
    path = r.recording(filling)
    wait_for(lambda: path.stat().st_size > HEADER_SIZE + 300 * PACKET, 20, "some data")
    before = path.read_bytes()
    kept = len(before) - (len(before) - HEADER_SIZE) % PACKET
    disk.fill()

    # The next write fails: the recording ends as a write error.
    wait_for(lambda: "Filling S01E01" in event_log(r) and "808 DVR Failure" in event_log(r), 20,
             "the recording failed")
    # A new file with 1 MiB or less free is not begun: a live viewer hears why.
    out = r.engine.run(["curl", "-s", "-D", "-", "-o", "/dev/null", "--max-time", "20", r.engine.url("/auto/v2.1")],
                       timeout=40)
    assert "x-quillvane-error: 810 dvr full" in out.stdout.lower(), out.stdout
    # Playback goes on while the disk is full.
    entry = listed_entry(r, "EP0102")
    assert status_code(r, entry["PlayURL"], "-r", "0-99999") == "206"

    header = wait_for(lambda: (h := read_header(path)) and "RecordError" in h and h, 30, "the final header")
    assert header["RecordError"] == "0x0040: Partial recording"
    after = path.read_bytes()
    assert after[HEADER_SIZE:kept] == before[HEADER_SIZE:kept], "the data written before is intact"

    # Deleting the recording through /recorded/cmd gives its space back.
    free_before = disk.free()
    assert status_code(r, entry["CmdURL"] + "&cmd=delete&rerecord=0", "-X", "POST") == "200"
    wait_for(lambda: not path.exists(), 10, "the file gone")
    assert disk.free() >= free_before + kept - 65536
    disk.filler.unlink()

    # With room again the engine records, and its log file takes lines again.
    again = event("EP0103", "Again", "5.1", time.time(), 12)
    schedule(r, [again])
    r.wait_log(r"stop Again S01E01 \S+ \(result = 0x0000\)", timeout=60)
    assert read_header(r.recording(again))["RecordSuccess"] == 1
    text = r.log_text()
    assert "recording started Filling S01E01" in text and "recording started Again S01E01" in text


# ---- kill -9 -------------------------------------------------------------------------
# The scenarios take a random generator, so bench/crash_loop can run them many
# times at varied moments. The suite runs the last two once; a kill while
# recording is test_recording's kill -9 test, which checks the bytes seen just
# before the kill.


def packets_intact(before, after, kept):
    return after[HEADER_SIZE:kept] == before[HEADER_SIZE:kept]


def crash_while_recording(lan, engines, tmp_path, rng):
    """kill -9 at a random moment of a recording: the data older than a second is
    on disk, the recording resumes in the same file, the header reads back."""
    r = Road(lan, engines, tmp_path)
    r.start_engine()
    e = event("EP0201", "Survivor", "5.1", time.time(), 20)
    schedule(r, [e])
    r.wait_log(r"recording started Survivor S01E01")
    path = r.recording(e)
    wait_for(lambda: path.stat().st_size > HEADER_SIZE + rng.randint(1, 2000) * PACKET, 20, "some data")
    seen = path.read_bytes()
    time.sleep(1.0 + rng.random())  # what was on disk a second before the kill must stay
    r.kill_engine()
    first = read_header(path)
    assert first is not None, "the header reads after kill -9"
    kept = len(seen) - (len(seen) - HEADER_SIZE) % PACKET
    assert packets_intact(seen, path.read_bytes(), kept), "nothing older than a second before the kill is lost"

    r.engine.start(ready=harness.ready_http)
    r.wait_log(r"recording resumed Survivor S01E01")
    r.wait_log(r"stop Survivor S01E01 \S+ \(result = 0x0008\)", timeout=60)
    header = wait_for(lambda: (h := read_header(path)) and "RecordError" in h and h, 10, "the final header")
    assert header["RecordError"] == "0x0008: Partial recording"
    assert header["RecordStartTime"] == first["RecordStartTime"]
    assert packets_intact(seen, path.read_bytes(), kept)
    assert [p.name for p in path.parent.glob("*.mpg")] == [path.name], "resumed in the same file"


def crash_at_the_end(lan, engines, tmp_path, rng):
    """kill -9 close to the end of a recording, where the final header is being
    written: the header reads back (the old one or the new one) after the kill
    and after the restart, and the recording stays one listed file."""
    r = Road(lan, engines, tmp_path)
    r.start_engine()
    e = event("EP0301", "Ending", "5.1", time.time(), 6)
    # A long synopsis puts the header text past the first page of the file.
    if rng.random() < 0.5:
        e["Synopsis"] = "s" * 5000
    schedule(r, [e])
    r.wait_log(r"recording started Ending S01E01")
    path = r.recording(e)
    # Watch the header: the kill lands just before, at or just after its rewrite.
    deadline = e["RecordEndTime"] + rng.uniform(-0.3, 0.8)
    while time.time() < deadline and not ((h := read_header(path)) and "RecordSuccess" in h):
        time.sleep(0.005)
    r.kill_engine()
    header = read_header(path)
    assert header is not None and header["ProgramID"] == "EP0301", "the header reads back after the kill"
    assert header.get("Synopsis") == e.get("Synopsis")
    left = ("new" if "RecordSuccess" in header else "old") + (" long" if "Synopsis" in e else " short") + " header"
    r.engine.start(ready=harness.ready_http)
    entry = listed_entry(r, "EP0301")
    assert entry["ProgramID"] == "EP0301"
    header = read_header(path)
    assert header is not None and header["ProgramID"] == "EP0301", "the header reads back after the restart"
    assert [p.name for p in path.parent.glob("*.mpg")] == [path.name]
    return left


def listed_count(engine):
    """Episodes in /recorded_files.json, over every series."""
    def get(path):
        out = engine.run(["curl", "-s", "--max-time", "10", engine.url(path)])
        return json.loads(out.stdout or "[]")
    return sum(len(get("/recorded_files.json?SeriesID=" + s["SeriesID"])) for s in get("/recorded_files.json"))


def crash_during_a_scan(lan, tmp_path, rng, count=150):
    """kill -9 while the library scans (and normalises the headers of) many
    recordings: after the restart every file reads back and is listed."""
    engine = harness.Engine(lan.host("scan"), tmp_path / "scan", {})
    try:
        for k in range(count):
            strings = {"SeriesID": f"SH{k % 10:04d}", "Title": f"Series {k % 10}", "ProgramID": f"EP{k:06d}",
                       "EpisodeNumber": f"S01E{k:03d}"}
            # An old grouping hint: the scan rewrites these headers with a Category.
            if k % 2:
                strings.update({"DisplayGroupID": f"SH{k % 10:04d}", "DisplayGroupTitle": f"Series {k % 10}"})
            else:
                strings["Category"] = "series"
            make_recording(engine.record_path / f"Series {k % 10}" / f"ep{k}.mpg", strings=strings,
                           integers={"StartTime": 1700000000 + k, "RecordStartTime": 1700000000 + k,
                                     "RecordEndTime": 1700000600 + k})
        files = sorted(engine.record_path.glob("*/*.mpg"))
        engine.start(ready=lambda e: harness.ready_alive(e, settle=rng.uniform(0.05, 0.6)))
        engine.process.kill()
        engine.process.wait(timeout=10)
        for f in files:
            assert read_header(f) is not None, f"{f} reads back after the kill"
        engine.start(ready=harness.ready_http)
        wait_for(lambda: listed_count(engine) == count, 60, f"all {count} recordings listed after the restart")
        wait_for(lambda: all((h := read_header(f)) and h.get("Category") == "series" for f in files), 20,
                 "every header normalised")
    finally:
        engine.stop()


def test_kill_9_around_the_final_header_rewrite(lan, engines, tmp_path):
    crash_at_the_end(lan, engines, tmp_path, random.Random(2))


def test_kill_9_during_a_library_scan(lan, engines, tmp_path):
    crash_during_a_scan(lan, tmp_path, random.Random(3))


# ---- hostile input from the LAN ------------------------------------------------------
# A host of its own on a second link of the engine's: what it sends must leave
# the recordings and the clients of the engine alone.


def forged_discovery_flood(host):
    """tools/discover_flood.py: thousands of forged discover replies per request."""
    process = host.popen([sys.executable, harness.REPO / "tools" / "discover_flood.py", "--count", "40000",
                          "--seconds", "40", "--burst", "2500"], stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline().strip() == "ready"
    return process, None


def oversized_device_auth(host):
    """A second tuner whose device auth (600 bytes) no real tuner has and no
    cloud URL could carry beside the others."""
    address = host.run(["ip", "-o", "-4", "addr", "show", "scope", "global"]).stdout.split()[3].split("/")[0]
    process = host.popen([sys.executable, SIM_TUNER, "serve", "--address", address, "--port", "5000",
                          "--device-id", "2B3C4D5E", "--auth", "A" * 600, "--lifetime", "120"],
                         stdout=subprocess.PIPE, stdin=subprocess.PIPE, text=True)
    assert process.stdout.readline().startswith("ready")
    return process, r"discover reply from \S+ refused: device auth too long"


HOSTILE_INPUTS = {
    "forged discovery flood": forged_discovery_flood,
    "oversized device auth": oversized_device_auth,
}


@pytest.mark.parametrize("hostile", list(HOSTILE_INPUTS))
def test_hostile_lan_input_leaves_recording_and_serving(lan, engines, tmp_path, hostile):
    r = Road(lan, engines, tmp_path)
    attacker = lan.host("attacker")
    lan.link(r.engine_ns, attacker)
    r.start_engine()
    # The hostile host comes to a LAN where the engine knows its tuner: a
    # forger present before the first sweep ends can still put its addresses
    # ahead of a device's own (the merge keeps settled addresses first).
    r.wait_log(r"1A2B3C4D lineup request success")
    process, refusal = HOSTILE_INPUTS[hostile](attacker)
    try:
        # Long enough to outlast a download cycle that waits on the forged
        # tuners' lineup requests before it asks the cloud.
        e = event("EP0401", "Steady", "5.1", time.time(), 30)
        schedule(r, [e])
        r.wait_log(r"recording started Steady S01E01")
        # While it records: a download cycle (with its sweep, which the
        # attacker answers) every two seconds, and a client asking all along.
        asked = answered = 0
        for _ in range(100):
            if "stop Steady S01E01" in r.log_text():
                break
            if asked % 10 == 0:
                status_code(r, r.engine.url("/recording_events.post?sync"), "-X", "POST")
            out = r.curl("/discover.json", timeout=3)
            asked += 1
            answered += out.returncode == 0 and '"StorageID"' in out.stdout
            time.sleep(0.2)
        assert asked >= 5 and answered == asked, f"{answered} of {asked} requests answered"
        r.wait_log(r"stop Steady S01E01 \S+ \(result = 0x0000\)", timeout=60)
        assert read_header(r.recording(e))["RecordSuccess"] == 1
        entry = listed_entry(r, "EP0401")
        assert status_code(r, entry["PlayURL"], "-r", "0-99999") == "206"
        if refusal:
            r.wait_log(refusal)
        # the downloads carried the real tuner's auth
        assert all("sim-auth-1A2B3C4D" in q["query"] for q in r.cloud_requests("/device/record"))
    finally:
        if process.poll() is None:
            process.kill()
        process.wait(timeout=10)


# ---- hostile inputs ------------------------------------------------------------------
# Each row puts one hostile thing where a running engine meets it, then checks
# what the engine made of it. Throughout, the engine must go on recording another
# event, answering /discover.json and playing a recording it holds.


def fifo_at_a_scheduled_recording(r, now):
    """A FIFO where a scheduled recording's file goes: the resume check must not
    wait for a writer under the world lock; the event is refused with a line."""
    blocked = event("EP0401", "Blocked", "7.1", now, 20)
    path = r.recording(blocked)
    path.parent.mkdir(parents=True, exist_ok=True)
    os.mkfifo(path)

    def check():
        r.wait_log(r"refusing \S.*/Blocked S01E01 \[\d{8}-\d{4}\]\.mpg: not a regular file")
        assert stat.S_ISFIFO(path.lstat().st_mode), "left as it was"
        assert "recording started Blocked" not in r.log_text()
    return [blocked], check


def fifo_in_a_record_folder(r, now):
    """FIFOs with recordings' names in a folder the library scans, one of them in
    place of a listed recording: the scan refuses them with a line, and playing
    the replaced one answers 404 at once instead of hanging its connection."""
    folder = r.engine.record_path / "Shared"
    gone = folder / "gone.mpg"
    make_recording(gone, strings={"SeriesID": "SHGONE", "Title": "Gone", "ProgramID": "EP0402"},
                   integers={"StartTime": 1700000000, "RecordStartTime": 1700000000, "RecordEndTime": 1700000100})
    play = listed_entry(r, "EP0402")["PlayURL"]
    gone.unlink()
    os.mkfifo(gone)
    # Played before the scan a second later drops the entry: the open meets the FIFO.
    assert status_code(r, play) == "404", "a FIFO is not played"
    os.mkfifo(folder / "planted.mpg")

    def check():
        r.wait_log(r"refusing \S.*/Shared/planted\.mpg: not a regular file")
        r.wait_log(r"refusing \S.*/Shared/gone\.mpg: not a regular file")
    return [], check


HOSTILE = [fifo_at_a_scheduled_recording, fifo_in_a_record_folder]


@pytest.mark.parametrize("hostile", HOSTILE, ids=lambda f: f.__name__)
def test_hostile_input_leaves_the_engine_recording_and_serving(lan, engines, tmp_path, hostile):
    r = Road(lan, engines, tmp_path)
    r.start_engine()
    kept = r.engine.record_path / "Kept" / "kept.mpg"
    payload = tmp_path / "kept.ts"
    payload.write_bytes((b"\x47\x1f\xff\x10" + b"\xff" * 184) * 200)
    make_recording(kept, payload=payload,
                   strings={"SeriesID": "SHKEPT", "Title": "Kept", "ProgramID": "EP0400"},
                   integers={"StartTime": 1700000000, "RecordStartTime": 1700000000, "RecordEndTime": 1700000100})
    kept_play = listed_entry(r, "EP0400")["PlayURL"]

    events, check = hostile(r, time.time())
    # Long enough to outlast a pass deferred while the library scans.
    steady = event("EP0409", "Steady", "5.1", time.time(), 20)
    schedule(r, [*events, steady])
    check()
    assert status_code(r, r.engine.url("/discover.json")) == "200"
    assert status_code(r, kept_play, "-r", "0-99") == "206"
    r.wait_log(r"stop Steady S01E01 \S+ \(result = 0x0000\)", timeout=60)
    assert read_header(r.recording(steady))["RecordSuccess"] == 1
    assert status_code(r, r.engine.url("/discover.json")) == "200"
