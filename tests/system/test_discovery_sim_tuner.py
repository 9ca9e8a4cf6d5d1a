"""The simulated tuner of tools/sim_tuner.py, which the recording tests rely
on: it answers discovery as one or two tuners on its LAN host, serves its
lineup with an ETag, and streams transport stream bytes over HTTP."""

import json
import re
import shutil
import subprocess
import sys

import pytest

import harness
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


# ---- a loop that runs on like a broadcast ------------------------------------------

TICKS = 1 << 33  # PCR bases, PTS and DTS count 90 kHz ticks modulo 2^33
FRAME = 3600  # one picture at 25 a second, in ticks
CLIP_RATE = 125000  # bytes a second of the clips' multiplex (1 Mbit/s)


def make_clip(path, seconds):
    """`seconds` of H.264 + AAC made by ffmpeg, multiplexed at a constant
    1 Mbit/s, the first packet of each PID marked discontinuous (as a capture
    may begin); the sound stops a frame early, so the pictures set the clip's
    length."""
    if not shutil.which("ffmpeg"):
        harness.peer_missing("ffmpeg is not installed")
    subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25",
         "-f", "lavfi", "-t", str(seconds - 0.032), "-i", "sine=frequency=440:sample_rate=48000", "-t", str(seconds),
         "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-b:v", "200k", "-maxrate", "200k", "-bufsize", "200k",
         "-c:a", "aac", "-b:a", "64k", "-f", "mpegts", "-muxrate", "1000000", "-mpegts_flags", "+initial_discontinuity",
         path], check=True, timeout=120)
    return path


def _ticks(data, at):
    """A PTS or DTS: 33 bits spread over five bytes between marker bits."""
    return (data[at] >> 1 & 7) << 30 | data[at + 1] << 22 | data[at + 2] >> 1 << 15 | data[at + 3] << 7 | data[at + 4] >> 1


