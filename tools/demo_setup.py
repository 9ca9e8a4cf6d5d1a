#!/usr/bin/env python3
"""The demo's world on one machine: the engine in a network namespace of its
own, and a simulated tuner (two tuner devices, a handful of channels with moving
pictures and sound) and a simulated cloud record service in a second namespace,
all on one private link (a bridge inside the peers' namespace). Neither
namespace has a default route, so nothing reaches the real LAN. The demo script
(tools/demo.sh, `make run`) and the system tests use the same setup.

    demo_setup.py run --record-path DIR --work-dir DIR [--host-link]

runs the demo until SIGINT or SIGTERM, then removes everything it made and
ends with status 0. With --host-link this host joins the link as 10.77.0.1, so
a browser here reaches the engine at 10.77.0.2.
"""

import argparse
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

TOOLS = pathlib.Path(__file__).resolve().parent
ROOT = TOOLS.parent
SIM_TUNER = TOOLS / "sim_tuner.py"
SIM_CLOUD = TOOLS / "sim_cloud.py"

# Guide numbers the simulated tuners carry, and one that none of them has.
CHANNELS = ["2.1", "4.1", "5.1", "7.1"]
MISSING_CHANNEL = "9.1"
# Stream rate of each channel in bytes per second (1.28 Mbit/s).
RATE = 160000
TUNER_PORT = 5000
CLOUD_PORT = 8080
TUNER_IDS = ["1A2B3C4D", "1A2B3C4E"]
HOST_LINK = "qvdemo0"  # this host's end of the link, when the host joins it

TITLES = [("Morning News", "2.1"), ("City Lights", "4.1"), ("Garden Hour", "7.1"), ("Nature Hour", "5.1"),
          ("Kitchen Table", "2.1"), ("Quiz Night", "4.1"), ("The Long Road", "7.1"), ("Deep Ocean", "5.1")]


def event(program_id, series_id, title, episode, channel, start, seconds, synopsis):
    """One event object as the cloud service sends it."""
    return {
        "ProgramID": program_id, "SeriesID": series_id, "Title": title, "EpisodeNumber": episode,
        "EpisodeTitle": f"Part {episode[-2:].lstrip('0')}", "ChannelNumber": channel, "ChannelName": f"SIM{channel}",
        "Category": "series", "Synopsis": synopsis, "StartTime": int(start), "RecordStartTime": int(start),
        "RecordEndTime": int(start + seconds), "_Priority": 1,
    }


def schedule(now, lead=20, hours=2):
    """The demo's programmes: a first recording `lead` seconds from `now`, one
    on a channel no tuner has ten seconds later (it fails), an overlapping pair
    on one channel (the second shares the first's tuner stream), then a
    three-minute programme every five minutes for `hours` hours. Programme IDs
    carry `now`, so a later demo on the same library records them again."""
    stamp = f"{int(now) % 10**8:08d}"
    ids = iter(range(1, 10**4))

    def next_id():
        return f"EP{stamp}{next(ids):04d}"

    start = now + lead
    events = [
        event(next_id(), "SH0001", "Morning News", "S01E01", "2.1", start, 150,
              "The first recording of the demo, on tuner channel 2.1."),
        event(next_id(), "SH0009", "Far Away", "S01E01", MISSING_CHANNEL, start + 10, 120,
              "Scheduled on a channel no tuner carries, so it fails."),
        event(next_id(), "SH0004", "Nature Hour", "S01E01", "5.1", start + 20, 240,
              "The first of two overlapping programmes on channel 5.1."),
        event(next_id(), "SH0010", "Wildlife Special", "S01E01", "5.1", start + 140, 200,
              "Overlaps Nature Hour on the same channel: both are recorded from one tuner stream."),
    ]
    at = start + 480
    for k in range(hours * 12):
        title, channel = TITLES[k % len(TITLES)]
        episode = f"S01E{k // len(TITLES) + 2:02d}"
        events.append(event(next_id(), f"SH{TITLES.index((title, channel)) + 1:04d}", title, episode, channel,
                            at + k * 300, 180, f"{title}, a three-minute programme of the demo."))
    return events


