#!/usr/bin/env python3
"""A simulated network TV tuner, and a discovery probe, for the engine's tests.

It must run inside a network namespace made for a test (`ip netns exec`, or a
test process that did `unshare -n`); it refuses to start in the host's own
network namespace.

    sim_tuner.py serve [options]     a tuner (or two): discovery on UDP 65001,
                                     lineup JSON and channel streams over HTTP
    sim_tuner.py probe [options]     send one discover request, print the replies

serve options:
    --address IP           HTTP address of the tuner (default 127.0.0.1)
    --port N               HTTP port (default 0: any free one; printed on stdout)
    --device-id HEX        device id (default 1A2B3C4D)
    --auth TEXT            device authentication text (default "sim-auth-<id>")
    --channels LIST        guide numbers, comma-separated (default 2.1,5.1,7.1)
    --rate BYTES           bytes per second of each stream (default 250000)
    --error-channel GN     that channel answers 503 with an X-Quillvane-Error
                           header and closes (on the first tuner only, so a
                           second tuner can take over)
    --error-text TEXT      the error text (default "807 No Tuner Available")
    --stop-after GN=SEC    that channel's stream closes after SEC seconds
    --hold-after GN=BYTES  that channel's stream sends BYTES bytes, then stays
                           open without sending more
    --slow-channel GN      that channel streams 4000 bytes per second (slower
                           than an engine's rate check allows)
    --second-address IP    run a second tuner on this address (same port number)
    --second-device-id HEX its device id (default device id + 1)
    --lineup-delay SEC     answer lineup requests SEC seconds late
    --no-discovery         do not answer discovery (HTTP only)
    --silent-after SEC     stop answering discovery SEC seconds after start
    --ts FILE              stream this transport stream file instead of making
                           one with ffmpeg
    --codec h264|mpeg2     what ffmpeg makes: H.264 + AAC (default, which a
                           browser plays) or MPEG-2 + MP2; each channel gets
                           its own picture with its number drawn on it
    --log FILE             append one line per HTTP answer:
                           "<device id> <method> <path> <status>"
    --continuous           accepted for older scripts: every stream is continuous
                           (see below)
    --lifetime SEC         end after SEC seconds (default 600); also ends when
                           stdin closes (when stdin is a pipe)

The first line on stdout is "ready <port>" once everything listens.

A channel's stream is its clip sent over and over as one stream that runs on,
as a broadcast does: each round's PCR, PTS and DTS are later than the round
before by the clip's length (the span of its time stamps, at least that of its
PCR, in whole pictures), wrapping at 2^33 ticks of 90 kHz; each PID's continuity
counter follows on from the round before, and the discontinuity indicators at
the clip's start mark the first round only.

probe options:
    --to IP                destination (unicast, or 255.255.255.255)
    --interface NAME       for 255.255.255.255: the interface to leave through
    --ask REQUEST          one request, sent in the order given (repeatable):
                           "type=N" (tag 1), "types=1,5" (tag 45), "id=HEX"
                           (tag 2), joined by "+"; "" asks for nothing in
                           particular
    --wait SEC             how long to collect replies (default 1.0)

Each reply is printed as one JSON object per line: {"from": ..., "items":
{"<tag>": value...}} with numbers for tags 1 and 2, a list for tag 45, and
text for the others.
"""
import argparse
import collections
import fcntl
import hashlib
import json
import os
import select
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DISCOVER_PORT = 65001
TYPE_REQUEST, TYPE_REPLY = 2, 3
TAG_TYPE, TAG_ID, TAG_LINEUP, TAG_STORAGE_URL, TAG_BASE, TAG_AUTH, TAG_STORAGE_ID, TAG_MULTI = 1, 2, 39, 40, 42, 43, 44, 45
WILDCARD = 0xFFFFFFFF
PACKET = 188

# ---- discovery packets ------------------------------------------------------


def encode_length(n):
    if n < 0x80:
        return bytes([n])
    if n > 32767:
        raise ValueError("item too long")
    return bytes([0x80 | (n & 0x7F), n >> 7])


def build_packet(packet_type, items):
    """items: list of (tag, bytes)."""
    payload = b"".join(bytes([tag]) + encode_length(len(value)) + value for tag, value in items)
    head = struct.pack(">HH", packet_type, len(payload)) + payload
    return head + struct.pack("<I", zlib.crc32(head) & 0xFFFFFFFF)


