#!/usr/bin/env python3
"""Preview of the website without the engine: serves website/ on loopback with
the server-side include codes replaced by sample output in the engine's own
shapes, a sample library behind /recorded_files.json and a /recorded/cmd that
accepts every command. For looking at the pages in a browser while editing them.

    build_tools/website_preview.py [--port 8765] [--empty]

Only binds 127.0.0.1. --empty serves a library without recordings. A page asked
with the query _nojs comes without its scripts, as a browser without them shows it.
"""
import argparse
import http.server
import json
import os
import re
import time
import urllib.parse

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "website")
MARKER = re.compile(r"<!--#ssi (\d+)-->")

NOW = int(time.time())
DAY = 86400


def block(title, rows):
    out = '<div class="B C" style="background: #c0c0c0">\n<div class="T">%s</div>\n<table>\n' % title
    for row in rows:
        if row is None:
            out += '<tr class="L"><td colspan="2"></td></tr>\n'
        else:
            out += "<tr><td>%s</td><td>%s</td></tr>\n" % row
    return out + "</table>\n</div>\n"


def wide(id, title, heads, rows, empty):
    """A DVR page table in the engine's shape."""
    out = '<div class="B wide" id="%s">\n<div class="T">%s</div>\n<table>\n<tr>%s</tr>\n' % (
        id, title, "".join("<th>%s</th>" % h for h in heads))
    for row in rows:
        out += "<tr>%s</tr>\n" % "".join(cell if cell.startswith("<td") else "<td>%s</td>" % cell for cell in row)
    if not rows:
        out += '<tr class="none"><td colspan="%d">%s</td></tr>\n' % (len(heads), empty)
    return out + "</table>\n</div>\n"


def watch(number):
    return '<td><button type="button" class="watch" data-channel="%s">Watch</button></td>' % number


def episode(series, title, number, start, minutes, **extra):
    item = {
        "Category": series.get("Category", "series"),
        "ChannelName": "KQVN",
        "ChannelNumber": "5.1",
        "EpisodeNumber": number,
        "EpisodeTitle": title,
        "ProgramID": "EP%08d" % (abs(hash(title)) % 10**8),
        "RecordEndTime": start + minutes * 60 + 30,
        "RecordStartTime": start - 30,
        "RecordSuccess": 1,
        "SeriesID": series["SeriesID"],
        "StartTime": start,
        "Synopsis": "Sample synopsis of this episode, long enough to wrap on a phone so that "
        "the line height and the spacing of the card can be judged.",
        "Title": series["Title"],
    }
    item.update(extra)
    for key in [k for k, v in item.items() if v is None]:
        del item[key]
    item["Filename"] = "%s %s.mpg" % (series["Title"], number)
    file_id = "%016x" % (abs(hash(item["Filename"])) % 2**64)
    item["PlayURL"] = "/recorded/play?id=" + file_id
    item["HLSURL"] = "/recorded/hls?id=" + file_id
    item["CmdURL"] = "/recorded/cmd?id=" + file_id
    return item


def sample_library():
    names = [
        ("Harbour Lights", "series"), ("The Long Field", "series"), ("Night Kitchen", "series"),
        ("Evening News", "news"), ("Copper & Tide", "series"), ("A River in Winter", "movie"),
        ("Garden Hour", "series"), ("Match of the Week", "sport"), ("Star <Maps>", "series"),
    ]
    library = []
    for i, (title, category) in enumerate(names):
        series = {"SeriesID": "C%06d" % (1000 + i), "Title": title, "Category": category}
        episodes = []
        for k in range(3 if category != "movie" else 1):
            start = NOW - (i * 2 + k * 7) * DAY - 3600 * 20
            extra = {}
            if category == "movie":
                extra = {"EpisodeNumber": None, "EpisodeTitle": None}
            if k == 1 or (k == 0 and i % 3 == 1):
                extra["Resume"] = 1260
            if i == 2 and k == 2:
                extra.update(RecordSuccess=None, RecordError="0x0004: Partial recording")
            episodes.append(episode(series, "Episode %d of %s" % (3 - k, title),
                                    "S01E%02d" % (3 - k), start, 58, **extra))
        if i == 0:
            episodes.insert(0, episode(series, "Tonight's Episode", "S01E04", NOW - 1800, 60,
                                       RecordSuccess=None, RecordEndTime=NOW + 1800))
        library.append((series, episodes))
    return library


