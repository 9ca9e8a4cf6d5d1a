"""The daemon in the foreground, and the isolation the harness promises: an
engine's namespace has only its loopback, LAN hosts reach each other only over
the links a test makes."""

import os
import sys

import pytest

# One UDP datagram from a sender namespace to a receiver namespace.
RECEIVE = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind(("", 47001))
s.settimeout(5)
print("ready", flush=True)
try:
    data, peer = s.recvfrom(100)
    print(data.decode(), peer[0], flush=True)
except socket.timeout:
    print("nothing", flush=True)
"""
SEND = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.sendto(sys.argv[2].encode(), (sys.argv[1], 47001))
"""


def exchange(receiver, sender, target, message):
    """Send one datagram from `sender` to `target`; what `receiver` got."""
    import subprocess

    listener = receiver.popen([sys.executable, "-c", RECEIVE], stdout=subprocess.PIPE, text=True)
    assert listener.stdout.readline().strip() == "ready"
    sender.run([sys.executable, "-c", SEND, target, message], check=True)
    line = listener.stdout.readline().strip()
    listener.wait(timeout=10)
    return line


def routes(namespace):
    return namespace.run(["ip", "-4", "route", "show"]).stdout


def test_foreground_daemon_runs_quietly_in_its_namespace(engine):
    assert engine.alive()
    # the daemon's network namespace is the test's, not the host's
    assert os.readlink(f"/proc/{engine.pid}/ns/net") != os.readlink("/proc/self/ns/net")
    links = engine.run(["ip", "-o", "link", "show"]).stdout.splitlines()
    assert len(links) == 1 and ": lo:" in links[0], links
    assert routes(engine.namespace).strip() == ""
    # main thread and the two workers at least; nothing printed to the console
    threads = len(os.listdir(f"/proc/{engine.pid}/task"))
    assert threads >= 3
    assert engine.stdout_path.read_bytes() == b""
    assert engine.stderr_path.read_bytes() == b""
    engine.stop()
    assert not engine.alive()


def test_linked_hosts_talk_only_over_their_link(lan):
    a, b, c = lan.host("a"), lan.host("b"), lan.host("c")
    address_a, address_b = lan.link(a, b)
    assert address_a.startswith("10.77.") and address_b.startswith("10.77.")
    assert exchange(b, a, address_b, "hello") == f"hello {address_a}"
    # c is on no link: it cannot reach b, and nobody has a default route
    assert c.run([sys.executable, "-c", SEND, address_b, "x"]).returncode != 0
    for host in (a, b, c):
        assert "default" not in routes(host)


def test_switch_joins_hosts_into_one_broadcast_domain(lan):
    hosts = [lan.host(f"h{i}") for i in range(3)]
    addresses = lan.switch(hosts)
    assert len(set(addresses)) == 3
    prefix = addresses[0].rsplit(".", 1)[0]
    assert exchange(hosts[2], hosts[0], f"{prefix}.255", "everyone") == f"everyone {addresses[0]}"
    assert exchange(hosts[1], hosts[2], addresses[1], "direct") == f"direct {addresses[2]}"


def test_engine_joins_a_lan_host(lan, engines):
    tuner = lan.host("tuner")
    namespace = lan.host("engine")
    engine_address, tuner_address = lan.link(namespace, tuner)
    engine = engines(namespace=namespace)
    assert engine.alive()
    assert exchange(tuner, namespace, tuner_address, "from-engine-host") == f"from-engine-host {engine_address}"


def test_namespaces_are_removed_at_teardown(lan):
    host = lan.host("gone")
    name = host.name
    assert name in lan_names()
    lan.close()
    assert name not in lan_names()


def lan_names():
    import subprocess

    listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, check=True).stdout
    return {line.split()[0] for line in listing.splitlines() if line.split()}


@pytest.mark.parametrize("config, expected", [({}, "Port=5004\n"), ({"Port": 6000}, "Port=6000\n")])
def test_engine_configuration_file(engines, config, expected):
    engine = engines(config=config)
    text = engine.conf.read_text()
    assert expected in text
    assert f"RecordPath={engine.record_path}/\n" in text
