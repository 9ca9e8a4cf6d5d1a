"""The command table: usage, version, and start/stop/status of the daemon.

Every command runs inside a pid namespace of its own (see PidSandbox), so the
process table the commands search holds nothing but what the test started."""

import pathlib
import shutil
import sys
import time

import pytest

from harness import BINARY

NAME = "Quillvane RECORD"
USAGE = (
    "Usage: quillvane_record <command> [<options>]\n"
    "Commands:\n"
    "  start       Start the quillvane_record daemon\n"
    "  stop        Stop the quillvane_record daemon\n"
    "  status      Running status of the quillvane_record daemon\n"
    "  foreground  Run quillvane_record as a foreground process\n"
    "  version     Display version information\n"
    "Options:\n"
    "  --conf=<filename>  Load config from specified file\n"
)


@pytest.fixture
def conf(tmp_path):
    record = tmp_path / "record"
    record.mkdir()
    path = tmp_path / "quillvane.conf"
    path.write_text(f"RecordPath={record}/\nPort=5004\n")
    return path


def command(sandbox, *args, binary=BINARY, timeout=30):
    return sandbox.run([binary, *args], timeout=timeout)


def copy_binary(directory, name):
    path = pathlib.Path(directory) / name
    shutil.copy2(BINARY, path)
    return path


@pytest.mark.parametrize("args", [[], ["restart"], ["Start"], ["STATUS"], [""], ["--conf=/x.conf"], ["versions"]])
def test_usage_for_missing_or_unknown_command(sandbox, args):
    result = command(sandbox, *args)
    assert result.stdout == USAGE
    assert result.returncode == 1
    assert result.stderr == ""


def test_version(sandbox):
    result = command(sandbox, "version", "ignored=1")
    lines = result.stdout.splitlines()
    assert lines[0] == f"{NAME} version 20250815"
    assert len(lines) == 2 and lines[1].startswith("Copyright")
    assert result.stdout.endswith("\n")
    assert result.returncode == 0


def test_status_and_stop_when_nothing_runs(sandbox):
    # the command itself carries the name: it must not count itself
    for word in ["status", "stop"]:
        result = command(sandbox, word)
        assert (result.stdout, result.returncode) == (f"{NAME} not running\n", 0), word


def test_start_twice_status_stop(sandbox, conf):
    steps = [
        (["start", f"--conf={conf}"], f"{NAME} started\n"),
        (["start", f"--conf={conf}"], f"{NAME} already running\n"),
        (["status"], f"{NAME} running\n"),
        (["stop"], f"{NAME} stopped\n"),
        (["status"], f"{NAME} not running\n"),
        (["stop"], f"{NAME} not running\n"),
    ]
    for args, expected in steps:
        result = command(sandbox, *args)
        assert (result.stdout, result.returncode) == (expected, 0), args
        assert result.stderr == "", args


# Lists, inside the sandbox, each process started as "... start ...": its pid,
# its session and where its standard streams point.
FIND_DAEMON = """
import os
for entry in os.listdir("/proc"):
    if not entry.isdigit():
        continue
    try:
        argv = open(f"/proc/{entry}/cmdline", "rb").read().split(b"\\0")
        if len(argv) < 2 or not argv[0].endswith(b"quillvane_record") or argv[1] != b"start":
            continue
        session = os.getsid(int(entry))
        streams = [os.readlink(f"/proc/{entry}/fd/{fd}") for fd in (0, 1, 2)]
    except OSError:
        continue
    print(entry, session, *streams)
"""


def test_started_daemon_is_detached(sandbox, conf):
    assert command(sandbox, "start", f"--conf={conf}").stdout == f"{NAME} started\n"
    found = sandbox.run([sys.executable, "-c", FIND_DAEMON]).stdout.splitlines()
    assert len(found) == 1, found
    pid, session, *streams = found[0].split()
    assert session == pid  # leader of a session of its own
    assert streams == ["/dev/null"] * 3
    assert command(sandbox, "stop").stdout == f"{NAME} stopped\n"


@pytest.mark.parametrize(
    "daemon_name, control_name, sees",
    [
        ("quillvane_record", "quillvane_other", False),
        ("quillvane_record", "quillvane_recor", False),
        ("quillvane_record_long1", "quillvane_record_long2", True),  # equal in 19 characters
        ("quillvane_record_xy1", "quillvane_record_xz1", False),  # differ at character 19
    ],
)
def test_other_names_do_not_see_the_daemon(sandbox, conf, tmp_path, daemon_name, control_name, sees):
    daemon = copy_binary(tmp_path, daemon_name)
    control = copy_binary(tmp_path, control_name)
    assert command(sandbox, "start", f"--conf={conf}", binary=daemon).stdout == f"{NAME} started\n"
    status = command(sandbox, "status", binary=control)
    assert status.stdout == (f"{NAME} running\n" if sees else f"{NAME} not running\n")
    # the daemon is still there for its own name
    assert command(sandbox, "status", binary=daemon).stdout == f"{NAME} running\n"
    assert command(sandbox, "stop", binary=daemon).stdout == f"{NAME} stopped\n"


# A process under the daemon's name that survives SIGTERM and counts each one.
TERM_COUNTER = """
import os, signal, sys, time
count_path, ready_path = sys.argv[1], sys.argv[2]
fd = os.open(count_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
signal.signal(signal.SIGTERM, lambda *_: os.write(fd, b"."))
open(ready_path, "w").close()
while True:
    time.sleep(1)
"""


def test_stop_gives_up_on_a_process_ignoring_sigterm(sandbox, tmp_path):
    script = tmp_path / "term_counter.py"
    script.write_text(TERM_COUNTER)
    count, ready = tmp_path / "terms", tmp_path / "ready"
    sandbox.popen(["bash", "-c", f'exec -a quillvane_record "{sys.executable}" "{script}" "{count}" "{ready}"'])
    deadline = time.monotonic() + 10
    while not ready.exists() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert ready.exists()

    start = time.monotonic()
    result = command(sandbox, "stop")
    elapsed = time.monotonic() - start
    assert (result.stdout, result.returncode) == (f"{NAME} stop failed\n", 1)
    # it kept trying for the 5 s deadline, every 50 ms
    assert 4.5 <= elapsed < 30
    terms = count.read_bytes().count(b".")
    assert 20 <= terms <= 110, terms
    assert command(sandbox, "status").stdout == f"{NAME} running\n"


def test_stop_without_permission(sandbox, world_readable_dir):
    binary = copy_binary(world_readable_dir, "quillvane_record")
    # a root process of the daemon's name; the control tool runs as nobody
    sandbox.popen(["bash", "-c", "exec -a quillvane_record sleep 60"])
    as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", binary]
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        status = sandbox.run([*as_nobody, "status"])
        if status.stdout == f"{NAME} running\n":
            break
        time.sleep(0.02)
    assert status.stdout == f"{NAME} running\n"
    result = sandbox.run([*as_nobody, "stop"])
    assert (result.stdout, result.returncode) == (f"{NAME} stop failed - access denied\n", 1)
