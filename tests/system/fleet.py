"""Many engines on one LAN sharing one schedule: the set-up that bench/lan_scale
and tests/system/test_lan_scale.py share.

N engines, each in a namespace of its own with its record path on a tmpfs of
its own size and its own additions to the configuration (an engine that votes
as the protocol was first written, say), a simulated tuner and a simulated
cloud service in a further namespace, and any simulated engines (a liar, a
flood) in namespaces of their own, all on one bridge. A listener on the bridge writes down the
engines' questions to each other; a monitor thread notes when each recording
file gets its first bytes and when it last grew, and each engine's CPU time.
Nothing runs in the host's own network namespace; every process is ended by
the PID it was started with, and the namespaces and tmpfs mounts go at close."""

import json
import os
import pathlib
import re
import shutil
import signal
import statistics
import subprocess
import threading
import time

import harness
from harness import REPO, Engine, Lan
from road import HEADER_SIZE, event, file_name, read_header, wait_for

SIM_TUNER = REPO / "tools" / "sim_tuner.py"
SIM_CLOUD = REPO / "tools" / "sim_cloud.py"
SIM_ENGINE = REPO / "tools" / "sim_engine.py"
LISTENER = REPO / "tools" / "lan_listen.py"
ENGINE_PORT = 5004
CLOUD_PORT = 8080
TUNER_PORT = 5000
# Each stream's rate in bytes per second: about what the simulated tuner's
# picture and sound need, so sixteen streams cost little.
STREAM_RATE = 100000
# A programme is taken up when the engine watching its recorder next asks (every
# 15 to 25 s), and not in its last 10 s: one with less than this left when its
# engine dies may end before that.
TAKE_UP_LEFT = 35
# The outcome bits of a recording file's RecordError that tell a copy begun
# late: taken up from another engine, or begun while one could not be asked.
OUTCOME_LATE_START = 0x0010
OUTCOME_UNASKED = 0x0080


def storage_id(i):
    """Engine i's StorageID; a lower one wins a tie of free space."""
    return f"{i + 1:08X}-5A5A-4000-8000-{i + 1:012X}"


def fake_storage_id(k):
    """The StorageID of simulated engine k: above every real engine's."""
    return f"F{k + 1:07X}-5A5A-4000-8000-F{k + 1:011X}"


def percentile(values, p):
    if not values:
        return None
    ordered = sorted(values)
    k = min(len(ordered) - 1, max(0, round(p / 100 * (len(ordered) - 1))))
    return ordered[k]


# ---- The schedule ------------------------------------------------------------------


def make_schedule(count, t0, rng, channels, shortest, longest, overlap=16, gap=None):
    """`count` events from t0 on, never more than `overlap` at once: mostly new
    programmes, some on a channel that already carries one, every tenth a
    programme shown on two channels at once (two events, one recording
    wanted), every seventh with _RecordDuplicate, and now and then a later
    repeat of a programme that has ended (with or without _RecordDuplicate).

    Returns (events, airings): the events as the cloud sends them, and one
    dict per airing (ProgramID and StartTime) with its events, kind and the
    number of recordings wanted. Starts are `gap` s apart on average (by
    default, so that about 80 % of `overlap` run at once)."""
    gap = gap or (shortest + longest) / 2 / (overlap * 0.8)
    events, airings, finished = [], [], []
    start = float(t0)
    n = 0
    while len(events) < count:
        # no more than `overlap` events run at the start (a pair counts twice)
        while sum(1 for e in events if e["StartTime"] <= start < e["RecordEndTime"]) > overlap - 2:
            start = min(e["RecordEndTime"] for e in events if e["StartTime"] <= start < e["RecordEndTime"])
        seconds = rng.randint(shortest, longest)
        finished = [a for a in airings if a["end"] + 60 <= start and a["kind"] in ("new", "duplicate-flag")]
        repeat_of = finished[0] if n % 12 == 7 and finished else None
        pair = n % 10 == 5 and count - len(events) >= 2
        busy = {e["ChannelNumber"] for e in events if e["StartTime"] <= start < e["RecordEndTime"]}
        free = [c for c in channels if c not in busy] or channels
        channel = rng.choice(channels)
        extra = {}
        if repeat_of:
            program_id, title = repeat_of["program_id"], repeat_of["title"]
            kind = "repeat-duplicate" if len(finished) % 2 else "repeat"
            if kind == "repeat-duplicate":
                extra["_RecordDuplicate"] = 1
            repeat_of["kind"] = "new-repeated"
        else:
            program_id, title = f"EP{n:06d}", f"Show{n:03d}"
            kind = "pair" if pair else "duplicate-flag" if n % 7 == 3 else "new"
            if kind == "duplicate-flag":
                extra["_RecordDuplicate"] = 1
        made = [event(program_id, title, channel, int(start), seconds, **extra)]
        if pair:
            other = rng.choice([c for c in free if c != channel] or [c for c in channels if c != channel])
            made.append(event(program_id, title, other, int(start), seconds, **extra))
        events += made
        airings.append({"program_id": program_id, "title": title, "start": int(start), "end": int(start) + seconds,
                        "kind": kind, "events": made, "wanted": 0 if kind == "repeat" else 1,
                        "name": file_name(made[0])})
        n += 1
        start += rng.uniform(0.5 * gap, 1.5 * gap)
    return events, airings