def walk(data):
    """The packets' time fields, in stream order: yields (packet index, kind,
    offset) with kind "discontinuity" (offset of the flags byte), "pcr" (of
    the 6-byte PCR) or "pts"/"dts" (of the 5-byte stamp, PES of stream id
    0xC0-0xEF only)."""
    for index in range(len(data) // 188):
        at = index * 188
        flags = data[at + 3]
        start = at + 4
        if flags & 0x20:
            if data[start]:
                if data[start + 1] & 0x80:
                    yield index, "discontinuity", start + 1
                if data[start + 1] & 0x10:
                    yield index, "pcr", start + 2
            start += 1 + data[start]
        if data[at + 1] & 0x40 and flags & 0x10 and data[start:start + 3] == b"\0\0\1" \
                and 0xC0 <= data[start + 3] <= 0xEF:
            if data[start + 7] & 0x80:
                yield index, "pts", start + 9
            if data[start + 7] & 0x40:
                yield index, "dts", start + 14


def timeline(data):
    """What a player's clock sees: the PCRs in 27 MHz units, {pid: [DTS (or
    PTS without one) of each PES]}, and the indexes of the packets marked
    discontinuous."""
    clocks, stamps, marked = [], {}, []
    for index, kind, at in walk(data):
        pid = (data[index * 188 + 1] & 0x1F) << 8 | data[index * 188 + 2]
        if kind == "discontinuity":
            marked.append(index)
        elif kind == "pcr":
            base = int.from_bytes(data[at:at + 4], "big") << 1 | data[at + 4] >> 7
            clocks.append(base * 300 + ((data[at + 4] & 1) << 8 | data[at + 5]))
        elif kind == "pts":
            stamps.setdefault(pid, []).append(_ticks(data, at))
        else:
            stamps[pid][-1] = _ticks(data, at)
    return clocks, stamps, marked


def moved_on(data, ticks):
    """The clip with every PCR base, PTS and DTS `ticks` later, modulo 2^33."""
    data = bytearray(data)
    for _, kind, at in walk(bytes(data)):
        if kind == "pcr":
            base = (int.from_bytes(data[at:at + 4], "big") << 1 | data[at + 4] >> 7) + ticks & TICKS - 1
            data[at:at + 4] = (base >> 1).to_bytes(4, "big")
            data[at + 4] = data[at + 4] & 0x7F | (base & 1) << 7
        elif kind in ("pts", "dts"):
            value = _ticks(data, at) + ticks & TICKS - 1
            data[at:at + 5] = bytes([data[at] & 0xF0 | value >> 29 & 0x0E | 1, value >> 22 & 0xFF,
                                     value >> 14 & 0xFE | 1, value >> 7 & 0xFF, value << 1 & 0xFE | 1])
    return bytes(data)


def tuner_with_clip(lan, clip, rate):
    """A tuner on a LAN host that loops `clip` on channel 5.1 at `rate` bytes a
    second; returns (client host, tuner address)."""
    tuner_host, client = lan.host("tuner"), lan.host("client")
    address, _ = lan.link(tuner_host, client)
    process = tuner_host.popen(
        [sys.executable, SIM_TUNER, "serve", "--address", address, "--port", "80", "--no-discovery",
         "--channels", "5.1", "--ts", clip, "--rate", rate, "--lifetime", "120"], stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline().startswith("ready 80")
    return client, address


def capture(client, address, path, size):
    """The first `size` bytes of channel 5.1, written to `path`."""
    pulled = client.run(["sh", "-c", f"curl -s --max-time 60 http://{address}/auto/v5.1 | head -c {size} > {path}"],
                        timeout=90)
    assert pulled.returncode == 0 and path.stat().st_size == size, pulled
    return path.read_bytes()


def probed_duration(path):
    shown = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                           capture_output=True, text=True, timeout=60)
    return float(shown.stdout)


@pytest.mark.parametrize("moved, wraps", [
    pytest.param(0, False, id="runs-on-across-seams"),
    # the clip ends 0.6 s before 2^33: its next round wraps to small values
    pytest.param(TICKS - 5 * 90000, True, id="wraps-at-2^33"),
])
def test_a_looped_clip_plays_as_one_stream(lan, tmp_path, moved, wraps):
    sys.path.insert(0, str(SIM_TUNER.parent))
    import ts_continuity

    clip = make_clip(tmp_path / "made.ts", 3).read_bytes()
    (tmp_path / "clip.ts").write_bytes(moved_on(clip, moved))
    client, address = tuner_with_clip(lan, tmp_path / "clip.ts", 4 * CLIP_RATE)
    rounds = 4.5  # four seams
    path = tmp_path / "stream.ts"
    data = capture(client, address, path, int(len(clip) * rounds) // 188 * 188)

    counted = ts_continuity.check(path)
    assert counted["bad_sync"] == 0 and counted["gaps"] == 0, counted
    clocks, stamps, marked = timeline(data)
    # the clip's start is marked discontinuous; the rounds after it are not
    assert marked and max(marked) < len(clip) // 188, marked

    def steps(values, modulo):
        return [(b - a) % modulo for a, b in zip(values, values[1:])]

    # the PCR rises at every packet that carries one, across the seams (no
    # gap over 0.1 s: the clip has one at least every 40 ms)
    assert all(0 < step < 2_700_000 for step in steps(clocks, TICKS * 300)), steps(clocks, TICKS * 300)
    video, audio = stamps[0x100], stamps[0x101]
    assert len(video) >= 4 * 75, len(video)
    assert steps(video, TICKS) == [FRAME] * (len(video) - 1), "a picture every 40 ms, across the seams"
    assert all(0 < step < 45000 for step in steps(audio, TICKS)), steps(audio, TICKS)
    assert any(b < a for a, b in zip(video, video[1:])) == wraps, (video[0], video[-1])

    seconds = len(data) / CLIP_RATE
    assert abs(probed_duration(path) - seconds) < 0.5, (probed_duration(path), seconds)


def ffmpeg_position(path, seconds):
    """Where ffmpeg's first picture after `-ss seconds` lies, from the file's start."""
    start = float(subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=start_time", "-of", "csv=p=0",
                                  path], capture_output=True, text=True, timeout=60).stdout)
    shown = subprocess.run(["ffmpeg", "-nostdin", "-v", "info", "-ss", str(seconds), "-i", path, "-copyts", "-an",
                            "-vf", "showinfo", "-frames:v", "1", "-f", "null", "-"],
                           capture_output=True, text=True, timeout=60).stderr
    return float(re.search(r"pts_time:(-?[\d.]+)", shown).group(1)) - start


def mpv_position(path, seconds):
    """Where mpv stands after `--start=seconds` and one picture."""
    if not shutil.which("mpv"):
        harness.peer_missing("mpv is not installed")
    shown = subprocess.run(["mpv", "--no-config", "--vo=null", "--ao=null", f"--start={seconds}", "--frames=1",
                            "--term-status-msg=POSITION ${=time-pos}", path],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60).stdout
    return float(re.findall(r"POSITION (-?[\d.]+)", shown)[-1])


@pytest.mark.parametrize("player", [ffmpeg_position, mpv_position], ids=["ffmpeg", "mpv"])
def test_a_capture_of_many_rounds_lasts_its_length_and_seeks(lan, tmp_path, player):
    clip = make_clip(tmp_path / "clip.ts", 5)
    client, address = tuner_with_clip(lan, clip, 12 * CLIP_RATE)
    path = tmp_path / "stream.ts"
    capture(client, address, path, 45 * CLIP_RATE // 188 * 188)  # nine seams
    assert 44 < probed_duration(path) < 46
    assert 29 < player(path, 30) < 32
