"""The recorded library of a running engine: folder scans driven by the kernel's
directory watch, folders that are never scanned, record paths and the live TV
folder, and the migration of an old record path, also across file systems.

The index is observed through the daily log file in the record path, which the
engine writes in batches every 5 s; the scan lines carry their time to the
second, so time bounds are checked on the stamps, not on when a line arrived.
"""

import pathlib
import re
import shutil
import subprocess
import time

import pytest

from harness import BINARY, Engine, Lan, wait_log

FIXTURE = pathlib.Path(BINARY).parent / "tools" / "recording_fixture"


def write_recording(path, series_id, title, program_id, **extra):
    """A recording file with the engine's own header (and a little stream)."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    args = [FIXTURE, "--set", f"SeriesID={series_id}", "--set", f"Title={title}", "--set", f"ProgramID={program_id}"]
    for name, value in extra.items():
        args += ["--int", f"{name}={value}"] if isinstance(value, int) else ["--set", f"{name}={value}"]
    subprocess.run([*map(str, args), str(path)], check=True, capture_output=True)
    return path


def recorded(lines, message=None, prefix=None):
    """Lines of category Recorded whose message equals `message` or starts with `prefix`."""
    return [
        line
        for line in lines
        if line[1] == "Recorded" and (message is None or line[2] == message) and (prefix is None or line[2].startswith(prefix))
    ]


def wait_for(engine, record_path, condition, timeout=20.0):
    """Poll the log files until condition(lines) holds; returns the lines."""
    return wait_log(engine, condition, timeout, record_path=record_path)


def scan_line(folder, subdirs, recordings):
    return f"directory {folder} with {subdirs} subdirs and {recordings} recordings"


@pytest.fixture
def library_engine(lan, tmp_path, request):
    """start(prepare=None, config=None, mounts=None): an engine whose record path
    prepare(record_path) filled before the daemon started; returns (engine, record
    path text). With `mounts` the engine runs in a mount namespace (NamespaceEngine)."""
    started = []
    request.node.qv_engines = started

    def start(prepare=None, config=None, mounts=None):
        directory = tmp_path / f"engine{len(started) + 1}"
        host = lan.host("lib")
        if mounts is None:
            engine = Engine(host, directory, config or {})
        else:
            engine = NamespaceEngine(host, directory, config or {}, mounts(directory))
        started.append(engine)
        if prepare:
            prepare(engine.record_path)
        engine.start()
        return engine, f"{engine.record_path}/"

    yield start
    for engine in started:
        engine.stop()


class WaitingEngine:
    """An engine with two record paths, the second of which never appears."""

    def __init__(self, base):
        self.lan = Lan()
        self.never = base / "never"
        self.engine = Engine(self.lan.host("wait"), base / "engine", {})
        self.engine.config["RecordPath"] = f"{self.engine.record_path}/;{self.never}/"
        self.engine.write_config()
        write_recording(self.engine.record_path / "Show" / "a.mpg", "S", "Show", "P1", Category="series")
        self.started = time.monotonic()
        self.engine.start()

    def close(self):
        self.engine.stop()
        self.lan.close()


@pytest.fixture(scope="module")
def waiting(tmp_path_factory):
    setup = WaitingEngine(tmp_path_factory.mktemp("waiting"))
    yield setup
    setup.close()


def test_start_indexes_and_skips_special_folders(library_engine):
    def prepare(record):
        write_recording(record / "Show" / "a.mpg", "S1", "Show", "P1", Category="series")
        write_recording(record / "Show" / "Season 2" / "b.mpg", "S1", "Show", "P2", Category="series")
        write_recording(record / "@eaDir" / "x.mpg", "X", "X", "X1", Category="series")
        write_recording(record / ".hidden" / "y.mpg", "Y", "Y", "Y1", Category="series")
        write_recording(record / "Live TV" / "Inner" / "z.mpg", "Z", "Z", "Z1", Category="series")

    engine, path = library_engine(prepare)
    lines = wait_for(engine, path, lambda lines: recorded(lines, scan_line(f"{path}Show/Season 2/", 0, 1)))
    assert recorded(lines, scan_line(path, 1, 0))
    assert recorded(lines, scan_line(f"{path}Show/", 1, 1))
    # files created inside the special folders later are not looked at either
    write_recording(pathlib.Path(path) / "@eaDir" / "late.mpg", "X", "X", "X2", Category="series")
    write_recording(pathlib.Path(path) / ".hidden" / "late.mpg", "Y", "Y", "Y2", Category="series")
    write_recording(pathlib.Path(path) / "Live TV" / "late.mpg", "Z", "Z", "Z2", Category="series")
    # The sentinel: a file written after them into a watched folder is indexed;
    # the special folders' files would have been scanned before it.
    write_recording(pathlib.Path(path) / "Show" / "sentinel.mpg", "S1", "Show", "P3", Category="series")
    lines = wait_for(engine, path, lambda lines: recorded(lines, scan_line(f"{path}Show/", 1, 2)))
    for folder in ("@eaDir", ".hidden", "Live TV"):
        assert not [line for line in lines if folder in line[2]], folder


def test_ten_new_files_give_one_scan_about_a_second_later(library_engine):
    engine, path = library_engine(lambda record: [(record / name).mkdir() for name in ("Show", "Other")])
    show = f"{path}Show/"
    other = f"{path}Other/"
    wait_for(engine, path, lambda lines: recorded(lines, scan_line(show, 0, 0)) and recorded(lines, scan_line(other, 0, 0)))
    time.sleep(1.5)
    for i in range(10):
        write_recording(pathlib.Path(show) / f"e{i}.mpg", "S", "Show", f"P{i}", Category="series")
        time.sleep(0.05)
    last = time.time()
    wait_for(engine, path, lambda lines: recorded(lines, scan_line(show, 0, 10)))
    # No second scan of the burst follows: a change in another folder, made
    # after the burst, is scanned a second later; a further scan of the burst
    # would have been due before it.
    write_recording(pathlib.Path(other) / "sentinel.mpg", "O", "Other", "O1", Category="series")
    lines = wait_for(engine, path, lambda lines: recorded(lines, scan_line(other, 0, 1)))
    scans = recorded(lines, prefix=f"directory {show} ")
    assert [line[2] for line in scans] == [scan_line(show, 0, 0), scan_line(show, 0, 10)], scans
    stamp = scans[-1][0]
    assert stamp >= int(last) + 1, "the scan waits for a second after the last change"
    assert stamp <= last + 3, "and follows it about a second later"


def test_copied_file_appears_and_removed_file_disappears(library_engine, tmp_path):
    engine, path = library_engine(lambda record: (record / "Show").mkdir())
    show = f"{path}Show/"
    wait_for(engine, path, lambda lines: recorded(lines, scan_line(show, 0, 0)))
    source = write_recording(tmp_path / "outside.mpg", "S", "Show", "P1", Category="series")
    copied_at = time.time()
    shutil.copy(source, pathlib.Path(show) / "copied.mpg")
    lines = wait_for(engine, path, lambda lines: recorded(lines, scan_line(show, 0, 1)))
    assert recorded(lines, scan_line(show, 0, 1))[0][0] <= copied_at + 3
    removed_at = time.time()
    (pathlib.Path(show) / "copied.mpg").unlink()
    lines = wait_for(engine, path, lambda lines: len(recorded(lines, scan_line(show, 0, 0))) == 2)
    assert recorded(lines, scan_line(show, 0, 0))[-1][0] <= removed_at + 3


def test_removing_a_series_folder_drops_it(library_engine):
    def prepare(record):
        write_recording(record / "Show" / "a.mpg", "S", "Show", "P1", Category="series")
        write_recording(record / "Show" / "Extras" / "b.mpg", "S", "Show", "P2", Category="series")

    engine, path = library_engine(prepare)
    wait_for(engine, path, lambda lines: recorded(lines, scan_line(f"{path}Show/Extras/", 0, 1)))
    time.sleep(1.5)
    shutil.rmtree(pathlib.Path(path) / "Show")
    lines = wait_for(engine, path, lambda lines: len(recorded(lines, scan_line(path, 0, 0))) >= 1)
    assert recorded(lines, f"detected delete of '{path}Show/'")


def test_same_path_twice_is_watched_once_and_live_tv_is_cleared(library_engine, tmp_path):
    record = tmp_path / "engine1" / "record"

    def prepare(record):
        write_recording(record / "Live TV" / "5.1.mpg", "L", "Live", "L1", Category="live")
        write_recording(record / "Live TV" / "old.MPG", "L", "Live", "L2", Category="live")
        (record / "Live TV" / "keep.txt").write_text("kept")
        write_recording(record / "Show" / "a.mpg", "S", "Show", "P1", Category="series")

    engine, path = library_engine(prepare, {"RecordPath": f"{record}/;{record}/"})
    lines = wait_for(engine, path, lambda lines: recorded(lines, scan_line(f"{path}Show/", 0, 1)))
    assert len(recorded(lines, prefix=f"RecordPath '{path}' (")) == 2
    assert len(recorded(lines, scan_line(path, 1, 0))) == 1
    assert sorted(p.name for p in (record / "Live TV").iterdir()) == ["keep.txt"]


class NamespaceEngine(Engine):
    """An engine started by a shell script in a mount namespace of its own, which
    first mounts tmpfs file systems and fills them from staging folders."""

    def __init__(self, namespace, directory, config, mounts):
        super().__init__(namespace, directory, config)
        self.mounts = mounts  # (mount point, tmpfs size, staging folder or None)

    def start(self, args=(), ready=None):
        steps = []
        for point, size, staging in self.mounts:
            steps.append(f"mount -t tmpfs -o size={size} tmpfs '{point}'")
            if staging:
                steps.append(f"cp -a '{staging}'/. '{point}'/")
        steps.append(f"exec '{BINARY}' foreground '--conf={self.conf}'")
        script = " && ".join(steps)
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = self.namespace.popen(
                ["unshare", "--mount", "--propagation", "private", "sh", "-c", script], stdout=out, stderr=err
            )
        time.sleep(0.5)
        assert self.alive(), self.logs()
        return self

    def inside(self, path):
        """A path as the engine's mount namespace sees it."""
        return pathlib.Path(f"/proc/{self.pid}/root{path}")


