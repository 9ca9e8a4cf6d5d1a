"""System-test harness.

Every daemon a test starts runs inside network namespaces made for that test:
an engine's namespace has only its loopback until the test links it to further
"LAN hosts" (more namespaces, joined by veth links or a bridge, addresses in
10.77.x.y). Nothing here creates an interface in the host's own namespace or a
route out of the test namespaces, so no packet leaves them. Processes are ended
by the PIDs the harness started; namespaces are deleted at teardown.

The system tests need root.
"""

import os
import pathlib
import shutil
import tempfile

import pytest

import harness
from harness import BINARY, Engine, Lan, PidSandbox


def pytest_sessionstart(session):
    if os.geteuid() != 0:
        pytest.exit("the system tests need root: every daemon runs in network namespaces of its own", returncode=1)
    if not BINARY.is_file():
        pytest.exit(f"{BINARY} is missing: run `make build` first", returncode=1)
    harness.remove_stale_namespaces()


@pytest.fixture
def lan():
    """Factory of LAN hosts for one test; all are deleted at teardown."""
    hosts = Lan()
    yield hosts
    hosts.close()


@pytest.fixture
def engines(lan, tmp_path, request):
    """Start engines: engines(config={...}, namespace=None, args=(), ready=None, cwd=None).

    Each gets its own loopback-only namespace unless one is given, its own
    directory under tmp_path, and is ended by PID at teardown. Unless `ready`
    says otherwise, an engine is ready once it answers GET /discover.json."""
    started = []
    request.node.qv_engines = started

    def start(config=None, namespace=None, args=(), ready=None, name="engine", cwd=None):
        directory = tmp_path / (name if not started else f"{name}{len(started) + 1}")
        engine = Engine(namespace or lan.host(name), directory, config or {})
        engine.cwd = cwd
        started.append(engine)
        return engine.start(args, ready or harness.ready_http)

    yield start
    for engine in started:
        engine.stop()


@pytest.fixture
def engine(engines):
    """One engine with the default configuration."""
    return engines()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        for engine in getattr(item, "qv_engines", []):
            report.sections.append((f"engine in {engine.directory} (pid {engine.pid})", engine.logs()))


@pytest.fixture
def sandbox(lan):
    """A pid namespace (in a loopback-only network namespace) for process control."""
    box = PidSandbox(lan.host("ctl"))
    yield box
    box.close()


@pytest.fixture
def world_readable_dir():
    """A fresh directory any user may enter, for binaries run as another user."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="qvt-"))
    path.chmod(0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)
