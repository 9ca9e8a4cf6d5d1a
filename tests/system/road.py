"""The recording road for system tests: an engine in one namespace, a simulated
tuner and a simulated cloud record service in another, joined by a veth link.
Everything is real on the wire; the peers run only inside the test namespaces."""

import json
import re
import subprocess
import time

import pytest

from harness import REPO

SIM_TUNER = REPO / "tools" / "sim_tuner.py"
SIM_CLOUD = REPO / "tools" / "sim_cloud.py"
CLOUD_PORT = 8080
HEADER_SIZE = 12032
PACKET = 188


def wait_for(condition, timeout, what, interval=0.2):
    """Poll `condition` until it returns something true; fail after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            pytest.fail(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def event(program_id, title, channel, start, seconds, **extra):
    """An event object as the cloud service sends it (times in seconds since 1970)."""
    e = {
        "ProgramID": program_id,
        "SeriesID": "SH" + program_id,
        "Title": title,
        "EpisodeNumber": "S01E01",
        "ChannelNumber": channel,
        "ChannelName": "SIM",
        "Category": "series",
        "StartTime": int(start),
        "RecordStartTime": int(start),
        "RecordEndTime": int(start + seconds),
        "_Priority": 1,
    }
    e.update(extra)
    return e


def file_name(e):
    """The recording's path below the record path, as the engine names it."""
    stamp = time.strftime("%Y%m%d-%H%M", time.gmtime(e["StartTime"]))
    return f"{e['Title']}/{e['Title']} {e['EpisodeNumber']} [{stamp}].mpg"


def read_header(path):
    """The JSON metadata of a recording file's 64-packet header, or None."""
    data = path.read_bytes()[:HEADER_SIZE]
    if len(data) < HEADER_SIZE:
        return None
    text = b""
    for k in range(64):
        packet = data[k * PACKET:(k + 1) * PACKET]
        if packet[0] != 0x47 or ((packet[1] & 0x1F) << 8 | packet[2]) != 0x1FFA:
            break
        payload = packet[4:]
        if payload[-1] == 0xFF:
            text += payload.rstrip(b"\xff")
            break
        text += payload
    try:
        return json.loads(text)
    except ValueError:
        return None


class Road:
    STORAGE_IDS = ["0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "1B2C3D4E-5F60-7182-93A4-B5C6D7E8F90A"]

    def __init__(self, lan, engines, tmp_path, tuner_args=(), cloud_state=None, engine_config=None,
                 second_tuner=False, engine_count=1, cloud_tls=None):
        self.lan = lan
        self.tmp = tmp_path
        self.engine_nss = [lan.host(f"engine{i + 1}") for i in range(engine_count)]
        self.engine_ns = self.engine_nss[0]
        self.peer_ns = lan.host("peers")
        if engine_count == 1:
            self.engine_ip, self.peer_ip = lan.link(self.engine_ns, self.peer_ns)
            self.peer_device = "qv{}b".format(self.peer_ip.split(".")[2])
        else:
            # Several engines and the peers on one broadcast domain.
            *self.engine_ips, self.peer_ip = lan.switch([*self.engine_nss, self.peer_ns])
            self.engine_ip = self.engine_ips[0]
            self.peer_device = "lan{}".format(self.peer_ip.split(".")[2])
        self.state_path = tmp_path / "cloud_state.json"
        self.cloud_log = tmp_path / "cloud_requests.jsonl"
        self.cloud_log.write_text("")
        self.set_cloud(cloud_state or {"events": []})
        # cloud_tls: (chain PEM, key PEM, host name) to serve https under that name.
        tls_args = ["--tls-cert", cloud_tls[0], "--tls-key", cloud_tls[1]] if cloud_tls else []
        self.cloud = self.peer_ns.popen(
            ["python3", SIM_CLOUD, "--address", self.peer_ip, "--port", CLOUD_PORT, "--state", self.state_path,
             "--log", self.cloud_log, *tls_args], stdout=subprocess.PIPE, text=True)
        assert self.cloud.stdout.readline().strip() == "ready", "sim_cloud did not start"
        self.tuner_log = tmp_path / "tuner_requests.log"
        self.tuner = None
        if second_tuner:
            # A second address on the peer's end of the link, for a second tuner.
            k = self.peer_ip.split(".")[2]
            self.second_ip = f"10.77.{k}.200"
            self.peer_ns.ip("addr", "add", f"{self.second_ip}/24", "dev", self.peer_device)
            tuner_args = [*tuner_args, "--second-address", self.second_ip]
        if tuner_args is not None:
            self.start_tuner(tuner_args)
        self.engines = engines
        self.engine_configs = []
        for i in range(engine_count):
            base = f"https://{cloud_tls[2]}:{CLOUD_PORT}" if cloud_tls else f"http://{self.peer_ip}:{CLOUD_PORT}"
            config = {"CloudURL": base, "StorageID": self.STORAGE_IDS[i]}
            config.update(engine_config or {})
            self.engine_configs.append(config)
        self.engine_config = self.engine_configs[0]
        self.started = [None] * engine_count
        self.engine = None

    def start_tuner(self, args=()):
        self.tuner = self.peer_ns.popen(
            ["python3", SIM_TUNER, "serve", "--address", self.peer_ip, "--port", "5000", "--log", self.tuner_log,
             *map(str, args)], stdout=subprocess.PIPE, stdin=subprocess.PIPE, text=True)
        line = self.tuner.stdout.readline().strip()
        assert line.startswith("ready"), f"sim_tuner did not start: {line!r}"
        return self.tuner

    def start_engine(self, i=0):
        self.started[i] = self.engines(config=self.engine_configs[i], namespace=self.engine_nss[i],
                                       name=f"engine{i + 1}")
        if i == 0:
            self.engine = self.started[0]
        return self.started[i]

    def set_cloud(self, state):
        self.state_path.write_text(json.dumps(state))

    def cloud_requests(self, path=None):
        out = []
        for line in self.cloud_log.read_text().splitlines():
            if line.strip():
                r = json.loads(line)
                if path is None or r["path"] == path:
                    out.append(r)
        return out

    def tuner_requests(self):
        return self.tuner_log.read_text().splitlines() if self.tuner_log.exists() else []

    def log_text(self, engine=None):
        """Every daily log file of the engine, oldest first."""
        engine = engine or self.engine
        return "".join(p.read_text(errors="replace") for p in sorted(engine.record_path.glob("*.log")))

    def wait_log(self, pattern, timeout=60, engine=None):
        regex = re.compile(pattern)
        return wait_for(lambda: regex.search(self.log_text(engine)), timeout, f"log line /{pattern}/")

    def recording(self, e, engine=None):
        return (engine or self.engine).record_path / file_name(e)

    def curl(self, path, *args, timeout=60, engine=None):
        engine = engine or self.engine
        return engine.run(["curl", "-s", "--max-time", str(timeout), *args, engine.url(path)], timeout=timeout + 10)

    def kill_engine(self):
        """kill -9 of the engine, by its PID."""
        self.engine.process.kill()
        self.engine.process.wait(timeout=10)
