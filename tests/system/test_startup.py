"""Start-up: the open-file limit, the wait for the record path, the daily log
file in the record path and the two-minute status block.

Three engines start together at the beginning of the module, each in a network
namespace of its own, so the two-minute waits overlap and the whole file takes
about two and a half minutes:
  ready   - a record path that exists, started with a soft open-file limit of 1024;
  late    - a record path that is created 30 s after the start;
  missing - a record path that does not exist within the two minutes.
"""

import datetime
import os
import pathlib
import re
import subprocess
import time

import pytest

from harness import BINARY, Engine, Lan, log_file_lines, wait_log

SYSTEM = "Quillvane RECORD 20250815 Linux"
STAMP = r"(\d{8}-\d\d:\d\d:\d\d) "
LATE_AFTER = 30.0  # seconds after the start when the late record path appears


class LimitedEngine(Engine):
    """An engine started under a soft open-file limit of 1024 (hard 4096)."""

    def start(self, args=(), ready=None):
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            # prlimit sets the limits and then runs the daemon in its own place
            self.process = self.namespace.popen(
                ["prlimit", "--nofile=1024:4096", "--", BINARY, "foreground", f"--conf={self.conf}", *args],
                stdout=out,
                stderr=err,
            )
        time.sleep(0.3)
        assert self.alive(), self.logs()
        return self


class Startup:
    def __init__(self, base):
        self.lan = Lan()
        self.engines = []
        self.ready = LimitedEngine(self.lan.host("ready"), base / "ready", {})
        self.late_path = base / "late" / "later"
        self.late = Engine(self.lan.host("late"), base / "late", {"RecordPath": f"{self.late_path}/"})
        self.missing_path = base / "missing" / "never"
        self.missing = Engine(self.lan.host("missing"), base / "missing", {"RecordPath": f"{self.missing_path}/"})
        self.started = time.monotonic()
        for engine in (self.ready, self.late, self.missing):
            engine.start()
            self.engines.append(engine)

    def wait_until(self, seconds):
        """Sleep until `seconds` after the start."""
        delay = self.started + seconds - time.monotonic()
        if delay > 0:
            time.sleep(delay)

    def elapsed(self):
        return time.monotonic() - self.started

    def close(self):
        for engine in self.engines:
            engine.stop()
        self.lan.close()


@pytest.fixture(scope="module")
def startup(tmp_path_factory):
    setup = Startup(tmp_path_factory.mktemp("startup"))
    yield setup
    setup.close()


def wait_for_lines(record_path, predicate, timeout, engine):
    """Wait until the lines of the daily log files satisfy `predicate`; returns them."""
    return wait_log(engine, predicate, timeout, record_path=record_path, read=log_file_lines)


def messages(lines, pattern):
    """(time stamp, groups of `pattern`) of each line whose message after the
    stamp matches `pattern`."""
    found = []
    for line in lines:
        match = re.fullmatch(STAMP + pattern, line)
        if match:
            stamp = datetime.datetime.strptime(match.group(1), "%Y%m%d-%H:%M:%S")
            found.append((stamp, match.groups()[1:]))
    return found


def fs_type(path):
    """The name the daemon gives the file system, for the kinds a test tree sits on."""
    magic = subprocess.run(["stat", "-f", "-c", "%t", str(path)], capture_output=True, text=True, check=True)
    return {"ef53": "ext4", "58465342": "xfs", "9123683e": "btrfs", "1021994": "tmpfs", "794c7630": "overlay"}.get(
        magic.stdout.strip()
    )


def thread_count(engine):
    return len(os.listdir(f"/proc/{engine.pid}/task"))


def test_log_file_in_record_path_starts_with_the_system_string(startup):
    engine = startup.ready
    lines = wait_for_lines(engine.record_path, lambda lines: any("Status: ticks = " in line for line in lines), 15,
                           engine)
    storage_id = re.search(r"^StorageID=(\S+)$", engine.conf.read_text(), re.M).group(1)
    assert lines[0] == f"{SYSTEM} {storage_id}"
    record_path = f"{engine.record_path}/"
    expected_type = fs_type(engine.record_path)
    in_order = [
        r"Recording: RecordPath\[0\] = '(.*)'",
        r"Recording: RecordPath (.*) = (\S+)",
        r"System: StorageID: (\S+)",
        r"Status: Resource: nbk=(\d+) dmk=(\d+)",
        r"Status: ticks = (\d+)",
    ]
    position = 0
    found = {}
    for pattern in in_order:
        rest = lines[position:]
        hits = messages(rest, pattern)
        assert hits, f"{pattern} missing after line {position}:\n" + "\n".join(lines)
        found[pattern] = hits[0][1]
        position += next(i for i, line in enumerate(rest) if re.fullmatch(STAMP + pattern, line)) + 1
    assert found[in_order[0]][0] == record_path
    assert found[in_order[1]][0] == record_path
    if expected_type:
        assert found[in_order[1]][1] == expected_type
    assert found[in_order[2]][0] == storage_id
    for path in engine.record_path.glob("*.log"):
        assert path.stat().st_mode & 0o777 in (0o664, 0o644)  # 0664 before the umask
    # The daemon prints nothing to the console.
    assert engine.stdout_path.read_text() == "" and engine.stderr_path.read_text() == ""