def series_item(series, episodes):
    newest = episodes[0]
    item = {"SeriesID": series["SeriesID"], "Title": series["Title"], "Category": series["Category"],
            "StartTime": newest["StartTime"]}
    if not newest.get("Resume"):
        item["New"] = 1
    item["EpisodesURL"] = "/recorded_files.json?SeriesID=" + series["SeriesID"]
    return item


LOG = "\n".join([
    "20250815-06:00:01 System: Quillvane RECORD 20250815 starting",
    "20250815-06:00:02 System: StorageID: 3F2A61C0-7B1D-4E55-9A0C-1D2E3F405162",
    "20250815-06:00:03 Recording: event download: 42 events",
    "20250815-19:59:30 Recording: start Harbour Lights S01E04 on 5.1 (tuner 10A3C2F1-1)",
    "20250815-20:00:12 Playback: play Garden Hour S01E02 to 192.168.1.23",
    "20250815-20:58:40 Recorded: Night Kitchen S01E01: 0x0004: Partial recording",
] * 4) + "\n"


class Handler(http.server.SimpleHTTPRequestHandler):
    library = []

    def log_message(self, format, *args):
        pass

    def codes(self):
        return {
            1: "00000000", 2: "00000000-0000-0000-0000-000000000000", 3: "", 4: "Quillvane", 5: "qvrn",
            6: "Quillvane DMS", 7: "Quillvane RECORD", 8: "Orvellstone", 9: "https://www.orvellstone.example/",
            10: "20250815", 11: "192.168.1.40", 14: "Quillvane/1.0",
            15: '<li><a href="/recorded_files.html">Recorded Files</a></li>\n'
                '<li><a href="/dvr.html">DVR Status</a></li>\n'
                '<li><a href="/system.html">System Menu</a></li>\n',
            16: block("System Status", [
                ("Version", "20250815"), ("Storage ID", "3F2A61C0-7B1D-4E55-9A0C-1D2E3F405162"), None,
                ("Record Path", "/mnt/recordings/tv/"), ("Search Path", "/mnt/recordings/tv/"),
                ("Search Path", "/mnt/old-disk/tv/"), ("Free Space", "1270 GB"), None,
                ("IP Address", "192.168.1.40"), ("IP Address", "fd00::1c2b:3aff:fe4d:5e6f")]),
            20: LOG,
            21: wide("upcoming", "Upcoming Recordings", ["Start (UTC)", "Channel", "Programme", "State"], [
                ["2025-08-15 19:59", "5.1", "Harbour Lights S01E04 [20250815-2000]", "recording (412MB)"],
                ["2025-08-15 20:29", "9.1", "Far Away S01E01 [20250815-2030]", "failed: 801 Unknown Channel"],
                ["2025-08-15 21:00", "2.1", "Evening News [20250815-2100]", "in 1h00m"]], "Nothing is scheduled."),
            22: wide("recording", "Recording Now", ["Programme", "Channel", "Tuner", "Size", "Ends"], [
                ["Harbour Lights S01E04 [20250815-2000]", "5.1", '<td class="tuner">10A3C2F1</td>',
                 '<td class="size">412 MB</td>', "in 24m10s"]], "Nothing is being recorded."),
            23: wide("failed", "Failed Recordings", ["Programme", "Channel", "Reason"], [
                ["Far Away S01E01 [20250815-2030]", "9.1", '<td class="reason">801 Unknown Channel</td>']],
                "No recording has failed."),
            24: wide("tuners", "Tuners", ["Tuner", "Address", "Channels", "Streams"], [
                ['<td class="tuner">10A3C2F1</td>', "http://192.168.1.50:80", "42", "1"],
                ['<td class="tuner">10A3C2F2</td>', "http://192.168.1.51:80", "42", "0"]],
                "No tuner has answered discovery yet."),
            25: wide("engines", "Other Record Engines", ["Storage ID", "Address"], [],
                     "No other record engine on this network."),
            26: wide("live", "Live Channels", ["Channel", "Tuner", "Viewers"], [
                ["7.1", '<td class="tuner">10A3C2F1</td>', '<td class="viewers">2</td>']],
                "No channel is being watched."),
            28: wide("channels", "Channels", ["Channel", "Tuners", ""],
                     [[n, "2", watch(n)] for n in ("2.1", "4.1", "5.1", "7.1")], "No channels yet."),
            48: block("DVR Status", [("Active Recordings", "1"), ("Active Playbacks", "2"), None,
                                     ("Capacity", "4001 GB"), ("Recorded", "2731 GB"), ("Free", "1270 GB")]),
        }

    def render(self, source, query):
        out = []
        at = 0
        codes = self.codes()
        for m in MARKER.finditer(source):
            out.append(source[at:m.start()])
            code = int(m.group(1))
            if code == 49:
                out.append(self.items(query))
            elif code == 48 and "page" in query:
                pass
            else:
                out.append(codes.get(code, ""))
            at = m.end()
        out.append(source[at:])
        return "".join(out)

    def items(self, query):
        if "SeriesID" in query:
            for series, episodes in self.library:
                if series["SeriesID"] == query["SeriesID"][0]:
                    return ",".join(json.dumps(e, separators=(",", ":")) for e in episodes)
            return ""
        return ",".join(json.dumps(series_item(s, e), separators=(",", ":")) for s, e in self.library if e)

    def error_page(self, status):
        # the engine's own error page, lines separated by CR LF
        page = "\r\n".join([
            '<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01//EN" "http://www.w3.org/TR/html4/strict.dtd">',
            "<html>", "<head>", "<title>%s</title>" % status,
            '<link rel="stylesheet" type="text/css" href="/style.css" />', "</head>", "<body>",
            '<div class="B C BE">', '<a href="/"><div class="T TE">Quillvane RECORD</div></a>', status,
            "</div>", "</body>", "</html>", ""]).encode()
        self.send_response(int(status.split()[0]))
        self.send_header("Content-Type", 'text/html; charset="utf-8"')
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        path = "/index.html" if url.path == "/" else url.path
        file = os.path.normpath(os.path.join(ROOT, path.lstrip("/")))
        if not file.startswith(os.path.normpath(ROOT)) or not os.path.isfile(file):
            return self.error_page("404 Not Found")
        data = open(file, "rb").read()
        if data.startswith(b"#!ssi\n"):
            query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
            text = self.render(data[6:].decode(), query)
            if "_nojs" in query:
                # what a browser without scripts shows
                text = re.sub(r"<script.*?</script>", "", text, flags=re.S)
                text = text.replace("<noscript>", "").replace("</noscript>", "")
            data = text.encode()
        kind = {"html": "text/html", "css": "text/css", "js": "text/javascript", "json": "application/json",
                "ico": "image/vnd.microsoft.icon"}.get(path.rsplit(".", 1)[-1], "text/plain")
        self.send_response(200)
        self.send_header("Content-Type", kind if kind.startswith("image/") else kind + '; charset="utf-8"')
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path != "/recorded/cmd" or query.get("cmd", [""])[0] not in ("delete", "set"):
            return self.error_page("400 Bad Request")
        for series, episodes in self.library:
            for e in list(episodes):
                if e["CmdURL"].endswith(query.get("id", [""])[0]):
                    if query["cmd"][0] == "delete":
                        episodes.remove(e)
                    else:
                        e.pop("Resume", None)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=8765)
    parser.add_argument("--empty", action="store_true")
    args = parser.parse_args()
    Handler.library = [] if args.empty else sample_library()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
