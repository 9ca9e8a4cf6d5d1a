"""The engine's discovery sweeps on a test LAN: each event download cycle
finds the simulated tuner, refreshes its lineup, and a tuner that stops
answering is gone after the next sweep."""

import re

import pytest

from road import Road, wait_for

STORAGE_ID = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"


@pytest.fixture
def road(lan, engines, tmp_path):
    return Road(lan, engines, tmp_path)


def count(r, line):
    return len(re.findall(r"Recording: " + re.escape(line) + r"$", r.log_text(), re.M))


def downloads(r):
    return len(r.cloud_requests("/device/record"))


def sweep_block(r, own_line, n):
    """The device lines of the n-th sweep that listed `own_line`: that line and
    the "discover response" lines around it. None until a line that is not one
    of them follows, so the block is known to be whole."""
    lines = [line.split(": ", 1)[1] if ": " in line else line for line in r.log_text().splitlines()]
    seen = 0
    for i, line in enumerate(lines):
        if line != own_line:
            continue
        seen += 1
        if seen < n:
            continue
        start = i
        while start > 0 and lines[start - 1].startswith("discover response from "):
            start -= 1
        end = i
        while end < len(lines) and lines[end].startswith("discover response from "):
            end += 1
        return lines[start:end] if end < len(lines) else None
    return None


def test_sweep_finds_the_tuner_and_drops_it_once_it_is_silent(road):
    r = road
    r.start_engine()
    tuner_line = f"discover response from 1A2B3C4D http://{r.peer_ip}:5000"
    # the engine answers its own loopback request as a storage device
    own_line = f"discover response from {STORAGE_ID} http://127.0.0.1:{r.engine.port}"
    wait_for(lambda: count(r, tuner_line) == 1 and count(r, own_line) == 1, 60, "the first sweep's devices")
    r.wait_log(r"1A2B3C4D lineup request success \(found 3 channels\)")
    assert any(line.split()[1:3] == ["GET", "/lineup.json"] for line in r.tuner_requests())
    wait_for(lambda: downloads(r) >= 1, 60, "the first event download")
    assert "sim-auth-1A2B3C4D" in r.cloud_requests("/device/record")[0]["query"]

    # the tuner goes; a sync starts the next cycle and its sweep
    r.tuner.kill()
    r.tuner.wait(timeout=10)
    sync = r.curl("/recording_events.post?sync", "-X", "POST", "-d", "", "-o", "/dev/null", "-w", "%{http_code}")
    assert sync.stdout == "200"
    block = wait_for(lambda: sweep_block(r, own_line, 2), 60, "the second sweep's devices")
    assert own_line in block and tuner_line not in block, block
    assert count(r, tuner_line) == 1, "the silent tuner is no longer listed"


def test_engine_is_found_by_its_storage_id_on_every_address(road):
    r = road
    r.start_engine()
    wait_for(lambda: count(r, f"discover response from {STORAGE_ID} http://{r.engine_ip}:{r.engine.port}") >= 1,
             60, "the engine's own LAN address in the device list")