# ---- The LAN -------------------------------------------------------------------------


class Fleet:
    """`count` engines (and `spare` more, not started, for joining later) with
    record paths on tmpfs of `sizes_mb`, a tuner with `channels` and a cloud
    service, on one bridge. `configs` maps an engine's index to what its
    configuration adds; `fakes` lists the arguments of each simulated engine
    (tools/sim_engine.py, e.g. ["--mode", "liar"]), started with the LAN.
    Use as a context manager."""

    def __init__(self, workdir, count, sizes_mb, channels, spare=0, lifetime=1800, configs=None, fakes=()):
        self.workdir = pathlib.Path(workdir)
        self.count = count
        self.lifetime = lifetime
        self.configs = configs or {}
        self.fakes = [list(args) for args in fakes]
        self.fake_processes = []
        self.lan = Lan()
        self.mounts = []
        self.lives = {}  # engine index -> CPU seconds of its ended lives
        self.cpu = {}
        self.files = {}  # (engine index, relative path) -> {"first", "grew", "size"}
        self.marks = []  # (time, text) of what the run did
        self.stopping = threading.Event()
        self.monitor = None
        try:
            self._build(count + spare, sizes_mb, channels)
        except BaseException:
            self.close()
            raise

    def _build(self, total, sizes_mb, channels):
        self.namespaces = [self.lan.host(f"e{i + 1}") for i in range(total)]
        self.fake_namespaces = [self.lan.host(f"f{k + 1}") for k in range(len(self.fakes))]
        self.peers = self.lan.host("peers")
        addresses = self.lan.switch([*self.namespaces, *self.fake_namespaces, self.peers])
        self.addresses = addresses[:total]
        self.fake_addresses = addresses[total:-1]
        self.peer_ip = addresses[-1]
        self.switch = self.lan.hosts[-1]
        self.devices = [f"lan{a.split('.')[2]}" for a in self.addresses]
        self.engines = []
        for i in range(total):
            config = {"CloudURL": f"http://{self.peer_ip}:{CLOUD_PORT}", "StorageID": storage_id(i),
                      **self.configs.get(i, {})}
            engine = Engine(self.namespaces[i], self.workdir / f"engine{i + 1}", config)
            subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={int(sizes_mb[i])}m", "qv-lanscale",
                            str(engine.record_path)], check=True)
            self.mounts.append(engine.record_path)
            self.engines.append(engine)
        self.state_path = self.workdir / "cloud_state.json"
        self.set_events([])
        self.cloud = self.peers.popen(
            ["python3", SIM_CLOUD, "--address", self.peer_ip, "--port", CLOUD_PORT, "--state", self.state_path,
             "--log", self.workdir / "cloud_requests.jsonl"], stdout=subprocess.PIPE, text=True)
        assert self.cloud.stdout.readline().strip() == "ready", "sim_cloud did not start"
        self.tuner = self.peers.popen(
            ["python3", SIM_TUNER, "serve", "--address", self.peer_ip, "--port", TUNER_PORT,
             "--channels", ",".join(channels), "--rate", STREAM_RATE, "--lifetime", self.lifetime],
            stdout=subprocess.PIPE, stdin=subprocess.PIPE, text=True)
        line = self.tuner.stdout.readline().strip()
        assert line.startswith("ready"), f"sim_tuner did not start: {line!r}"
        self.capture = self.workdir / "questions.jsonl"
        self.listener = self.switch.popen(
            ["python3", LISTENER, "--port", ENGINE_PORT, "--out", self.capture, "--lifetime", self.lifetime],
            stdout=subprocess.PIPE, stdin=subprocess.PIPE, text=True)
        assert self.listener.stdout.readline().strip() == "ready", "lan_listen did not start"
        for k, args in enumerate(self.fakes):
            fake = self.fake_namespaces[k].popen(
                ["python3", SIM_ENGINE, "--address", self.fake_addresses[k], "--port", ENGINE_PORT,
                 "--storage-id", fake_storage_id(k), "--log", self.workdir / f"fake{k + 1}.jsonl",
                 "--lifetime", self.lifetime, *args], stdout=subprocess.PIPE, text=True)
            assert fake.stdout.readline().strip() == "ready", f"sim_engine {args} did not start"
            self.fake_processes.append(fake)
        self.monitor = threading.Thread(target=self._watch, daemon=True)
        self.monitor.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def mark(self, text):
        self.marks.append((time.time(), text))

    def set_events(self, events):
        self.state_path.write_text(json.dumps({"events": events}))

    # ---- engines ----

    def start_engine(self, i):
        self.engines[i].start(ready=harness.ready_http)
        self.mark(f"engine{i + 1} started")

    def kill_engine(self, i):
        """kill -9 by PID; its CPU time so far is kept."""
        engine = self.engines[i]
        self._sample_cpu()
        self.lives[i] = self.lives.get(i, 0.0) + self.cpu.pop(i, 0.0)
        engine.process.kill()
        engine.process.wait(timeout=10)
        self.mark(f"engine{i + 1} killed")

    def pause_engine(self, i, paused):
        """SIGSTOP (or SIGCONT) engine i by its PID: it holds its sockets and
        files but answers nothing until it goes on."""
        os.kill(self.engines[i].pid, signal.SIGSTOP if paused else signal.SIGCONT)
        self.mark(f"engine{i + 1} {'stopped' if paused else 'continued'}")

    def log_bytes(self, i):
        """The size of engine i's daily log files together."""
        total = 0
        for path in self.engines[i].record_path.glob("*.log"):
            try:
                total += path.stat().st_size
            except OSError:
                pass
        return total

    def fake_questions(self, k):
        """How many questions simulated engine k was asked."""
        path = self.workdir / f"fake{k + 1}.jsonl"
        return len(path.read_text().splitlines()) if path.exists() else 0

    def link(self, i, up):
        """Engine i's link to the LAN up or down."""
        self.namespaces[i].ip("link", "set", self.devices[i], "up" if up else "down")
        self.mark(f"engine{i + 1} link {'up' if up else 'down'}")

    def sync(self, indexes):
        """Ask each engine for an event download now (which begins with a
        discovery sweep) until every engine has found every other (and every
        simulated engine); returns
        once each has finished a download that began after the request."""
        indexes = list(indexes)
        for _ in range(3):
            # A request while the first download runs would be lost in it.
            wait_for(lambda: all(self.downloads(i) >= 1 for i in indexes), 60, "each engine's first download")
            before = {i: self.downloads(i) for i in indexes}
            for i in indexes:
                engine = self.engines[i]
                result = engine.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                                     "--max-time", "10", engine.url("/recording_events.post?sync")], timeout=20)
                assert result.stdout == "200", f"engine{i + 1} refused sync: {result.stdout!r}"
            wait_for(lambda: all(self.downloads(i) > before[i] for i in indexes), 60, "downloads after sync")
            wanted = [storage_id(k) for k in indexes] + [fake_storage_id(k) for k in range(len(self.fakes))]
            missing = {i: [w for w in wanted if w != storage_id(i) and w not in self.discovered(i)] for i in indexes}
            if not any(missing.values()):
                return
        raise AssertionError(f"engines not found by discovery: {missing}")

    def discovered(self, i):
        """StorageIDs engine i has had discovery answers from."""
        return {m.split("discover response from ", 1)[1].split(" ")[0]
                for m in harness.log_messages(self.engines[i].record_path) if "discover response from " in m}

    def downloads(self, i):
        return sum(1 for m in harness.log_messages(self.engines[i].record_path)
                   if m == "Recording: event download success")

    def messages(self, i):
        return harness.log_lines(self.engines[i].record_path)

    def status(self, i):
        engine = self.engines[i]
        result = engine.run(["curl", "-s", "--max-time", "5", engine.url("/status.json")], timeout=15)
        try:
            return json.loads(result.stdout)
        except ValueError:
            return []

    # ---- watching the files and the CPU ----

    def _sample_cpu(self):
        tick = os.sysconf("SC_CLK_TCK")
        for i, engine in enumerate(self.engines):
            if engine.alive():
                try:
                    fields = pathlib.Path(f"/proc/{engine.pid}/stat").read_text().rsplit(")", 1)[1].split()
                    self.cpu[i] = (int(fields[11]) + int(fields[12])) / tick
                except (OSError, IndexError, ValueError):
                    pass

    def _watch(self):
        while not self.stopping.wait(0.25):
            now = time.time()
            for i, engine in enumerate(self.engines):
                for path in engine.record_path.rglob("*.mpg"):
                    try:
                        size = path.stat().st_size
                    except OSError:
                        continue
                    key = (i, str(path.relative_to(engine.record_path)))
                    seen = self.files.setdefault(key, {"first": None, "grew": None, "size": 0})
                    if size > HEADER_SIZE and seen["first"] is None:
                        seen["first"] = now
                    if size != seen["size"]:
                        seen["grew"] = now
                        seen["size"] = size
            self._sample_cpu()

    def taken_up(self, victim, names, since):
        """Names among `names` that an engine other than `victim` began to record after `since`."""
        return {name for (k, name), f in list(self.files.items())
                if k != victim and name in names and f["first"] and f["first"] > since}

    def growing(self, i, within=2.0):
        """Recordings of engine i that grew in the last `within` seconds."""
        now = time.time()
        return [name for (k, name), f in list(self.files.items())
                if k == i and f["grew"] and now - f["grew"] <= within and f["first"]]

    def cpu_seconds(self):
        self._sample_cpu()
        return {i: self.lives.get(i, 0.0) + self.cpu.get(i, 0.0) for i in range(len(self.engines))}

    # ---- the end ----

    def stop_engines(self):
        self._sample_cpu()
        for i, engine in enumerate(self.engines):
            if engine.alive():
                os.kill(engine.pid, signal.SIGCONT)  # one left stopped ends too
                self.lives[i] = self.lives.get(i, 0.0) + self.cpu.pop(i, 0.0)
                engine.stop()
        self.cpu.clear()

    def close(self):
        self.stopping.set()
        if self.monitor:
            self.monitor.join(timeout=5)
        for engine in getattr(self, "engines", []):
            if engine.alive():
                os.kill(engine.pid, signal.SIGCONT)
            engine.stop()
        self.lan.close()  # ends every process started in its namespaces, by PID
        for path in self.mounts:
            # the engine's log files outlive its tmpfs
            for log in path.glob("*.log"):
                shutil.copy(log, path.parent / log.name)
            subprocess.run(["umount", str(path)], capture_output=True)
        self.mounts.clear()