class Demo:
    """Namespaces `<prefix>` (the engine) and `<prefix>-peers` (the bridge, the
    simulated tuners and the cloud service) on the subnet `<subnet>.0/24`:
    .1 this host (with host_link), .2 the engine, .3 the first tuner and the
    cloud service, .4 the second tuner."""

    def __init__(self, record_path, work_dir, prefix="qv-demo", subnet="10.77.0", host_link=False,
                 binary=None, port=5004, lead=20, codec="h264"):
        self.record_path = pathlib.Path(record_path)
        self.work_dir = pathlib.Path(work_dir)
        self.engine_ns, self.peers_ns = prefix, f"{prefix}-peers"
        self.host_address, self.engine_address = f"{subnet}.1", f"{subnet}.2"
        self.tuner_addresses = [f"{subnet}.3", f"{subnet}.4"]
        self.cloud_address = self.tuner_addresses[0]
        self.host_link = host_link
        self.binary = pathlib.Path(binary or ROOT / "build" / "quillvane_record")
        self.port = port
        self.lead = lead
        self.codec = codec
        self.conf = self.work_dir / "demo.conf"
        self.state_path = self.work_dir / "cloud_state.json"
        self.processes = {}
        self.events = []

    @property
    def url(self):
        return f"http://{self.engine_address}:{self.port}/"

    # ---- the link ----------------------------------------------------------------------

    def _ip(self, *args, namespace=None):
        command = ["ip", *(["-n", namespace] if namespace else []), *map(str, args)]
        subprocess.run(command, check=True, capture_output=True, text=True)

    def _namespaces(self):
        listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        return {line.split()[0] for line in listing.splitlines() if line.split()}

    def remove(self):
        """End what this setup started (by PID), then anything a crashed earlier
        run left in its namespaces, and remove the namespaces and the link."""
        for process in self.processes.values():
            if process.poll() is None:
                process.terminate()
        for process in self.processes.values():
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=10)
        self.processes.clear()
        present = self._namespaces()
        for name in (self.engine_ns, self.peers_ns):
            if name not in present:
                continue
            pids = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        if self.host_link:
            subprocess.run(["ip", "link", "del", HOST_LINK], capture_output=True)

    def _make_link(self):
        for name in (self.engine_ns, self.peers_ns):
            subprocess.run(["ip", "netns", "add", name], check=True)
            self._ip("link", "set", "lo", "up", namespace=name)
        peers = self.peers_ns
        self._ip("link", "add", "br0", "type", "bridge", namespace=peers)
        self._ip("link", "set", "br0", "up", namespace=peers)
        for address in self.tuner_addresses:
            self._ip("addr", "add", f"{address}/24", "dev", "br0", namespace=peers)
        self._ip("link", "add", "to-engine", "type", "veth", "peer", "name", "lan0", "netns", self.engine_ns,
                 namespace=peers)
        self._ip("link", "set", "to-engine", "master", "br0", namespace=peers)
        self._ip("link", "set", "to-engine", "up", namespace=peers)
        self._ip("addr", "add", f"{self.engine_address}/24", "dev", "lan0", namespace=self.engine_ns)
        self._ip("link", "set", "lan0", "up", namespace=self.engine_ns)
        if self.host_link:
            self._ip("link", "add", HOST_LINK, "type", "veth", "peer", "name", "to-host", "netns", peers)
            self._ip("link", "set", "to-host", "master", "br0", namespace=peers)
            self._ip("link", "set", "to-host", "up", namespace=peers)
            self._ip("addr", "add", f"{self.host_address}/24", "dev", HOST_LINK)
            self._ip("link", "set", HOST_LINK, "up")

    # ---- the peers and the engine ------------------------------------------------------

    def _start(self, name, namespace, args, ready_prefix, log_name):
        log = open(self.work_dir / log_name, "ab")
        # A session of its own: Ctrl-C on the terminal reaches this setup only,
        # which then ends everything in order.
        # The sims print their ready line and nothing more; the engine's console goes to its log.
        stdout = subprocess.PIPE if ready_prefix is not None else log
        process = subprocess.Popen(["ip", "netns", "exec", namespace, *map(str, args)], stdin=subprocess.PIPE,
                                   stdout=stdout, stderr=log, start_new_session=True, text=True)
        self.processes[name] = process
        if ready_prefix is not None:
            line = process.stdout.readline().strip()
            if not line.startswith(ready_prefix):
                raise RuntimeError(f"{name} did not start ({line!r}); see {self.work_dir / log_name}")
        return process

    def write_cloud_state(self, events):
        self.events = events
        self.state_path.write_text(json.dumps({"events": events}))

    def write_config(self):
        """The configuration keeps what the engine added (its StorageID) across
        runs; the demo's own keys are set anew."""
        settings = {"RecordPath": f"{self.record_path}/", "Port": str(self.port),
                    "CloudURL": f"http://{self.cloud_address}:{CLOUD_PORT}"}
        lines = self.conf.read_text().splitlines() if self.conf.exists() else []
        kept = [line for line in lines if line.split("=", 1)[0] not in settings]
        self.conf.write_text("".join(f"{line}\n" for line in kept + [f"{k}={v}" for k, v in settings.items()]))

    def start(self, now=None, events=None):
        """Build everything and start the peers and the engine; the schedule
        begins `lead` seconds after `now` (`events`: another schedule, as the
        cloud service sends it)."""
        self.record_path.mkdir(parents=True, exist_ok=True)
        self.work_dir.mkdir(parents=True, exist_ok=True)
        self.remove()
        try:
            self._make_link()
            self.write_cloud_state(events if events is not None else schedule(now or time.time(), self.lead))
            self._start("cloud", self.peers_ns,
                        ["python3", SIM_CLOUD, "--address", self.cloud_address, "--port", CLOUD_PORT,
                         "--state", self.state_path, "--log", self.work_dir / "cloud_requests.jsonl"],
                        "ready", "sim_cloud.log")
            self._start("tuner", self.peers_ns,
                        ["python3", SIM_TUNER, "serve", "--address", self.tuner_addresses[0], "--port", TUNER_PORT,
                         "--second-address", self.tuner_addresses[1], "--device-id", TUNER_IDS[0],
                         "--second-device-id", TUNER_IDS[1], "--channels", ",".join(CHANNELS),
                         "--rate", RATE, "--codec", self.codec, "--lifetime", 7 * 86400],
                        "ready", "sim_tuner.log")
            self.write_config()
            self._start("engine", self.engine_ns, [self.binary, "foreground", f"--conf={self.conf}"],
                        None, "engine.log")
        except BaseException:
            self.remove()
            raise
        return self

    def engine_alive(self):
        process = self.processes.get("engine")
        return process is not None and process.poll() is None


