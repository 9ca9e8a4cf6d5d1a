"""An engine that says it records a programme must show the programme's file in
its recorded-files document; one that never does is taken up from after two
looks, and one that does is left alone however its document reaches the
asker. The other engine is simulated here: it answers "recording-data" to
every question and serves one of three documents."""

import json
import re
import subprocess
import sys
import time

import pytest

from harness import REPO
from road import Road, event, wait_for

PEER_ID = "3D4E5F60-7182-93A4-B5C6-D7E8F90A1B2C"

# The simulated recorder. Its list (`--document`) is one of: `none`, empty (it
# records nothing: a liar); `earlier`, only an earlier airing of the programme
# (same ProgramID, another StartTime: a liar too); `neighbours`, that earlier
# airing and beside it another programme at this StartTime (still no file of
# this airing); `whole`, this airing's episode in one write, as this engine
# writes it (members in name order); `split`, the same bytes in two writes with
# a pause between, cut just before the StartTime member (more than 63 bytes
# after the ProgramID member), as a slow link or a segmenting network delivers
# them. Every request is logged.
PEER = r'''
import argparse, json, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
sys.path.insert(0, sys.argv.pop(1))
from sim_engine import answer_discovery
from sim_tuner import has_default_route

parser = argparse.ArgumentParser()
for name in ("--address", "--storage-id", "--document", "--log", "--program-id", "--series-id"):
    parser.add_argument(name, required=True)
parser.add_argument("--port", type=int, default=5004)
parser.add_argument("--start-time", type=int, required=True)
options = parser.parse_args()
if has_default_route():
    sys.exit("refusing to run outside a network namespace of the test")
base = f"http://{options.address}:{options.port}"
def episode(program_id, start):
    return ('{"Category":"series","ChannelName":"SIM","ChannelNumber":"5.1","EpisodeNumber":"S01E01",'
            f'"ProgramID":"{program_id}",'
            f'"RecordEndTime":{start + 150},"RecordStartTime":{start},"Resume":0,'
            f'"SeriesID":"{options.series_id}","StartTime":{start},"Title":"Shown",'
            f'"HLSURL":"{base}/recorded/hls?id=00000000000000aa","Filename":"Shown S01E01.mpg",'
            f'"PlayURL":"{base}/recorded/play?id=00000000000000aa","CmdURL":"{base}/recorded/cmd?id=00000000000000aa"}}')
earlier = episode(options.program_id, options.start_time - 86400)
documents = {
    "none": "[]",
    "whole": "[" + episode(options.program_id, options.start_time) + "]",
    "split": "[" + episode(options.program_id, options.start_time) + "]",
    "earlier": "[" + earlier + "]",
    "neighbours": "[" + earlier + "," + episode(options.program_id + "X", options.start_time) + "]",
}
document = documents[options.document].encode()
cut = document.find(b'"StartTime"')

def note(what):
    with open(options.log, "a") as f:
        f.write(json.dumps({"what": what, "time": time.time()}) + "\n")

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0") or 0)) if "Content-Length" in self.headers else self.chunked()
        note("question")
        answer = b'"recording-data"'
        self.send_response(200)
        self.send_header("Content-Type", 'application/json; charset="utf-8"')
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
    def chunked(self):
        while True:
            size = int(self.rfile.readline().strip() or b"0", 16)
            if size == 0:
                self.rfile.readline()
                return
            self.rfile.read(size)
            self.rfile.readline()
    def do_GET(self):
        if self.path.split("?")[0] != "/recorded_files.json":
            self.send_error(404)
            return
        note("document")
        self.send_response(200)
        self.send_header("Content-Type", 'application/json; charset="utf-8"')
        self.send_header("Content-Length", str(len(document)))
        self.end_headers()
        if options.document == "split":
            self.wfile.write(document[:cut])
            self.wfile.flush()
            time.sleep(0.5)
            self.wfile.write(document[cut:])
        else:
            self.wfile.write(document)
        self.wfile.flush()

server = ThreadingHTTPServer((options.address, options.port), Handler)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
threading.Thread(target=answer_discovery, args=(options,), daemon=True).start()
print("ready", flush=True)
time.sleep(240)
'''


@pytest.fixture
def road(lan, engines, tmp_path):
    def make(**kwargs):
        return Road(lan, engines, tmp_path, **kwargs)
    return make


def start_peer(r, e, document):
    """The simulated recorder on a second address of the peers' host: its
    address and a function that reads its request log."""
    k = r.peer_ip.split(".")[2]
    address = f"10.77.{k}.202"
    r.peer_ns.ip("addr", "add", f"{address}/24", "dev", r.peer_device)
    script = r.tmp / "recorder_peer.py"
    script.write_text(PEER)
    log = r.tmp / "recorder_peer.jsonl"
    log.write_text("")
    peer = r.peer_ns.popen([sys.executable, script, REPO / "tools", "--address", address, "--storage-id", PEER_ID,
                            "--document", document, "--log", log, "--program-id", e["ProgramID"],
                            "--series-id", e["SeriesID"], "--start-time", str(e["StartTime"])],
                           stdout=subprocess.PIPE, text=True)
    assert peer.stdout.readline().strip() == "ready"

    def requests(what):
        return [x for x in map(json.loads, log.read_text().splitlines()) if x["what"] == what]
    return address, requests


def run_against(road, document):
    e = event("EP0700", "Shown", "5.1", time.time(), 150)
    r = road(cloud_state={"events": [e]})
    address, requests = start_peer(r, e, document)
    r.start_engine()
    r.wait_log(rf"multistorage: {re.escape(address)} returned recording-data")
    return r, address, requests


@pytest.mark.parametrize("document", [
    "none",
    "earlier",
    "neighbours",
])
def test_a_recorder_that_shows_no_file_of_this_airing_is_taken_up_after_three_looks(road, document):
    r, address, requests = run_against(road, document)
    line = r.wait_log(rf"engine {re.escape(address)}\S* says it records Shown S01E01 \S+ but shows no file of it: taken up",
                      timeout=90)
    assert line
    assert len(requests("document")) >= 3, "taken up only after a third look into its list"
    r.wait_log(r"recording started Shown S01E01", timeout=30)


@pytest.mark.parametrize("document", [
    "whole",
    "split",
])
def test_a_recorder_that_shows_the_file_is_left_alone(road, document):
    r, address, requests = run_against(road, document)
    # The positive sentinel: a fourth poll after the first question, which
    # comes only once the third look into its list (a third failed look
    # takes up at once) has been answered; or the take-up itself.
    wait_for(lambda: len(requests("question")) >= 5 or "shows no file of" in r.log_text(), 150,
             "four polls after the first question")
    assert requests("document"), "its list was looked into"
    text = r.log_text()
    assert "shows no file of" not in text
    assert "recording started Shown" not in text
    status = json.loads(r.curl("/status.json").stdout)
    assert [x for x in status if x.get("State") == "other-storage-data"], status