# ---- Reading the questions off the wire ------------------------------------------------


def _dechunk(body):
    out, at = b"", 0
    while True:
        end = body.find(b"\r\n", at)
        if end < 0:
            return out
        try:
            size = int(body[at:end].split(b";")[0], 16)
        except ValueError:
            return out
        if size == 0:
            return out
        out += body[end + 2:end + 2 + size]
        at = end + 2 + size + 2


def _message_body(data):
    head, _, body = data.partition(b"\r\n\r\n")
    return _dechunk(body) if b"transfer-encoding: chunked" in head.lower() else body


def read_questions(capture, addresses):
    """The multistorage questions seen on the wire: one dict each with the
    asker and asked engine (indexes), ProgramID, StartTime, the word (None
    when no answer came), the time asked and the time answered."""
    flows = {}
    if not pathlib.Path(capture).exists():
        return []
    for line in pathlib.Path(capture).read_text().splitlines():
        try:
            s = json.loads(line)
        except ValueError:
            continue  # the last line may be cut by the end of the run
        asking = s["dport"] == ENGINE_PORT
        key = (s["src"], s["sport"], s["dst"]) if asking else (s["dst"], s["dport"], s["src"])
        # A client port comes round again in a long run: a question whose
        # sequence numbers lie far from the connection's is a new connection,
        # and an answer belongs to the newest connection on its port.
        connections = flows.setdefault(key, [])
        if asking and (not connections or abs(s["seq"] - connections[-1]["base"]) > 1 << 20):
            connections.append({"out": {}, "in": {}, "t": s["t"], "answered": None, "base": s["seq"]})
        if not connections:
            continue
        flow = connections[-1]
        side = flow["out" if asking else "in"]
        side.setdefault(s["seq"], bytes.fromhex(s["data"]))  # a resent segment is kept once
        if not asking:
            flow["answered"] = s["t"]
    index = {a: i for i, a in enumerate(addresses)}
    questions = []
    for (client, _, server), flow in ((key, flow) for key, connections in flows.items() for flow in connections):
        request = b"".join(flow["out"][k] for k in sorted(flow["out"]))
        if not request.startswith(b"POST /recording_events.post?multistorage"):
            continue
        try:
            body = json.loads(_message_body(request))
        except ValueError:
            continue
        answer = b"".join(flow["in"][k] for k in sorted(flow["in"]))
        word = re.fullmatch(rb'\s*"([a-z-]+)"\s*', _message_body(answer)) if answer.startswith(b"HTTP/1.1 200") else None
        questions.append({"asker": index.get(client), "asked": index.get(server), "program_id": body.get("ProgramID"),
                          "start": body.get("StartTime"), "word": word.group(1).decode() if word else None,
                          "asked_at": flow["t"], "answered_at": flow["answered"] if word else None})
    questions.sort(key=lambda q: q["asked_at"])
    return questions