def test_migration_of_the_mixed_folder_example(library_engine, tmp_path):
    old = tmp_path / "old"
    write_recording(old / "Show" / "a.mpg", "S", "Show Title", "P1", Category="series")
    (old / "Show" / "b.mpg").write_bytes(b"no metadata here")
    (old / "Show" / "notes.txt").write_text("notes")
    engine, path = library_engine(config={"RecordPathMigrate": f"{old}/"})
    moved = pathlib.Path(path) / "Show Title" / "a.mpg"
    lines = wait_for(engine, path, lambda lines: recorded(lines, scan_line(f"{path}Show Title/", 0, 1)))
    assert recorded(lines, f"moving {old}/Show/a.mpg to {moved}")
    assert moved.is_file()
    assert not old.exists(), "b.mpg and notes.txt deleted, the emptied folders removed"
    printed = subprocess.run([str(FIXTURE), "--print", str(moved)], capture_output=True, text=True, check=True)
    assert '"ProgramID":"P1"' in printed.stdout


def test_migration_across_file_systems(library_engine, tmp_path):
    """The old path is a tmpfs: each recording is copied onto the disk, then removed."""
    staging = tmp_path / "staging"
    write_recording(staging / "Show" / "a.mpg", "S", "Show", "P1", Category="series")
    big = write_recording(staging / "Film" / "film.mpg", "M", "Film", "F1", Category="movie")
    with open(big, "ab") as f:
        f.write(bytes(range(256)) * 16384)  # 4 MiB: several copy pieces
    expected = big.read_bytes()
    old = tmp_path / "old"
    old.mkdir()
    engine, path = library_engine(config={"RecordPathMigrate": f"{old}/"},
                                  mounts=lambda directory: [(old, "64m", staging)])
    wait_for(engine, path, lambda lines: recorded(lines, scan_line(f"{path}Movies/", 0, 1))
             and recorded(lines, scan_line(f"{path}Show/", 0, 1)))
    assert (pathlib.Path(path) / "Movies" / "film.mpg").read_bytes() == expected
    assert not list(pathlib.Path(path).rglob("*.part"))
    # the emptied folders are gone; the mount point itself cannot be removed
    assert list(engine.inside(old).iterdir()) == []


