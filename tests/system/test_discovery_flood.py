"""A hostile host floods the engine's discovery with forged replies (tools/
discover_flood.py, on a LAN link of its own): the device list stays within its
caps, the real tuner keeps its place, the refusals cost a line a minute, and a
client's requests are answered all the while."""

import re
import subprocess
import sys
import time

from harness import REPO
from road import Road, wait_for

FLOOD = REPO / "tools" / "discover_flood.py"
TUNER_ID = "1A2B3C4D"  # the simulated tuner's
DEVICES_MAX = 64
ADDRESSES_MAX = 16


def sweeps(text):
    """The device lists logged at the end of each sweep: for each, a map from
    device id to the base URLs listed for it."""
    lists, current, previous_was_device = [], None, False
    for line in text.splitlines():
        m = re.search(r"Recording: discover response from (\S+) (\S+)$", line)
        if m:
            if not previous_was_device:
                current = {}
                lists.append(current)
            current.setdefault(m.group(1), []).append(m.group(2))
        previous_was_device = bool(m)
    return lists


def start_flood(host, **options):
    args = [sys.executable, FLOOD]
    for name, value in options.items():
        args += [f"--{name.replace('_', '-')}", str(value)]
    flood = host.popen(args, stdout=subprocess.PIPE, text=True)
    assert flood.stdout.readline().strip() == "ready", "discover_flood did not start"
    return flood


def flooded_road(lan, engines, tmp_path):
    r = Road(lan, engines, tmp_path)
    forger = lan.host("forger")
    lan.link(r.engine_ns, forger)
    r.start_engine()
    r.wait_log(r"event download success")
    return r, forger


def ask_for_a_cycle(r):
    out = r.curl("/recording_events.post?sync", "-X", "POST", "-o", "/dev/null", "-w", "%{http_code}", timeout=3)
    return out.returncode == 0 and out.stdout == "200"


def test_a_flood_of_forged_replies_keeps_the_list_capped_and_the_engine_answering(lan, engines, tmp_path):
    r, forger = flooded_road(lan, engines, tmp_path)
    sweeps_before = len(sweeps(r.log_text()))
    flood = start_flood(forger, count=40000, seconds=25, burst=2500, tuner_id=TUNER_ID)
    answered = asked = 0
    cycles = 0
    try:
        # A client asks every little while (each with a 3 s limit) and a
        # download cycle, with its sweep, is asked for every second, until the
        # forger has sent all it will (at most 25 s; the loop is bounded too).
        next_cycle = 0.0
        for _ in range(400):
            if flood.poll() is not None:
                break
            if time.monotonic() >= next_cycle:
                cycles += ask_for_a_cycle(r)
                next_cycle = time.monotonic() + 1.0
            out = r.curl("/discover.json", timeout=3)
            asked += 1
            answered += out.returncode == 0 and '"StorageID"' in out.stdout
            time.sleep(0.05)
        flood.wait(timeout=30)
    finally:
        if flood.poll() is None:
            flood.kill()
            flood.wait(timeout=10)
    sent = int(flood.stdout.read().split()[-1])
    assert sent >= 20000, f"the forger sent only {sent} replies"
    assert asked >= 10 and answered == asked, f"{answered} of {asked} requests answered"
    assert cycles >= 3

    # Every sweep's list within the caps, and the real tuner in each, reached
    # at its own address. (A sweep can end before the receive thread has
    # worked through a burst and list nothing at all: such a sweep logs no
    # list, and the tuner is back at the next.)
    lists = sweeps(r.log_text())[sweeps_before:]
    assert len(lists) >= 3, "sweeps ran during the flood"
    assert max(len(devices) for devices in lists) == DEVICES_MAX, "the forged replies reached the cap"
    for devices in lists:
        assert len(devices) <= DEVICES_MAX
        assert all(len(urls) <= ADDRESSES_MAX for urls in devices.values())
        assert TUNER_ID in devices and devices[TUNER_ID][0] == f"http://{r.peer_ip}:5000", devices.get(TUNER_ID)
    # The refusals: one line for the first, then none for a minute.
    text = r.log_text()
    refusals = re.findall(r"discover reply from \S+ refused: .*", text)
    assert 1 <= len(refusals) <= 2, refusals

    # The forger is silent now: the next sweep lists the real tuner alone, and
    # the download carries its auth.
    downloads = len(r.cloud_requests("/device/record"))
    assert ask_for_a_cycle(r)
    wait_for(lambda: len(r.cloud_requests("/device/record")) > downloads, 30, "a download after the flood")
    own = r.engine_config["StorageID"]  # the engine answers its own requests too
    wait_for(lambda: (last := sweeps(r.log_text())) and set(last[-1]) == {TUNER_ID, own}, 30,
             "a sweep with the real tuner alone")
    assert "sim-auth-1A2B3C4D" in r.cloud_requests("/device/record")[-1]["query"]