# ---- The report ----------------------------------------------------------------------------

HOLDS = ("recording-data", "existing")


def outcome_of(path):
    header = read_header(path) if path.exists() else None
    if not header:
        return "no header"
    if "RecordError" in header:
        return str(header["RecordError"]).split(":")[0]
    if header.get("RecordSuccess"):
        return "0x0000"
    return "open"  # the header written at the start, never closed


def outcome_bits(outcome):
    """The bits of an outcome as outcome_of gives it; None when the file has none."""
    try:
        return int(outcome, 16)
    except ValueError:
        return None


def analyse(fleet, airings, cut=None, killed=None, restarted=None):
    """Per airing: who recorded it, bytes, duplicates, misses, questions and
    timings; and the figures of the whole run. `cut` is (engine, down, up),
    `killed` (engine, time) and `restarted` the time engine came back."""
    by_name = {a["name"]: a for a in airings}
    for a in airings:
        a["files"] = []
    for (i, rel), f in fleet.files.items():
        a = by_name.get(rel)
        if a is None or f["first"] is None:
            continue
        path = fleet.engines[i].record_path / rel
        a["files"].append({"engine": i, "first": f["first"], "grew": f["grew"],
                           "bytes": max(0, f["size"] - HEADER_SIZE), "outcome": outcome_of(path)})
    # simulated engines are numbered after the real ones
    questions = read_questions(fleet.capture, list(fleet.addresses) + list(getattr(fleet, "fake_addresses", [])))
    by_airing = {}
    for q in questions:
        by_airing.setdefault((q["program_id"], q["start"]), []).append(q)

    def away(engine, moment):
        """Whether the engine could not be asked at that moment: cut off the LAN
        or dead, with 5 s for a question begun just before it came back."""
        if cut and engine == cut[0] and cut[1] <= moment <= cut[2] + 5:
            return True
        return bool(killed and engine == killed[0] and killed[1] <= moment <= (restarted or moment) + 5)

    rows, latencies, settles = [], [], []
    counts = {"duplicates": 0, "misses": 0, "taken_up": 0, "cut_duplicates": 0, "held": 0, "held_away": 0,
              "three_files": 0, "later_success": 0}
    for a in airings:
        files = sorted(a["files"], key=lambda f: f["first"])
        asked = by_airing.get((a["program_id"], a["start"]), [])
        # An engine's round of asking lasts until it is told who records the
        # programme ("recording-data", "existing") or, when it records it
        # itself, until its last answer; the engines' deadline ends a round
        # 15 s after its first question in any case. The programme has
        # settled when the round of every engine asking from its start has
        # ended. Later questions watch the engine recording it, or are the
        # round of an engine back from a restart or joining.
        rounds = {}
        for q in asked:
            rounds.setdefault(q["asker"], []).append(q)
        first_round, ends = [], []
        for asker, mine in rounds.items():
            began = mine[0]["asked_at"]
            if began - asked[0]["asked_at"] > 15:
                continue
            round_ = [q for q in mine if q["asked_at"] <= began + 16]
            told = next((q for q in round_ if q["word"] in HOLDS), None)
            if told:
                round_ = [q for q in round_ if q["asked_at"] <= told["asked_at"]]
            first_round += round_
            answered = [q["answered_at"] for q in round_ if q["answered_at"]]
            if answered:
                ends.append(told["answered_at"] if told else max(answered))
        if ends:
            settles.append(max(ends) - asked[0]["asked_at"])
        a["questions"] = len(asked)
        a["first_round"] = len(first_round)
        # Files written at the same time are duplicates; one that starts after
        # the previous one stopped growing continues the programme (take-up).
        a["duplicate"] = a["taken_up"] = False
        a["during_cut"] = False
        for earlier, later in zip(files, files[1:]):
            if later["first"] < earlier["grew"] - 2:
                a["duplicate"] = True
                # Recorded twice because of the cut-off: one file is the cut-off
                # engine's and the programme began before it was back, or the
                # second file began while it was away.
                if cut and ((cut[0] in (earlier["engine"], later["engine"]) and a["start"] <= cut[2] < a["end"]
                             and a["end"] > cut[1]) or
                            cut[1] <= later["first"] <= cut[2] + 5):
                    a["during_cut"] = True
            else:
                a["taken_up"] = True
                a["take_up_delay"] = later["first"] - (killed[1] if killed else earlier["grew"])
        # A copy begun after the programme's first file lacks its beginning:
        # it must never be marked a success.
        a["copies"] = len(files)
        a["later_outcomes"] = [f["outcome"] for f in files[1:]]
        a["later_success"] = any(o == "0x0000" for o in a["later_outcomes"])
        if files:
            latencies.append(files[0]["first"] - a["start"])
            a["latency"] = files[0]["first"] - a["start"]
        a["missed"] = a["wanted"] > 0 and not files
        a["recorded_unwanted"] = a["wanted"] == 0 and bool(files)
        # A repeat recorded while every engine holding the earlier airing could
        # not be asked: nobody could answer "existing", so recording it again is
        # the allowed fault of a cut-off or a death, as a duplicate is then.
        a["held_away"] = False
        if a["recorded_unwanted"]:
            holders = {f["engine"] for b in airings if b["program_id"] == a["program_id"] and b["start"] < a["start"]
                       for f in b["files"]}
            a["held_away"] = bool(holders) and all(away(e, files[0]["first"]) for e in holders)
            a["recorded_unwanted"] = not a["held_away"]
        counts["duplicates"] += a["duplicate"] and not a["during_cut"]
        counts["cut_duplicates"] += a["during_cut"]
        counts["misses"] += a["missed"]
        counts["taken_up"] += a["taken_up"]
        counts["held"] += a["recorded_unwanted"]
        counts["held_away"] += a["held_away"]
        counts["three_files"] += a["copies"] >= 3
        counts["later_success"] += a["later_success"]
        rows.append(a)

    outcomes = {}
    for a in airings:
        for f in a["files"]:
            outcomes[f["outcome"]] = outcomes.get(f["outcome"], 0) + 1
    totals = [a["questions"] for a in airings]
    return {"rows": rows, "counts": counts, "latencies": latencies, "settles": settles, "outcomes": outcomes,
            "questions": len(questions), "unanswered": sum(1 for q in questions if q["word"] is None),
            "per_airing": (statistics.mean(totals) if totals else 0, max(totals) if totals else 0),
            "first_round": statistics.mean([a["first_round"] for a in airings]) if airings else 0,
            "cpu": fleet.cpu_seconds()}