def test_soft_file_limit_of_1024_is_raised_to_4096(startup):
    engine = startup.ready
    lines = wait_for_lines(engine.record_path, lambda lines: messages(lines, r"System: file limit = (\d+)"),
                           15, engine)
    assert [groups[0] for _, groups in messages(lines, r"System: file limit = (\d+)")] == ["4096"]
    limits = pathlib.Path(f"/proc/{engine.pid}/limits").read_text()
    assert re.search(r"^Max open files\s+4096\s+4096\s+files", limits, re.M), limits


def test_relative_record_path_is_made_absolute(engines, tmp_path):
    # Started from its own folder with "RecordPath=record": the daily log file
    # goes into that record folder, although start-up changes into it.
    engine = engines(config={"RecordPath": "record"}, cwd=tmp_path / "engine")
    absolute = f"{engine.record_path}/"
    lines = wait_for_lines(engine.record_path,
                           lambda lines: any("Status: ticks = " in line for line in lines), 15, engine)
    assert messages(lines, re.escape(f"Recording: RecordPath 'record' is relative: using '{engine.record_path}'"))
    assert messages(lines, re.escape(f"Recording: RecordPath {absolute} = ") + r"(\S+)")
    assert os.readlink(f"/proc/{engine.pid}/cwd") == str(engine.record_path)
    assert not (engine.record_path / "record").exists()


def test_record_path_created_late_is_waited_for(startup):
    engine = startup.late
    record_path = f"{startup.late_path}/"
    startup.wait_until(LATE_AFTER)
    # Still waiting: the daemon has not gone on with its start-up.
    assert thread_count(engine) == 1
    startup.late_path.mkdir()
    lines = wait_for_lines(startup.late_path,
                           lambda lines: any("Status: ticks = " in line for line in lines), 20, engine)
    retries = messages(lines, re.escape(f"Recording: RecordPath '{record_path}' not found or not ready, will retry..."))
    # One at the start and one about every 5 s until the path was there.
    assert 5 <= len(retries) <= 8, "\n".join(lines)
    gaps = [(b[0] - a[0]).total_seconds() for a, b in zip(retries, retries[1:])]
    assert all(4 <= gap <= 6 for gap in gaps), gaps
    found = messages(lines, re.escape(f"Recording: RecordPath {record_path} = ") + r"(\S+)")
    assert len(found) == 1 and found[0][0] >= retries[-1][0]
    assert not messages(lines, re.escape(f"Recording: RecordPath '{record_path}' not found or not ready"))
    assert thread_count(engine) > 1
    assert os.readlink(f"/proc/{engine.pid}/cwd") == str(startup.late_path)


def test_missing_record_path_is_given_up_after_two_minutes(startup):
    engine = startup.missing
    # The deadline is two minutes after the check began; the 5 s pauses may
    # carry the end up to 5 s past it.
    startup.wait_until(115)
    assert thread_count(engine) == 1, "gave up before two minutes"
    deadline = startup.started + 140
    while thread_count(engine) == 1:
        assert time.monotonic() < deadline, "still waiting for the record path after 140 s"
        assert engine.alive(), engine.logs()
        time.sleep(0.2)
    assert startup.elapsed() >= 119
    # Given up for good: a record path that turns up now is not used.
    startup.missing_path.mkdir()
    time.sleep(7)
    assert list(startup.missing_path.iterdir()) == []
    assert os.readlink(f"/proc/{engine.pid}/cwd") != str(startup.missing_path)
    assert engine.alive()


def test_status_block_every_two_minutes(startup):
    engine = startup.ready
    pattern = r"Status: Resource: nbk=(\d+) dmk=(\d+)"
    startup.wait_until(118)
    lines = wait_for_lines(engine.record_path, lambda lines: len(messages(lines, pattern)) >= 2, 20, engine)
    blocks = messages(lines, pattern)
    assert len(blocks) == 2
    assert 119 <= (blocks[1][0] - blocks[0][0]).total_seconds() <= 121
    for _, (nbk, dmk) in blocks:
        assert int(dmk) > 0  # tracked memory is in use
