"""Helpers of the system tests: test namespaces and LAN hosts, engines, the
process-control sandbox. Fixtures built from them are in conftest.py."""

import calendar
import itertools
import os
import pathlib
import re
import signal
import subprocess
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
BINARY = pathlib.Path(os.environ.get("QV_BINARY", REPO / "build" / "quillvane_record"))

# Namespace names carry the pytest PID, so leftovers of a run that died can be
# told apart from those of a run still going.
NAMESPACE_PREFIX = "qvt"
_namespace_ids = itertools.count(1)


def _namespace_name(tag):
    return f"{NAMESPACE_PREFIX}{os.getpid()}-{next(_namespace_ids)}-{tag}"


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_stale_namespaces():
    listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, check=True).stdout
    for line in listing.splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith(NAMESPACE_PREFIX):
            continue
        owner = name[len(NAMESPACE_PREFIX):].split("-", 1)[0]
        if not owner.isdigit() or _pid_alive(int(owner)):
            continue
        # processes a crashed run left in its own namespaces
        pids = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
        subprocess.run(["ip", "netns", "del", name], capture_output=True)


# ---- Namespaces and LAN hosts ------------------------------------------------


class CommandHost:
    """Runs commands through `command` (the namespaces they enter); what it
    starts goes into `processes`, which are killed at teardown."""

    def run(self, args, timeout=30, **kwargs):
        """Run a command to completion; text output captured."""
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("text", True)
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.run(self.command(args), timeout=timeout, **kwargs)

    def popen(self, args, **kwargs):
        """Start a command. `ip netns exec` and nsenter replace themselves by
        the command, so the returned process's PID is the command's own."""
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        process = subprocess.Popen(self.command(args), **kwargs)
        self.processes.append(process)
        return process


class Namespace(CommandHost):
    """A network namespace of the test: loopback up, nothing else until linked."""

    def __init__(self, tag):
        self.name = _namespace_name(tag)
        self.processes = []
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self.ip("link", "set", "lo", "up")

    def ip(self, *args):
        """Run `ip` against this namespace; a failure fails the test."""
        return subprocess.run(["ip", "-n", self.name, *map(str, args)], check=True, capture_output=True, text=True)

    def command(self, args):
        return ["ip", "netns", "exec", self.name, *map(str, args)]

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


class Lan:
    """Hosts of a private test LAN: namespaces joined by veth links or a bridge.

    Subnet k of a LAN is 10.77.k.0/24 (k from 1; 10.77.0.0/24 belongs to the
    demo). Links are created from inside the namespaces, so the host's own
    namespace never sees them."""

    def __init__(self):
        self.hosts = []
        self._subnets = itertools.count(1)

    def host(self, tag="host"):
        namespace = Namespace(tag)
        self.hosts.append(namespace)
        return namespace

    def _subnet(self):
        k = next(self._subnets)
        if k > 254:
            raise RuntimeError("a test LAN has at most 254 subnets")
        return k

    def link(self, a, b):
        """Join two hosts by a veth pair; returns their addresses (a's, b's)."""
        k = self._subnet()
        end_a, end_b = f"qv{k}a", f"qv{k}b"
        a.ip("link", "add", end_a, "type", "veth", "peer", "name", end_b, "netns", b.name)
        address_a, address_b = f"10.77.{k}.1", f"10.77.{k}.2"
        a.ip("addr", "add", f"{address_a}/24", "dev", end_a)
        b.ip("addr", "add", f"{address_b}/24", "dev", end_b)
        a.ip("link", "set", end_a, "up")
        b.ip("link", "set", end_b, "up")
        return address_a, address_b

    def switch(self, hosts):
        """Put several hosts on one broadcast domain (a bridge in a namespace of
        its own); returns their addresses in the order given."""
        k = self._subnet()
        switch = self.host("switch")
        switch.ip("link", "add", "br0", "type", "bridge")
        switch.ip("link", "set", "br0", "up")
        addresses = []
        for i, host in enumerate(hosts):
            port, end = f"p{i}", f"lan{k}"
            switch.ip("link", "add", port, "type", "veth", "peer", "name", end, "netns", host.name)
            switch.ip("link", "set", port, "master", "br0")
            switch.ip("link", "set", port, "up")
            address = f"10.77.{k}.{i + 1}"
            host.ip("addr", "add", f"{address}/24", "dev", end)
            host.ip("link", "set", end, "up")
            addresses.append(address)
        return addresses

    def close(self):
        for host in reversed(self.hosts):
            host.close()
        self.hosts.clear()


# ---- Missing peers --------------------------------------------------------------


def peer_missing(reason):
    """Something a test needs from the machine is not there: skipped at a desk,
    a failure under CI (CI=true), so a CI run that tested nothing never passes."""
    if os.environ.get("CI") == "true":
        pytest.fail(f"missing under CI: {reason}")
    pytest.skip(reason)


# ---- The engine's log -----------------------------------------------------------

LOG_LINE = re.compile(r"^(\d{8}-\d\d:\d\d:\d\d) (\w+): (.*)$")


def log_file_lines(record_path):
    """Every complete line of every daily log file in `record_path`, the oldest
    day first, so a run that crosses midnight UTC reads both days. A line still
    being written (no newline yet) is left for the next read."""
    lines = []
    for path in sorted(pathlib.Path(record_path).glob("*.log")):
        text = path.read_text(errors="replace")
        lines += text[: text.rfind("\n") + 1].splitlines()
    return lines