def run(options):
    demo = Demo(options.record_path, options.work_dir, prefix=options.prefix, host_link=options.host_link,
                binary=options.binary, lead=options.lead)
    stopping = []

    def stop(signum, frame):
        stopping.append(signum)

    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    print("starting the demo: namespaces, simulated tuners and cloud service, the engine ...", flush=True)
    demo.start()
    first = demo.events[0]
    print(f"Quillvane RECORD demo: engine in namespace {demo.engine_ns}, tuners {', '.join(TUNER_IDS)} and the "
          f"cloud service in {demo.peers_ns}", flush=True)
    print(f"  configuration  {demo.conf}\n  record path    {demo.record_path}\n  engine log     "
          f"{demo.work_dir / 'engine.log'}", flush=True)
    print(f"  first recording: {first['Title']} on {first['ChannelNumber']} in about {options.lead} s; "
          f"one on {MISSING_CHANNEL}, which no tuner has, fails", flush=True)
    print(f"  open {demo.url}dvr.html in a browser on this host", flush=True)
    print("Ctrl-C stops the demo.", flush=True)
    while not stopping and demo.engine_alive():
        time.sleep(0.2)
    ended = not stopping
    status = demo.processes["engine"].returncode if ended else None
    demo.remove()
    if ended:
        print(f"the engine ended with status {status}; see {demo.work_dir / 'engine.log'}", file=sys.stderr)
        return 1
    print(f"demo stopped; namespaces {demo.engine_ns} and {demo.peers_ns} removed", flush=True)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    r = commands.add_parser("run")
    r.add_argument("--record-path", required=True)
    r.add_argument("--work-dir", required=True)
    r.add_argument("--binary")
    r.add_argument("--host-link", action="store_true")
    r.add_argument("--lead", type=int, default=20, help="seconds until the first recording")
    r.add_argument("--prefix", default="qv-demo", help="name of the engine's namespace (the peers' adds -peers)")
    options = parser.parse_args()
    sys.exit(run(options))


if __name__ == "__main__":
    main()
