"""Headless Chromium driven over its DevTools pipe, inside a test namespace.

Chromium reads protocol messages from descriptor 3 and writes its answers to
descriptor 4, each a JSON text ended by a zero byte. Only a handful of commands
are needed: open a page, evaluate script in it, close the browser."""

import json
import os
import re
import select
import shutil
import subprocess
import tempfile
import time

CHROMIUM = shutil.which("chromium")

FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--remote-debugging-pipe",
]


class BrowserError(Exception):
    pass


class NamespaceHost:
    """Just enough of a harness host for the browser: start a process in the
    network namespace of that name."""

    def __init__(self, name):
        self.name = name
        self.processes = []

    def popen(self, args, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        process = subprocess.Popen(["ip", "netns", "exec", self.name, *map(str, args)], **kwargs)
        self.processes.append(process)
        return process


class Browser:
    def __init__(self, namespace, log_path):
        self.profile = tempfile.mkdtemp(prefix="qvt-chromium-")
        to_browser_read, self.to_browser = os.pipe()
        self.from_browser, from_browser_write = os.pipe()

        def descriptors():
            os.dup2(to_browser_read, 3)
            os.dup2(from_browser_write, 4)

        self.log = open(log_path, "wb")
        self.process = namespace.popen(
            [CHROMIUM, *FLAGS, f"--user-data-dir={self.profile}", "about:blank"],
            preexec_fn=descriptors, close_fds=False, stdout=self.log, stderr=subprocess.STDOUT,
        )
        os.close(to_browser_read)
        os.close(from_browser_write)
        self.pending = b""
        self.next_id = 1
        self.session = None
        self.targets = {}  # session -> target of each open tab

    # ---- the pipe -------------------------------------------------------------------

    def _send(self, message):
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self.to_browser, data):]

    def _receive(self, deadline):
        while b"\0" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserError("no answer from the browser in time")
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if ready:
                chunk = os.read(self.from_browser, 65536)
                if not chunk:
                    raise BrowserError("the browser closed its pipe")
                self.pending += chunk
        message, _, self.pending = self.pending.partition(b"\0")
        return json.loads(message)

    def command(self, method, params=None, session=True, timeout=60):
        """Send one command and wait for its answer; its result."""
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        self.next_id += 1
        self._send(message)
        deadline = time.monotonic() + timeout
        while True:
            answer = self._receive(deadline)
            if answer.get("id") == message["id"]:
                if "error" in answer:
                    raise BrowserError(f"{method}: {answer['error']}")
                return answer.get("result", {})

    # ---- pages ------------------------------------------------------------------------

    def open(self, url, preload=None):
        """Open `url` in a new tab, which becomes the current one. `preload` is
        script run in every document of the tab before the page's own."""
        target = self.command("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.command("Target.attachToTarget", {"targetId": target, "flatten": True},
                                    session=False)["sessionId"]
        self.targets[self.session] = target
        self.command("Page.enable")
        if preload:
            self.command("Page.addScriptToEvaluateOnNewDocument", {"source": preload})
        self.command("Page.navigate", {"url": url})

    def activate(self, session):
        """Make the tab of `session` the current one and bring it to the front,
        where a person would click (a tab behind others may pause its video)."""
        self.session = session
        self.command("Page.bringToFront")

    def close_tabs(self):
        """Close every tab opened with open()."""
        for session in list(self.targets):
            self.close_tab(session)

    def close_tab(self, session=None):
        """Close a tab (the current one by default); what it loads or plays ends with it."""
        session = session or self.session
        target = self.targets.pop(session, None)
        if target:
            self.command("Target.closeTarget", {"targetId": target}, session=False)
        if session == self.session:
            self.session = None

    def evaluate(self, expression):
        """The value of a script expression in the page (promises are awaited)."""
        result = self.command("Runtime.evaluate",
                              {"expression": expression, "returnByValue": True, "awaitPromise": True})
        if "exceptionDetails" in result:
            raise BrowserError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, timeout=15):
        """Evaluate until the value is truthy; the value."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise BrowserError(f"{expression} stayed {value!r} for {timeout} s")
            time.sleep(0.1)

    def close(self):
        try:
            self.command("Browser.close", session=False, timeout=5)
        except (BrowserError, OSError):
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)
        for fd in (self.to_browser, self.from_browser):
            try:
                os.close(fd)
            except OSError:
                pass
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)


def _video(box):
    return f"document.querySelector('{box} video')"


def wait_for_playing(browser, box):
    """The video element in `box` plays on (its time passes half a second, then
    one more) without a problem shown; a BrowserError says what the page showed."""
    video = _video(box)
    problems = f"Array.from(document.querySelectorAll('{box} .problem')).map(p => p.textContent)"
    try:
        first = browser.wait_for(
            f"(() => {{ const v = {video}; return v && v.currentTime > 0.5 && v.currentTime; }})()", timeout=60)
        browser.wait_for(f"{video}.currentTime > {first} + 1.0", timeout=30)
    except BrowserError as error:
        raise BrowserError(f"{error}; the page says {browser.evaluate(problems)}") from error
    shown = browser.evaluate(problems)
    if shown:
        raise BrowserError(f"the page says {shown}")


def picture(browser, box):
    """The picture the video element in `box` shows now, as 32 x 24 grey
    levels drawn through a canvas; None before it has a picture."""
    return browser.evaluate(f"""(() => {{
        const v = {_video(box)};
        if (!v || !v.videoWidth) return null;
        const canvas = document.createElement('canvas');
        canvas.width = 32;
        canvas.height = 24;
        const context = canvas.getContext('2d');
        context.drawImage(v, 0, 0, 32, 24);
        const data = context.getImageData(0, 0, 32, 24).data;
        const grey = [];
        for (let i = 0; i < data.length; i += 4) grey.push(Math.round((data[i] + data[i + 1] + data[i + 2]) / 3));
        return grey;
    }})()""")


def _frames(box):
    return f"{_video(box)}.getVideoPlaybackQuality().totalVideoFrames"


def frames(browser, box):
    """The video frames the element in `box` has decoded so far."""
    return browser.evaluate(_frames(box))


def shows_moving_picture(browser, box):
    """The video in `box` shows a picture, not one flat colour, and a moment
    later a different one while more frames are decoded; a BrowserError
    otherwise."""
    browser.wait_for(f"(() => {{ const v = {_video(box)}; return v && v.videoWidth > 0; }})()")
    first = picture(browser, box)
    if not first or max(first) - min(first) < 40:
        raise BrowserError(f"the video shows no picture: grey levels {min(first or [0])} to {max(first or [0])}")
    decoded = frames(browser, box)
    browser.wait_for(f"{_frames(box)} >= {decoded} + 10", timeout=30)
    deadline = time.monotonic() + 30
    while sum(abs(a - b) for a, b in zip(first, picture(browser, box))) == 0:
        if time.monotonic() > deadline:
            raise BrowserError("the picture stands still")
        time.sleep(0.2)


def seek(browser, box, target):
    """Seek the video in `box` to `target` seconds, as its controls do; the
    position once the browser has finished seeking."""
    return browser.evaluate(f"""new Promise(resolve => {{
        const v = {_video(box)};
        v.addEventListener('seeked', () => resolve(v.currentTime), {{once: true}});
        v.currentTime = {target};
    }})""")


def live_position(browser, box):
    """Where the live video in `box` plays: its seconds from the start of the
    window it may seek in, and to its end (the newest segment's end)."""
    return browser.evaluate(f"""(() => {{
        const v = {_video(box)};
        const r = v.seekable;
        if (!r.length) return null;
        return {{behindStart: v.currentTime - r.start(0), toEdge: r.end(r.length - 1) - v.currentTime,
                 duration: v.duration}};
    }})()""")


# How far behind the newest segment's end a live video plays at its closest:
# the page starts 18 s behind (hls.js would start three 10 s target durations
# behind), and the distance shrinks as the video plays until the engine adds
# the next segment of about 6 s.
LIVE_EDGE_SECONDS = 18
# One segment and a margin: the distance goes through its whole cycle.
LIVE_EDGE_LOOK_SECONDS = 9


def live_window(playlist):
    """The seconds a live HLS playlist's text lists."""
    return sum(float(seconds) for seconds in re.findall(r"^#EXTINF:([\d.]+),", playlist, re.M))


def starts_at_the_live_edge(browser, box, window):
    """The live video in `box` plays near its window's end, not at its start
    (the window, of `window` seconds and more, reaches back further): looked
    at for a while, its least distance to the end. The positions, or a
    BrowserError."""
    positions = []
    deadline = time.monotonic() + LIVE_EDGE_LOOK_SECONDS
    while time.monotonic() < deadline:
        positions.append(live_position(browser, box))
        time.sleep(0.5)
    closest = min((p["toEdge"] for p in positions if p), default=None)
    if not all(positions) or positions[-1]["behindStart"] + positions[-1]["toEdge"] < window - 8 \
            or closest > LIVE_EDGE_SECONDS:
        raise BrowserError(f"the live video does not play at the live edge of its {window} s window: "
                           f"{positions[0]} ... {positions[-1]}, at least {closest} s from the end")
    return positions