def log_lines(record_path):
    """(seconds since 1970, category, message) of every log line of the daily files."""
    found = []
    for line in log_file_lines(record_path):
        match = LOG_LINE.match(line)
        if match:
            stamp = calendar.timegm(time.strptime(match.group(1), "%Y%m%d-%H:%M:%S"))
            found.append((stamp, match.group(2), match.group(3)))
    return found


def log_messages(record_path):
    """Every logged message as "Category: text", in order."""
    return [f"{category}: {message}" for _, category, message in log_lines(record_path)]


def wait_log(engine, condition, timeout=20.0, record_path=None, read=log_lines):
    """Poll the engine's log files until condition(read(record path)) holds;
    returns what was read. Fails when the engine ends or the time is up."""
    record_path = record_path or engine.record_path
    deadline = time.monotonic() + timeout
    while True:
        lines = read(record_path)
        if condition(lines):
            return lines
        assert engine.alive(), engine.logs()
        if time.monotonic() >= deadline:
            pytest.fail(f"log condition not met within {timeout} s\n{engine.logs()}")
        time.sleep(0.1)


# ---- Engines -----------------------------------------------------------------


def ready_alive(engine, settle=0.3):
    """The engine counts as ready when it is still running after a short settle."""
    time.sleep(settle)
    if not engine.alive():
        pytest.fail(f"engine ended at start-up with status {engine.process.returncode}\n{engine.logs()}")


def ready_http(engine, path="/discover.json", timeout=10.0):
    """The engine counts as ready once its web server answers `path`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not engine.alive():
            pytest.fail(f"engine ended at start-up with status {engine.process.returncode}\n{engine.logs()}")
        probe = engine.run(["curl", "-sf", "-o", "/dev/null", "--max-time", "1", engine.url(path)])
        if probe.returncode == 0:
            return
        time.sleep(0.1)
    pytest.fail(f"engine did not answer {path} within {timeout} s\n{engine.logs()}")


# How engines are judged ready unless a test passes its own probe.
DEFAULT_READY = ready_alive


class Engine:
    """One quillvane_record daemon in the foreground inside `namespace`.

    Its configuration file, record path and console output live in `directory`
    (inside pytest's tmp dir, kept after the run for the failure report)."""

    def __init__(self, namespace, directory, config):
        self.namespace = namespace
        self.directory = directory
        self.record_path = directory / "record"
        self.record_path.mkdir(parents=True)
        self.conf = directory / "quillvane.conf"
        self.stdout_path = directory / "stdout.txt"
        self.stderr_path = directory / "stderr.txt"
        self.config = {"RecordPath": f"{self.record_path}/", "Port": 5004}
        self.config.update(config)
        self.write_config()
        self.process = None
        self.cwd = None  # the daemon's working directory; None: the test's own

    @property
    def pid(self):
        return self.process.pid if self.process else None

    @property
    def port(self):
        return int(self.config["Port"])

    def write_config(self):
        lines = [f"{name}={value}\n" for name, value in self.config.items() if value is not None]
        self.conf.write_text("".join(lines))

    def start(self, args=(), ready=None):
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = self.namespace.popen(
                [BINARY, "foreground", f"--conf={self.conf}", *args], stdout=out, stderr=err, cwd=self.cwd
            )
        (ready or DEFAULT_READY)(self)
        return self

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def run(self, args, **kwargs):
        """Run a command (a client) in the engine's namespace."""
        return self.namespace.run(args, **kwargs)

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        """End the daemon by its PID: SIGTERM, then SIGKILL after 5 s."""
        if not self.alive():
            return
        os.kill(self.process.pid, signal.SIGTERM)
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)

    def logs(self, tail=200):
        """Console output and the last lines of the daily log files."""
        parts = []
        for path in [self.stdout_path, self.stderr_path, *sorted(self.record_path.glob("*.log"))]:
            if path.exists():
                lines = path.read_text(errors="replace").splitlines()[-tail:]
                parts.append(f"--- {path}\n" + "\n".join(lines))
        return "\n".join(parts)


# ---- Process-control sandbox ---------------------------------------------------


class PidSandbox(CommandHost):
    """A pid namespace with its own /proc inside a test network namespace.

    Commands run here see only each other in the process table, so start, stop
    and status can never find or signal anything outside. Its pid 1 is a plain
    sleep that never collects orphans, like a busy init: a stopped daemon stays
    a zombie. Killing the holder (by PID) ends every process inside."""

    def __init__(self, namespace):
        self.namespace = namespace
        self.holder = namespace.popen(
            ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "--", "sleep", "infinity"]
        )
        self.init_pid = self._wait_for_init()

    def _wait_for_init(self):
        children = pathlib.Path(f"/proc/{self.holder.pid}/task/{self.holder.pid}/children")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            text = children.read_text().split() if children.exists() else []
            if text:
                pid = int(text[0])
                # wait until the child runs sleep, i.e. the namespace is set up
                try:
                    if pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().startswith(b"sleep"):
                        return pid
                except FileNotFoundError:
                    pass
            time.sleep(0.01)
        raise RuntimeError("pid sandbox did not start")

    @property
    def processes(self):
        return self.namespace.processes

    def command(self, args):
        return ["nsenter", f"--target={self.init_pid}", "--pid", "--mount", "--net", "--", *map(str, args)]

    def close(self):
        if self.holder.poll() is None:
            self.holder.kill()
        self.holder.wait(timeout=10)