def figure(values, scale=1.0):
    if not values:
        return "-"
    return "{:.1f}/{:.1f}/{:.1f}".format(statistics.median(values) * scale, percentile(values, 99) * scale,
                                        max(values) * scale)


def report_text(result, fleet, label):
    """The table and the one-line summary."""
    lines = [f"{'airing':22s} {'kind':16s} {'len':>4s} {'engines (MB)':26s} {'asked':>5s} {'1st':>3s}"
             f" {'byte s':>6s}  note"]
    for a in result["rows"]:
        who = " ".join(f"e{f['engine'] + 1}({f['bytes'] / 1e6:.1f})" for f in sorted(a["files"], key=lambda f: f["first"]))
        note = []
        if a["missed"]:
            note.append("MISSED")
        if a["duplicate"]:
            note.append("duplicate during the fault" if a["during_cut"] else "DUPLICATE")
        if a["taken_up"]:
            note.append(f"taken up after {a['take_up_delay']:.0f} s")
        if a["recorded_unwanted"]:
            note.append("RECORDED (held already)")
        if a["held_away"]:
            note.append("recorded again: its holder was away")
        if a["wanted"] == 0 and not a["files"]:
            note.append("held already: not recorded")
        if a["copies"] >= 3:
            note.append(f"IN {a['copies']} FILES")
        if a["later_success"]:
            note.append("LATER COPY MARKED SUCCESS")
        outcomes = ",".join(f["outcome"] for f in sorted(a["files"], key=lambda f: f["first"]))
        latency = f"{a['latency']:6.1f}" if "latency" in a else "     -"
        where = f"{a['title']} {time.strftime('%H:%M:%S', time.gmtime(a['start']))}"
        lines.append(f"{where:22s} {a['kind']:16s} {a['end'] - a['start']:4d} {who[:26]:26s}"
                     f" {a['questions']:5d} {a['first_round']:3d} {latency}  {' '.join(note)} [{outcomes}]")
    c = result["counts"]
    cpu = " ".join(f"e{i + 1}={s:.1f}" for i, s in sorted(result["cpu"].items()) if s)
    lines.append(f"CPU seconds per engine: {cpu}")
    lines.append("file outcomes: " + ", ".join(f"{k}: {v}" for k, v in sorted(result["outcomes"].items())))
    summary = (f"{label}: {len(result['rows'])} airings, duplicates {c['duplicates']}, misses {c['misses']}, "
               f"taken up {c['taken_up']}, duplicates during a cut-off or stop {c['cut_duplicates']}, "
               f"in three files or more {c['three_files']}, later copies marked success {c['later_success']}, "
               f"recorded though held {c['held']}, recorded again while its holder was away {c['held_away']}; "
               f"questions {result['questions']} "
               f"({result['per_airing'][0]:.1f}/airing, max {result['per_airing'][1]}, first round "
               f"{result['first_round']:.1f}, unanswered {result['unanswered']}); settle s med/p99/max "
               f"{figure(result['settles'])}; first byte s med/p99/max {figure(result['latencies'])}; "
               f"CPU s total {sum(result['cpu'].values()):.0f}")
    return "\n".join(lines), summary