def parse_packet(data):
    """(type, [(tag, bytes)]) or None when malformed."""
    if len(data) < 4:
        return None
    packet_type, length = struct.unpack(">HH", data[:4])
    if len(data) < 4 + length + 4:
        return None
    if struct.unpack("<I", data[4 + length:8 + length])[0] != zlib.crc32(data[:4 + length]) & 0xFFFFFFFF:
        return None
    items, p, end = [], 4, 4 + length
    while p < end:
        if end - p < 2:
            return None
        tag, n = data[p], data[p + 1]
        p += 2
        if n & 0x80:
            if p >= end:
                return None
            n = (n & 0x7F) | data[p] << 7
            p += 1
        if end - p < n:
            return None
        items.append((tag, data[p:p + n]))
        p += n
    return packet_type, items


def u32(value):
    return struct.pack(">I", value)


def u32s(value):
    return [struct.unpack(">I", value[i:i + 4])[0] for i in range(0, len(value) - 3, 4)]


def has_default_route():
    """True when a default route leaves through some interface other than lo:
    the host's own namespace has one, a test namespace never does."""
    try:
        with open("/proc/net/route") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if len(fields) > 7 and fields[1] == "00000000" and fields[7] == "00000000" and fields[0] != "lo":
                    return True
        with open("/proc/net/ipv6_route") as f:
            for line in f:
                fields = line.split()
                if len(fields) > 9 and fields[0] == "0" * 32 and fields[1] == "00" and fields[9] != "lo":
                    return True
    except OSError:
        return True
    return False


def refuse_root_namespace():
    try:
        if os.readlink("/proc/self/ns/net") == os.readlink("/proc/1/ns/net"):
            sys.exit("sim_tuner: refusing to run in the host's network namespace")
    except OSError:
        pass  # /proc/1 may be out of reach; the route check below decides
    if has_default_route():
        sys.exit("sim_tuner: refusing to run in a network namespace with a default route (the host's)")


# ---- transport stream content -------------------------------------------------


# Seconds of programme made per channel; the stream repeats it.
CONTENT_SECONDS = 20
# The sound stops a little earlier, so that its last frame (AAC's 1024 or
# MP2's 1152 samples, rounded up, after AAC's leading priming frame) ends
# before the last picture does: the loop's length is then the pictures' own
# and they run on without a gap from one round to the next.
AUDIO_SECONDS = CONTENT_SECONDS - 0.032
# Picture backgrounds, one per channel in lineup order, so channels look apart.
CHANNEL_COLOURS = ["0x1d4e89", "0x7a1f3d", "0x2f6b2f", "0x8a5a00", "0x4b2a7a", "0x006d6f"]


