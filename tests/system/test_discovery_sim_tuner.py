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



def synthetic_clip():
    """60 packets on three PIDs whose continuity counters do not run on from
    the clip's end to its start, one PID with a packet that carries no
    payload, and a null packet: looped as it is, the clip has gaps."""
    packets = []
    counters = {0x100: 3, 0x101: 9, 0x102: 0}
    for k in range(60):
        pid = [0x100, 0x101, 0x102, 0x100, 0x1FFF][k % 5]
        flags = 0x10
        if pid == 0x102 and k % 3 == 0:
            flags = 0x20  # adaptation field only: the counter stays
        elif pid != 0x1FFF:
            counters[pid] = (counters[pid] + 1) & 0x0F
        head = bytes([0x47, pid >> 8, pid & 0xFF, flags | counters.get(pid, 0)])
        body = bytes([183, 0]) + bytes(182) if flags == 0x20 else bytes([k]) * 184
        packets.append(head + body)
    return b"".join(packets)


def test_a_stream_is_continuous_across_the_seams_of_its_loop(lan, tmp_path):
    sys.path.insert(0, str(SIM_TUNER.parent))
    import ts_continuity

    tuner_host, client = lan.host("tuner"), lan.host("client")
    address, _ = lan.link(tuner_host, client)
    clip = synthetic_clip()
    (tmp_path / "clip.ts").write_bytes(clip * 3)
    assert ts_continuity.check(tmp_path / "clip.ts")["gaps"] > 0, "the clip alone has gaps at its seams"
    (tmp_path / "clip.ts").write_bytes(clip)
    process = tuner_host.popen(
        [sys.executable, SIM_TUNER, "serve", "--address", address, "--port", "80", "--no-discovery",
         "--channels", "5.1", "--ts", tmp_path / "clip.ts", "--lifetime", "60", "--continuous"], stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline().startswith("ready 80")
    wanted = 40 * len(clip) + 188 * 7  # past the 16 repetitions the counters need to come round
    path = tmp_path / "stream.ts"
    pulled = client.run(["sh", "-c", f"curl -s --max-time 60 http://{address}/auto/v5.1 | head -c {wanted} > {path}"],
                        timeout=90)
    assert pulled.returncode == 0 and path.stat().st_size == wanted, pulled
    data = path.read_bytes()
    masked = bytes(b & 0xF0 if i % 188 == 3 else b for i, b in enumerate(data))
    assert masked == (masked[:len(clip)] * 41)[:wanted], "the clip, counters aside, again and again"
    result = ts_continuity.check(path)
    assert result["packets"] == wanted // 188 and result["bad_sync"] == 0
    assert result["gaps"] == 0, result
