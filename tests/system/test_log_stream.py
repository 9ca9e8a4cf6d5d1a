"""The log stream end to end: the daemon, in its own namespace, streams its log
over TLS to a diagnostics service in a second namespace (a Python ssl server
from tools/tls_test_peer.py) whose certificate chains to a test root that only
TrustFile supplies. The service restarts; the stream comes back within its
one-minute retry and goes on from the first line it had not sent."""

import pathlib
import queue
import re
import shutil
import subprocess
import sys
import threading
import time

import pytest

from harness import REPO

PEER = REPO / "tools" / "tls_test_peer.py"
PKI = REPO / "tools" / "test_pki.py"
HOST = "server.example.test"
# the date and the identity's system string
START_LINE = re.compile(r"^\d{8}-\d\d:\d\d:\d\d Quillvane RECORD 20250815 \S")


class Service:
    """The diagnostics service on port 8003; its report lines go to a queue."""

    def __init__(self, namespace, address, bundle, key):
        self.lines = queue.Queue()
        self.received = []  # every log line the service got, in order
        self.process = namespace.popen(
            [sys.executable, PEER, "--cert", bundle, "--key", key, "--host", address, "--port", 8003,
             "--mode", "lines"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        assert self.next("port ", 10).startswith("port 8003")

    def _read(self):
        for line in self.process.stdout:
            line = line.rstrip("\n")
            if line.startswith("line "):
                self.received.append(line[len("line "):])
            self.lines.put(line)

    def next(self, prefix, timeout):
        """The next report line starting with `prefix` (earlier others are dropped)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                pytest.fail(f"the service reported no '{prefix}' line within {timeout} s")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line.startswith(prefix):
                return line

    def log_line(self, timeout=20):
        return self.next("line ", timeout)[len("line "):]

    def stop(self):
        self.process.kill()
        self.process.wait(timeout=10)
        self.reader.join(timeout=10)


@pytest.fixture
def pki(tmp_path):
    directory = tmp_path / "pki"
    subprocess.run([sys.executable, PKI, directory], check=True, capture_output=True)
    bundle = directory / "chain.pem"
    bundle.write_text((directory / "server.pem").read_text() + (directory / "inter.pem").read_text())
    return directory


@pytest.fixture
def diagnostics_lan(lan):
    """The engine's namespace and the service's, linked; the engine resolves
    the service's name through /etc/netns/<namespace>/hosts."""
    engine_host = lan.host("engine")
    service_host = lan.host("diag")
    _, service_address = lan.link(engine_host, service_host)
    hosts = pathlib.Path("/etc/netns") / engine_host.name
    hosts.mkdir(parents=True)
    (hosts / "hosts").write_text(f"127.0.0.1 localhost\n{service_address} {HOST}\n")
    yield engine_host, service_host, service_address
    shutil.rmtree(hosts, ignore_errors=True)


def play_marker(engine, file_id):
    """A request the engine logs: "play error - unknown file id <id>"."""
    engine.run(["curl", "-s", "-o", "/dev/null", "--max-time", "5", engine.url(f"/recorded/play?id={file_id}")])
    return f"play error - unknown file id {file_id}"


def wait_stream_down(engine, timeout=10):
    """Wait until the engine has no connection to port 8003 any more."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        listing = engine.run(["ss", "-Htn", "state", "established", "( dport = :8003 )"]).stdout
        if not listing.strip():
            return
        time.sleep(0.05)
    pytest.fail("the engine kept its connection to the stopped service")


def log_file_lines(engine):
    return [line for path in sorted(engine.record_path.glob("*.log")) for line in path.read_text().splitlines()]


def test_log_stream_reaches_the_service_over_tls_and_resumes_after_a_restart(engines, pki, diagnostics_lan):
    engine_host, service_host, service_address = diagnostics_lan
    service = Service(service_host, service_address, pki / "chain.pem", pki / "server.key")
    engine = engines(config={"DiagnosticsHost": HOST, "TrustFile": pki / "root.der"}, namespace=engine_host)

    service.next("handshake ok", 30)
    assert START_LINE.match(service.log_line()), "the stream opens with the date and the system string"
    # the log from the daemon's start on, TrustFile's line among it
    seen = []
    while not any("TrustFile" in line for line in seen):
        seen.append(service.log_line())
    assert any(re.search(r"System: TrustFile \S+root\.der: 1 certificates$", line) for line in seen), seen

    first = play_marker(engine, "00000000000000a1")
    while first not in service.log_line():
        pass

    # the service goes away; a line logged meanwhile waits in the daemon's ring
    service.stop()
    wait_stream_down(engine)
    second = play_marker(engine, "00000000000000a2")

    again = Service(service_host, service_address, pki / "chain.pem", pki / "server.key")
    # the stream retries once a minute
    again.next("handshake ok", 90)
    assert START_LINE.match(again.log_line())
    resumed = [again.log_line()]
    while second not in resumed[-1]:
        resumed.append(again.log_line())
    assert not any(first in line for line in resumed), "nothing is sent twice"

    # the first line after the start line is the one right after the last
    # line the first service received
    last_sent = service.received[-1]
    lines = log_file_lines(engine)
    positions = [i for i, line in enumerate(lines) if line == last_sent]
    assert positions, f"{last_sent!r} is not in the log file"
    assert lines[positions[-1] + 1] == resumed[0]
    again.stop()


def test_an_ipv6_address_that_cannot_be_reached_falls_back_to_ipv4_at_once(engines, pki, diagnostics_lan):
    """With a global IPv6 address the engine asks for the service's IPv6
    address first; it has no route to the one it gets, so the next attempt,
    at once, asks for IPv4 and connects (not a minute later, and not after
    asking for IPv6 again and again)."""
    engine_host, service_host, service_address = diagnostics_lan
    device = re.search(r"\d+: (qv\d+a)@", engine_host.run(["ip", "-o", "link", "show"]).stdout).group(1)
    engine_host.ip("-6", "addr", "add", "2001:db8:77::1/64", "dev", device, "nodad")
    hosts = pathlib.Path("/etc/netns") / engine_host.name / "hosts"
    hosts.write_text(f"127.0.0.1 localhost\n2001:db8:99::1 {HOST}\n{service_address} {HOST}\n")
    service = Service(service_host, service_address, pki / "chain.pem", pki / "server.key")
    engines(config={"DiagnosticsHost": HOST, "TrustFile": pki / "root.der"}, namespace=engine_host)
    # the retry timer would take 60 s: a connection within 20 s is the fallback's
    service.next("handshake ok", 20)
    assert START_LINE.match(service.log_line())
    service.stop()
