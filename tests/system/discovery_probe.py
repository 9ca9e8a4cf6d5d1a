"""Discover requests from a LAN host of a test, through the probe of
tools/sim_tuner.py."""

import json
import sys

from harness import REPO

SIM_TUNER = REPO / "tools" / "sim_tuner.py"


def probe(host, to, asks, interface=None, wait=1.5):
    """Send the requests (sim_tuner.py probe --ask forms) from `host` in order;
    the replies that arrive within `wait` seconds, in order, as dicts with
    "from", "type" and "items"."""
    args = [sys.executable, SIM_TUNER, "probe", "--to", to, "--wait", wait]
    for ask in asks:
        args += ["--ask", ask]
    if interface:
        args += ["--interface", interface]
    result = host.run(args, timeout=30)
    assert result.returncode == 0, result.stderr
    return [json.loads(line) for line in result.stdout.splitlines() if line.strip()]