def engine_log_text(engine):
    """The log files as the engine's own mount namespace sees them."""
    return "\n".join(p.read_text(errors="replace") for p in engine.inside(engine.record_path).glob("*.log"))


def test_interrupted_copy_leaves_no_partial_file(library_engine, tmp_path):
    """The active record path is a tmpfs too small for the recording: the copy
    stops half-way, nothing is left under the recording's name and the original
    stays where it was."""
    old = tmp_path / "old"
    big = write_recording(old / "Show" / "a.mpg", "S", "Show", "P1", Category="series")
    with open(big, "ab") as f:
        f.write(b"\x47" * (2 * 1024 * 1024))
    size = big.stat().st_size
    engine, path = library_engine(config={"RecordPathMigrate": f"{old}/"},
                                  mounts=lambda directory: [(directory / "record", "1m", None)])
    failed = f"failed to move {old}/Show/a.mpg to {path}Show/a.mpg"
    deadline = time.monotonic() + 20
    while failed not in engine_log_text(engine):
        assert engine.alive(), engine.logs()
        assert time.monotonic() < deadline, "no failed move reported\n" + engine_log_text(engine)
        time.sleep(0.25)
    inside = engine.inside(engine.record_path)
    assert not (inside / "Show" / "a.mpg").exists()
    assert not (inside / "Show" / "a.mpg.part").exists()
    assert big.stat().st_size == size


def test_a_second_record_path_that_never_appears(waiting):
    """The engine waits for the second path until two minutes after its start,
    retrying every 5 s, while the first one is indexed meanwhile."""
    engine, never = waiting.engine, waiting.never
    path = f"{engine.record_path}/"
    # the start-up is blocked meanwhile, so the log file is first written after it
    remaining = waiting.started + 170 - time.monotonic()
    lines = wait_for(engine, path, lambda lines: recorded(lines, f"RecordPath '{never}/' not found or not ready"),
                     timeout=max(remaining, 1))
    assert time.monotonic() - waiting.started >= 115
    retries = recorded(lines, f"RecordPath '{never}/' not found or not ready, will retry...")
    assert 20 <= len(retries) <= 26, len(retries)
    gaps = [b[0] - a[0] for a, b in zip(retries, retries[1:])]
    assert all(4 <= gap <= 6 for gap in gaps), gaps
    scans = recorded(lines, scan_line(f"{path}Show/", 0, 1))
    assert scans and scans[0][0] <= retries[1][0], "the first path was indexed while waiting"