def make_ts(channel="5.1", index=0, codec="h264", rate=250000):
    """Twenty seconds of real MPEG transport stream made by ffmpeg and cached in
    the temporary folder: a moving picture with the channel number drawn on it
    and a tone, H.264 + AAC (what a browser decodes) or MPEG-2 + MP2 (what a
    broadcast sends). The multiplex is padded to the stream's rate, so a player
    of the stream sees the programme go at its own speed."""
    mux_rate = min(rate, 500000) * 8
    name = f"qv_sim_tuner_v3_{codec}_{channel}_{index}_{mux_rate}.ts"
    cache = os.path.join(tempfile.gettempdir(), name)
    # Tests side by side start tuners at once: one of them makes the file, the others wait for it.
    with open(cache + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(cache) and os.path.getsize(cache) >= 100 * PACKET:
            return open(cache, "rb").read()
        return make_ts_file(cache, channel, index, codec, mux_rate)


def make_ts_file(cache, channel, index, codec, mux_rate):
    colour = CHANNEL_COLOURS[index % len(CHANNEL_COLOURS)]
    picture = f"color=c={colour}:size=320x240:rate=25[bg];testsrc2=size=120x90:rate=25[pattern];" \
              f"[bg][pattern]overlay=x='(W-w)*(1+sin(t))/2':y='H-h-8'"
    label = (f",drawtext=text='CH {channel}':fontcolor=white:fontsize=40:x=(w-tw)/2:y=30:box=1:boxcolor=black@0.4,"
             "drawtext=text='%{pts\\:hms}':fontcolor=white:fontsize=18:x=(w-tw)/2:y=84")
    codecs = {
        "h264": ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
                 "-g", "25", "-b:v", "600k", "-maxrate", "600k", "-bufsize", "600k", "-c:a", "aac", "-b:a", "96k"],
        "mpeg2": ["-c:v", "mpeg2video", "-g", "25", "-b:v", "900k", "-maxrate", "900k", "-bufsize", "900k",
                  "-c:a", "mp2", "-b:a", "128k"],
    }[codec]
    fd, partial = tempfile.mkstemp(suffix=".ts", dir=tempfile.gettempdir())
    os.close(fd)
    tone = 330 + 110 * (index % 6)
    for graph in (picture + label, picture):  # without drawtext when ffmpeg has no fonts
        command = [
            "ffmpeg", "-nostdin", "-loglevel", "error", "-y",
            "-f", "lavfi", "-i", graph,
            "-f", "lavfi", "-t", str(AUDIO_SECONDS), "-i", f"sine=frequency={tone}:sample_rate=48000",
            "-t", str(CONTENT_SECONDS), *codecs, "-f", "mpegts", "-muxrate", str(mux_rate), partial,
        ]
        if subprocess.run(command, timeout=300).returncode == 0:
            break
    else:
        raise SystemExit("sim_tuner: ffmpeg could not make the channel content")
    os.replace(partial, cache)
    return open(cache, "rb").read()


# ---- a loop that runs on like a broadcast ------------------------------------------

TICKS_MASK = (1 << 33) - 1  # PCR bases, PTS and DTS count 90 kHz ticks modulo 2^33
ROUNDS_KEPT = 3  # rounds of a loop kept ready; connections a round or two apart share them


def _signed_ticks(value):
    """A difference of two 33-bit time stamps as a signed number of ticks."""
    value &= TICKS_MASK
    return value - (1 << 33) if value >= 1 << 32 else value


def _read_ticks(data, at):
    """The 33-bit PTS or DTS at `at` (five bytes with their marker bits)."""
    return ((data[at] >> 1) & 0x07) << 30 | data[at + 1] << 22 | (data[at + 2] >> 1) << 15 \
        | data[at + 3] << 7 | data[at + 4] >> 1


def _write_ticks(data, at, value):
    data[at] = (data[at] & 0xF0) | ((value >> 29) & 0x0E) | 1
    data[at + 1] = (value >> 22) & 0xFF
    data[at + 2] = ((value >> 14) & 0xFE) | 1
    data[at + 3] = (value >> 7) & 0xFF
    data[at + 4] = ((value << 1) & 0xFE) | 1


def _read_pcr_base(data, at):
    return data[at] << 25 | data[at + 1] << 17 | data[at + 2] << 9 | data[at + 3] << 1 | data[at + 4] >> 7


def _write_pcr_base(data, at, value):
    """The base only: the 27 MHz extension (0 to 299) and the reserved bits stay."""
    data[at:at + 4] = (value >> 1).to_bytes(4, "big")
    data[at + 4] = (data[at + 4] & 0x7F) | (value & 1) << 7


