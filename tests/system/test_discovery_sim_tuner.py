"""The simulated tuner of tools/sim_tuner.py, which the recording tests rely
on: it answers discovery as one or two tuners on its LAN host, serves its
lineup with an ETag, and streams transport stream bytes over HTTP."""

import json
import re
import subprocess
import sys

import pytest

from discovery_probe import SIM_TUNER, probe


@pytest.fixture
def tuner_lan(lan):
    tuner_host, client = lan.host("tuner"), lan.host("client")
    tuner_address, client_address = lan.link(tuner_host, client)
    end = re.search(r"\d+: (qv\d+a)@", tuner_host.run(["ip", "-o", "link", "show"]).stdout).group(1)
    second = tuner_address.rsplit(".", 1)[0] + ".3"
    tuner_host.ip("addr", "add", f"{second}/24", "dev", end)
    process = tuner_host.popen(
        [sys.executable, SIM_TUNER, "serve", "--address", tuner_address, "--port", "80",
         "--second-address", second, "--device-id", "10A0B0C0", "--lifetime", "120"],
        stdout=subprocess.PIPE, text=True,
    )
    line = process.stdout.readline()
    assert line.startswith("ready 80"), line
    return client, tuner_address, second


def test_two_tuners_answer_a_broadcast_request(tuner_lan):
    client, first, second = tuner_lan
    interface = re.search(r"\d+: (qv\d+b)@", client.run(["ip", "-o", "link", "show"]).stdout).group(1)
    # a request for storage only goes first: the two tuner replies to the
    # second request prove that it was read and left unanswered
    replies = probe(client, "255.255.255.255", ["types=5", "types=1,5"], interface=interface)
    items = sorted((r["items"] for r in replies), key=lambda i: i["2"])
    assert items == [
        {"1": 1, "2": 0x10A0B0C0, "42": f"http://{first}:80", "39": f"http://{first}:80/lineup.json",
         "43": "sim-auth-10A0B0C0"},
        {"1": 1, "2": 0x10A0B0C1, "42": f"http://{second}:80", "39": f"http://{second}:80/lineup.json",
         "43": "sim-auth-10A0B0C1"},
    ]


def test_lineup_with_etag_and_a_stream(tuner_lan):
    client, first, _ = tuner_lan
    head = client.run(["curl", "-s", "-D", "-", "-o", "/dev/null", f"http://{first}/lineup.json"]).stdout
    etag = re.search(r"^ETag: (\S+)\r?$", head, re.M | re.I).group(1)
    body = json.loads(client.run(["curl", "-s", f"http://{first}/lineup.json"]).stdout)
    assert [c["GuideNumber"] for c in body] == ["2.1", "5.1", "7.1"]
    assert body[0]["URL"] == f"http://{first}:80/auto/v2.1"
    again = client.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", f'If-None-Match: "{etag}"',
                        f"http://{first}/lineup.json"]).stdout
    assert again == "304"
    stream = client.run(["curl", "-s", "--max-time", "2", "-o", "-", f"http://{first}/auto/v2.1?lockkey=0x00000001"],
                        text=False).stdout
    assert len(stream) >= 188 * 100 and stream[0] == 0x47 and stream[188] == 0x47, len(stream)