class LoopedContent:
    """A transport stream clip sent over and over as one stream that runs on,
    the way a broadcast does: round r of the loop is the clip with every PCR,
    PTS and DTS moved on by r times the clip's length in 90 kHz ticks (modulo
    2^33, so they wrap as a real stream's do) and every PID's continuity
    counter moved on by r times that PID's advance over one clip, so the
    counters follow on from one round to the next.

    The clip is read once: where each counter, PCR and time stamp lies. A
    round's bytes are made when a connection first needs them and kept for the
    next connections (ROUNDS_KEPT of them); the object is shared by the
    connections of every channel that sends this clip."""

    def __init__(self, data):
        self.data = bytes(data[: len(data) // PACKET * PACKET])
        self.counters = {}      # pid -> offsets of its packets' counter bytes
        self.advance = {}       # pid -> its counter's step over one round (0..15)
        self.clocks = []        # (offset, base) of each PCR and OPCR
        self.stamps = []        # (offset, ticks) of each PTS and DTS
        self.discontinuities = []  # offsets of the flags of a PID's leading packets marked discontinuous
        self.length = 0         # the clip's length in 90 kHz ticks
        self._lock = threading.Lock()
        self._rounds = collections.OrderedDict()  # round -> its bytes (read-only), the latest used last
        self._was_read = False  # read on first use: "ready" must not wait for it on a busy machine

    def _read(self):
        data = self.data
        first_count, last_count, started = {}, {}, set()
        streams = {}  # pid -> [stream id, [(pts, PES payload bytes)], bytes of the PES being read]
        clock_run = []  # (offset, base) of the PCRs, for the fallback length
        for at in range(0, len(data), PACKET):
            if data[at] != 0x47:
                continue
            pid = (data[at + 1] & 0x1F) << 8 | data[at + 2]
            if pid == 0x1FFF:
                continue
            flags = data[at + 3]
            self.counters.setdefault(pid, []).append(at + 3)
            payload, end = at + 4, at + PACKET
            if flags & 0x20 and data[payload]:
                field = data[payload + 1]
                if field & 0x80 and pid not in started:
                    self.discontinuities.append(payload + 1)
                where = payload + 2
                if field & 0x10 and where + 6 <= end:
                    self.clocks.append((where, _read_pcr_base(data, where)))
                    clock_run.append((at, self.clocks[-1][1]))
                    where += 6
                if field & 0x08 and where + 6 <= end:
                    self.clocks.append((where, _read_pcr_base(data, where)))
            if not flags & 0x10:
                continue  # adaptation only: the counter does not step
            started.add(pid)
            first_count.setdefault(pid, flags & 0x0F)
            last_count[pid] = flags & 0x0F
            if flags & 0x20:
                payload += 1 + data[payload]
            if payload >= end:
                continue
            stream = streams.get(pid)
            if data[at + 1] & 0x40 and data[payload:payload + 3] == b"\0\0\1" and payload + 9 <= end:
                stream_id = data[payload + 3]
                # stream ids without the optional PES header: map, padding, private 2, ECM, EMM, directory, DSM-CC, H.222.1 E
                if stream_id not in (0xBC, 0xBE, 0xBF, 0xF0, 0xF1, 0xF2, 0xF8, 0xFF) and data[payload + 7] & 0x80:
                    pts_at = payload + 9
                    if pts_at + 5 <= end:
                        self.stamps.append((pts_at, _read_ticks(data, pts_at)))
                        if stream is None:
                            stream = streams[pid] = [stream_id, [], 0]
                        stream[1].append((self.stamps[-1][1], 0))
                        stream[2] = 0
                    if data[payload + 7] & 0x40 and pts_at + 10 <= end:
                        self.stamps.append((pts_at + 5, _read_ticks(data, pts_at + 5)))
            if stream is not None:
                stream[2] += end - payload
                stream[1][-1] = (stream[1][-1][0], stream[2])
        for pid, count in first_count.items():
            self.advance[pid] = (last_count[pid] + 1 - count) & 0x0F
        self.length = self._loop_ticks(streams, clock_run)

    def _loop_ticks(self, streams, clock_run):
        """The clip's length in ticks: the span of each stream's time stamps
        plus its last PES's own duration, the longest of them so no stream
        overlaps itself at a seam, and longer than the span of its PCRs,
        rounded up to whole video frames so the pictures keep their cadence.
        Without time stamps, the PCR's slope over the clip's bytes; without
        either, 0."""
        frame, longest = 0, 0
        for stream_id, pes, _ in streams.values():
            if len(pes) < 2:
                continue
            origin = pes[0][0]
            times = sorted(_signed_ticks(pts - origin) for pts, _ in pes)
            steps = [b - a for a, b in zip(times, times[1:]) if b > a]
            if not steps:
                continue
            if 0xE0 <= stream_id <= 0xEF:  # video: one picture a PES
                interval = max(set(steps), key=steps.count)
                frame = max(frame, interval)
                last = interval
            else:  # audio and the rest: PES of several frames; the last one's duration from its bytes
                span = _signed_ticks(pes[-1][0] - origin)
                sent = sum(size for _, size in pes[:-1])
                last = -(-pes[-1][1] * span // sent) if span > 0 and sent else max(steps)
            longest = max(longest, times[-1] - times[0] + last)
        clock_span = 0
        if len(clock_run) >= 2:
            (at0, base0), (at1, base1) = clock_run[0], clock_run[-1]
            clock_span = _signed_ticks(base1 - base0)
            if not longest and at1 > at0 and clock_span > 0:
                return round(clock_span * len(self.data) / (at1 - at0))
        if not longest:
            return 0
        # the next round's first PCR comes after this round's last one, even
        # when the clip's multiplex ran longer than its programme
        longest = max(longest, clock_span + 1)
        return -(-longest // frame) * frame if frame else longest

    def round(self, number):
        """The bytes of round `number` (0 is the clip as it is) as a read-only
        memoryview."""
        with self._lock:
            if not self._was_read:
                self._read()
                self._was_read = True
            made = self._rounds.get(number)
            if made is None:
                made = self._make(number)
            self._rounds[number] = made
            self._rounds.move_to_end(number)
            while len(self._rounds) > ROUNDS_KEPT:
                self._rounds.popitem(last=False)
            return made

    def _make(self, number):
        shift = number * self.length & TICKS_MASK
        steps = {pid: number * step & 0x0F for pid, step in self.advance.items()}
        if not shift and not any(steps.values()) and (number == 0 or not self.discontinuities):
            return memoryview(self.data)
        data = bytearray(self.data)
        for pid, step in steps.items():
            if step:
                table = bytes((b & 0xF0) | ((b + step) & 0x0F) for b in range(256))
                for at in self.counters[pid]:
                    data[at] = table[data[at]]
        if shift:
            for at, base in self.clocks:
                _write_pcr_base(data, at, (base + shift) & TICKS_MASK)
            for at, ticks in self.stamps:
                _write_ticks(data, at, (ticks + shift) & TICKS_MASK)
        if number:
            # the clip's start is no discontinuity once the stream runs on into it
            for at in self.discontinuities:
                data[at] &= 0x7F
        return memoryview(data).toreadonly()


# ---- one tuner ------------------------------------------------------------------


class Tuner:
    def __init__(self, options, address, device_id):
        self.options = options
        self.address = address
        self.device_id = device_id
        self.auth = options.auth or f"sim-auth-{device_id:08X}"
        self.port = 0
        self.host = f"[{address}]" if ":" in address else address

    @property
    def base_url(self):
        return f"http://{self.host}:{self.port}"

    def lineup(self):
        channels = [
            {"GuideNumber": gn, "GuideName": f"Sim {gn}", "URL": f"{self.base_url}/auto/v{gn}"}
            for gn in self.options.channels
        ]
        body = json.dumps(channels).encode()
        return body, hashlib.sha1(body).hexdigest()[:20]

    def reply(self):
        return build_packet(TYPE_REPLY, [
            (TAG_TYPE, u32(1)), (TAG_ID, u32(self.device_id)), (TAG_BASE, self.base_url.encode()),
            (TAG_LINEUP, (self.base_url + "/lineup.json").encode()), (TAG_AUTH, self.auth.encode()),
        ])

    def wants(self, items):
        """Whether a request's items ask for this tuner."""
        for tag, value in items:
            if tag == TAG_TYPE and len(value) >= 4 and u32s(value)[0] not in (1, WILDCARD):
                return False
            if tag == TAG_MULTI and not any(t in (1, WILDCARD) for t in u32s(value)):
                return False
            if tag == TAG_ID and len(value) >= 4 and u32s(value)[0] not in (self.device_id, WILDCARD):
                return False
        return True


def make_handler(tuner, loops, log_lock, stopping):
    options = tuner.options

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def send_response(self, code, message=None):
            if options.log:
                with log_lock, open(options.log, "a") as f:
                    f.write(f"{tuner.device_id:08X} {self.command} {self.path} {code}\n")
            super().send_response(code, message)

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            if path == "/lineup.json":
                return self.lineup()
            if path.startswith("/auto/v"):
                return self.stream(path[len("/auto/v"):])
            self.send_error(404)

        def lineup(self):
            if options.lineup_delay:
                time.sleep(options.lineup_delay)
            body, etag = tuner.lineup()
            # the engine sends back the ETag it was given between double quotes
            if self.headers.get("If-None-Match") == f'"{etag}"':
                self.send_response(304)
                self.send_header("ETag", etag)
                self.end_headers()
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("ETag", etag)
            self.end_headers()
            self.wfile.write(body)

        def stream(self, guide_number):
            if guide_number not in options.channels:
                self.send_response(404)
                self.send_header("X-Quillvane-Error", "804 Unknown Channel")
                self.end_headers()
                return
            if guide_number == options.error_channel and tuner.device_id == options.device_id:
                self.send_response(503)
                self.send_header("X-Quillvane-Error", options.error_text)
                self.end_headers()
                return
            content = loops[guide_number]
            rate = 4000 if guide_number == options.slow_channel else options.rate
            stop_after = options.stop_after.get(guide_number)
            hold_after = options.hold_after.get(guide_number)
            self.send_response(200)
            self.send_header("Content-Type", "video/mp2t")
            self.end_headers()
            started = time.monotonic()
            sent, position, number = 0, 0, 0
            loop = content.round(0)
            piece = max(PACKET, (rate // 20) // PACKET * PACKET)  # about 50 ms of data
            while not stopping.is_set():
                elapsed = time.monotonic() - started
                if stop_after is not None and elapsed >= stop_after:
                    break
                due = int(elapsed * rate)
                if hold_after is not None and due > hold_after:
                    due = hold_after  # the connection stays open, silent
                n = min(piece, due - sent)
                # a whole piece at a time (the last before a hold may be short):
                # writing the few bytes due at every look kept a core busy
                if n <= 0 or (n < piece and due != hold_after):
                    time.sleep(min(0.05, (sent + piece - due) / rate))
                    continue
                try:
                    while n:
                        # whole slices of a prepared round: no per-packet work at high rates
                        step = min(n, len(loop) - position)
                        self.wfile.write(loop[position:position + step])
                        position += step
                        n -= step
                        sent += step
                        if position == len(loop):
                            number, position = number + 1, 0
                            loop = content.round(number)
                    self.wfile.flush()
                except OSError:
                    return
            self.close_connection = True

    return Handler


def serve(options):
    refuse_root_namespace()
    if options.ts:
        fixed = open(options.ts, "rb").read()
        contents = {gn: fixed for gn in options.channels}
    else:
        contents = {gn: make_ts(gn, i, options.codec, options.rate) for i, gn in enumerate(options.channels)}
    # Channels that send the same clip share its rounds.
    shared = {}
    loops = {}
    for gn, data in contents.items():
        if id(data) not in shared:
            shared[id(data)] = LoopedContent(data)
        loops[gn] = shared[id(data)]
    stopping = threading.Event()
    log_lock = threading.Lock()
    tuners = [Tuner(options, options.address, options.device_id)]
    if options.second_address:
        second_id = options.second_device_id or (options.device_id + 1)
        tuners.append(Tuner(options, options.second_address, second_id))
    servers = []
    port = options.port
    for tuner in tuners:
        server_class = ThreadingHTTPServer
        if ":" in tuner.address:
            class V6(ThreadingHTTPServer):
                address_family = socket.AF_INET6
            server_class = V6
        server_class.daemon_threads = True
        server = server_class((tuner.address, port), make_handler(tuner, loops, log_lock, stopping))
        tuner.port = server.server_address[1]
        port = tuner.port  # the second tuner takes the same port number
        servers.append(server)
        threading.Thread(target=server.serve_forever, daemon=True).start()

    udp = None
    if not options.no_discovery:
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        udp.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        udp.bind(("0.0.0.0", DISCOVER_PORT))
    print(f"ready {tuners[0].port}", flush=True)
    # the clips are read now, after "ready" (a tenth of a second each, many
    # seconds when the machine is busy), unless a stream asks first
    threading.Thread(target=lambda: [content.round(0) for content in shared.values()], daemon=True).start()

    started = time.monotonic()
    deadline = started + options.lifetime
    try:
        watch_stdin = stat.S_ISFIFO(os.fstat(sys.stdin.fileno()).st_mode)
    except (OSError, ValueError, AttributeError):
        watch_stdin = False
    try:
        while time.monotonic() < deadline:
            readers = [udp] if udp else []
            if watch_stdin:
                readers.append(sys.stdin)
            if not readers:
                time.sleep(0.5)
                continue
            ready, _, _ = select.select(readers, [], [], 0.5)
            if watch_stdin and sys.stdin in ready and not os.read(sys.stdin.fileno(), 64):
                break
            if udp in ready:
                data, source = udp.recvfrom(1500)
                silent = options.silent_after is not None and time.monotonic() - started >= options.silent_after
                parsed = parse_packet(data)
                if silent or not parsed or parsed[0] != TYPE_REQUEST:
                    continue
                for tuner in tuners:
                    if tuner.wants(parsed[1]):
                        udp.sendto(tuner.reply(), source)
    except KeyboardInterrupt:
        pass
    finally:
        stopping.set()
        for server in servers:
            server.shutdown()


# ---- probe ----------------------------------------------------------------------


def request_items(asked):
    """Items of a request from "type=5", "types=1,5", "id=FFFFFFFF", joined by
    "+"; an empty text asks for nothing in particular."""
    items = []
    for part in filter(None, asked.split("+")):
        name, _, value = part.partition("=")
        if name == "type":
            items.append((TAG_TYPE, u32(int(value, 0))))
        elif name == "types":
            items.append((TAG_MULTI, b"".join(u32(int(t, 0)) for t in value.split(","))))
        elif name == "id":
            items.append((TAG_ID, u32(int(value, 16))))
        else:
            raise SystemExit(f"unknown request part {part!r}")
    return items


def probe(options):
    refuse_root_namespace()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    if options.interface:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, options.interface.encode())
    s.bind(("0.0.0.0", 0))
    for asked in options.ask or [""]:
        s.sendto(build_packet(TYPE_REQUEST, request_items(asked)), (options.to, DISCOVER_PORT))
    deadline = time.monotonic() + options.wait
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([s], [], [], left)
        if not ready:
            break
        data, source = s.recvfrom(1500)
        parsed = parse_packet(data)
        if not parsed:
            print(json.dumps({"from": source[0], "malformed": True}), flush=True)
            continue
        out = {}
        for tag, value in parsed[1]:
            if tag in (TAG_TYPE, TAG_ID):
                out[str(tag)] = u32s(value)[0] if len(value) >= 4 else None
            elif tag == TAG_MULTI:
                out[str(tag)] = u32s(value)
            else:
                out[str(tag)] = value.decode(errors="replace")
        print(json.dumps({"from": source[0], "type": parsed[0], "items": out}), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    s = commands.add_parser("serve")
    s.add_argument("--address", default="127.0.0.1")
    s.add_argument("--port", type=int, default=0)
    s.add_argument("--device-id", type=lambda v: int(v, 16), default=0x1A2B3C4D)
    s.add_argument("--auth")
    s.add_argument("--channels", type=lambda v: [c for c in v.split(",") if c], default=["2.1", "5.1", "7.1"])
    s.add_argument("--rate", type=int, default=250000)
    s.add_argument("--error-channel")
    s.add_argument("--error-text", default="807 No Tuner Available")
    s.add_argument("--stop-after", action="append", default=[])
    s.add_argument("--hold-after", action="append", default=[])
    s.add_argument("--slow-channel")
    s.add_argument("--second-address")
    s.add_argument("--second-device-id", type=lambda v: int(v, 16))
    s.add_argument("--lineup-delay", type=float, default=0)
    s.add_argument("--no-discovery", action="store_true")
    s.add_argument("--silent-after", type=float)
    s.add_argument("--ts")
    s.add_argument("--codec", choices=["h264", "mpeg2"], default="h264")
    s.add_argument("--continuous", action="store_true")
    s.add_argument("--log")
    s.add_argument("--lifetime", type=float, default=600)
    p = commands.add_parser("probe")
    p.add_argument("--to", required=True)
    p.add_argument("--interface")
    p.add_argument("--ask", action="append", help='a request: "type=5", "types=1,5", "id=FFFFFFFF", joined by "+"')
    p.add_argument("--wait", type=float, default=1.0)
    options = parser.parse_args()
    if options.command == "serve":
        options.stop_after = {k: float(v) for k, v in (item.split("=", 1) for item in options.stop_after)}
        options.hold_after = {k: int(v) for k, v in (item.split("=", 1) for item in options.hold_after)}
        serve(options)
    else:
        probe(options)


if __name__ == "__main__":
    main()
