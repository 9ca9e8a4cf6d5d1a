"""The web server of a running engine, asked by curl and by raw sockets: framing
and header order, request checks, the connection deadline, hop limits, the
discovery and status documents, the debug endpoint and the website files."""

import base64
import json
import os
import pathlib
import re
import subprocess
import sys
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
WEBSITE = REPO / "website"
RAW = pathlib.Path(__file__).with_name("raw_http.py")

NAME = "Quillvane RECORD"
HTML = 'text/html; charset="utf-8"'
JSON = 'application/json; charset="utf-8"'
DATE = re.compile(r"^[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT$")
GUID = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")


class Reply:
    """A response as it came over the wire."""

    def __init__(self, raw, closed=True, seconds=0.0, ttls=()):
        self.raw = raw
        self.closed = closed
        self.seconds = seconds
        self.ttls = list(ttls)
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n") if raw else []
        self.status = lines[0] if lines else ""
        self.headers = [tuple(line.split(": ", 1)) for line in lines[1:]]

    def names(self):
        return [name for name, _ in self.headers]

    def get(self, name):
        values = [value for n, value in self.headers if n.lower() == name.lower()]
        assert len(values) <= 1, self.headers
        return values[0] if values else None

    def json(self):
        return json.loads(self.body)


def raw_job(request, host, port, timeout, capture):
    job = {"host": host, "port": port, "send": base64.b64encode(request).decode(), "timeout": timeout}
    if capture:
        job["capture"] = capture
    return [sys.executable, RAW, json.dumps(job)]


def raw_reply(stdout):
    out = json.loads(stdout)
    return Reply(base64.b64decode(out["response"]), out["closed"], out["seconds"], out["ttls"])


def raw(namespace, request, host="127.0.0.1", port=5004, timeout=5.0, capture=None):
    """Send `request` (bytes) over a fresh connection from inside `namespace`
    and read until the server closes or `timeout` passes."""
    result = namespace.run(raw_job(request, host, port, timeout, capture), timeout=timeout + 20)
    assert result.returncode == 0, result.stderr
    return raw_reply(result.stdout)


def raw_background(namespace, request, host="127.0.0.1", port=5004, timeout=5.0):
    """As raw, without waiting: returns a function that waits for the reply."""
    process = namespace.popen(raw_job(request, host, port, timeout, None), stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def wait():
        out, err = process.communicate(timeout=timeout + 20)
        assert process.returncode == 0, err
        return raw_reply(out)

    return wait


def get(engine, path, headers=(), version="1.1", method="GET", host="127.0.0.1"):
    lines = [f"{method} {path} HTTP/{version}"]
    if version == "1.1":
        lines.append(f"Host: {host}:{engine.port}")
    lines += list(headers)
    return raw(engine.namespace, ("\r\n".join(lines) + "\r\n\r\n").encode(), port=engine.port)


def curl(engine, *args):
    """curl -si inside the engine's namespace; the reply as bytes."""
    result = engine.run(["curl", "-si", "--max-time", "10", *args], text=False)
    assert result.returncode == 0, result.stderr
    return Reply(result.stdout)


# ---- framing --------------------------------------------------------------------------------------


def test_header_order_of_a_200(engine):
    reply = get(engine, "/discover.json")
    assert reply.status == "HTTP/1.1 200 OK"
    assert reply.names() == [
        "Server", "Connection", "Content-Type", "Content-Length", "Cache-Control", "Access-Control-Allow-Origin", "Date",
    ]
    assert reply.get("Server") == "Quillvane/1.0"
    assert reply.get("Connection") == "close"
    assert reply.get("Content-Type") == JSON
    assert int(reply.get("Content-Length")) == len(reply.body)
    assert reply.get("Cache-Control") == "no-cache"
    assert reply.get("Access-Control-Allow-Origin") == "*"
    assert DATE.match(reply.get("Date"))
    assert reply.closed


def test_header_order_and_page_of_an_error(engine):
    reply = get(engine, "/nothing.html")
    assert reply.status == "HTTP/1.1 404 Not Found"
    assert reply.names() == [
        "Server", "Connection", "Content-Type", "Content-Length", "Cache-Control", "Access-Control-Allow-Origin", "Date",
    ]
    assert reply.get("Content-Type") == HTML
    assert reply.get("Cache-Control") == "no-cache"
    assert int(reply.get("Content-Length")) == len(reply.body)
    page = reply.body.decode()
    assert page.startswith("<!DOCTYPE HTML PUBLIC")
    assert "<title>404 Not Found</title>" in page
    assert '<link rel="stylesheet" type="text/css" href="/style.css" />' in page
    assert f'<a href="/"><div class="T TE">{NAME}</div></a>' in page
    assert "\r\n" in page and reply.closed


@pytest.mark.parametrize(
    "request_text, status",
    [
        ("GET /discover.json HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"),
        ("GET /discover.json HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"),
        ("GET /discover.json HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK"),
        ("GET /discover.json HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request"),
        ("GET /discover.json FTP/1.0\r\n\r\n", "HTTP/1.1 400 Bad Request"),
        ("GET /discover.json http/1.0\r\n\r\n", "HTTP/1.1 200 OK"),
        ("GET http://127.0.0.1:5004/discover.json HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"),
        ("GET /discover.json HTTP/1.0\r\n: no name\r\n\r\n", "HTTP/1.1 400 Bad Request"),
        ("GET /discover.json HTTP/1.0\r\nX-A: b\x01c\r\n\r\n", "HTTP/1.1 400 Bad Request"),
        ("GET /discover.json HTTP/1.0\r\nA line without a colon is dropped\r\n\r\n", "HTTP/1.1 200 OK"),
        ("GET /discover.json HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"),
    ],
)
def test_request_checks(engine, request_text, status):
    reply = raw(engine.namespace, request_text.encode())
    assert reply.status == status
    assert reply.closed


def test_subscribe_is_refused_before_its_headers(engine):
    # Only the request line: the answer comes before any header is read.
    reply = raw(engine.namespace, b"SUBSCRIBE /index.html HTTP/1.1\r\n")
    assert reply.status == "HTTP/1.1 400 Bad Request"
    assert reply.get("Content-Type") == HTML
    assert reply.closed


@pytest.mark.parametrize("method", ["PUT", "DELETE", "get", "OPTIONS"])
def test_unknown_method_closes_without_answer(engine, method):
    reply = raw(engine.namespace, f"{method} /index.html HTTP/1.1\r\nHost: a\r\n\r\n".encode())
    assert reply.raw == b""
    assert reply.closed


def test_accept_language_gives_content_language_en(engine):
    for path, status in [("/discover.json", "200 OK"), ("/nothing.html", "404 Not Found"), ("/style.css", "200 OK")]:
        reply = get(engine, path, ["Accept-Language: de"])
        assert reply.status == f"HTTP/1.1 {status}"
        names = reply.names()
        assert names[names.index("Content-Type") + 1] == "Content-Language", names
        assert reply.get("Content-Language") == "en"
        plain = get(engine, path)
        assert "Content-Language" not in plain.names()
    # A response without a content type has no language either.
    reply = get(engine, "/debug.post?memory_set_ignore", ["Accept-Language: de", "Content-Length: 0"], method="POST")
    assert reply.status == "HTTP/1.1 200 OK"
    assert "Content-Language" not in reply.names()


def established_to(engine):
    """The established TCP connections to the engine's port, as `ss` lists them."""
    listing = engine.run(["ss", "-Htn", "state", "established", f"( sport = :{engine.port} )"])
    return [line for line in listing.stdout.splitlines() if line.strip()]


def test_idle_connection_is_closed_after_ten_seconds(engine):
    # One connection says nothing, one stops in the middle of its request
    # line; meanwhile other clients are served at once.
    silent = raw_background(engine.namespace, b"", timeout=20)
    half = raw_background(engine.namespace, b"GET /index.ht", timeout=20)
    # both are connected (the server's side of each is established) before the others come
    deadline = time.monotonic() + 10
    while len(established_to(engine)) < 2:
        assert time.monotonic() < deadline, established_to(engine)
        time.sleep(0.05)
    for path in ["/status.json", "/style.css", "/dvr.html"]:
        during = get(engine, path)
        assert during.status == "HTTP/1.1 200 OK" and during.closed
    for reply in (silent(), half()):
        assert reply.raw == b""
        assert reply.closed
        assert 9.0 <= reply.seconds <= 14.0, reply.seconds


def test_ipv6_listener(engine):
    reply = raw(engine.namespace, b"GET /discover.json HTTP/1.0\r\n\r\n", host="::1")
    assert reply.status == "HTTP/1.1 200 OK"
    assert reply.json()["BaseURL"] == "http://[::1]:5004"


# ---- hop limits ---------------------------------------------------------------------------------------


def private_interface(namespace):
    """The name of the namespace's one veth end (qv<k>a or qv<k>b)."""
    for line in namespace.ip("-o", "link").stdout.splitlines():
        name = line.split()[1].split("@")[0].rstrip(":")
        if name.startswith("qv"):
            return name
    raise AssertionError("no veth end in " + namespace.name)


def test_hop_limit_three_for_public_peers(engines, lan):
    server_ns = lan.host("engine")
    client_ns = lan.host("client")
    private_ip, _ = lan.link(server_ns, client_ns)  # 10.77.k.1 (engine) and 10.77.k.2 (client)
    server_if = private_interface(server_ns)
    client_if = private_interface(client_ns)
    # Documentation addresses stand in for peers on the internet.
    server_ns.ip("addr", "add", "198.51.100.1/24", "dev", server_if)
    client_ns.ip("addr", "add", "198.51.100.2/24", "dev", client_if)
    engines(namespace=server_ns)
    request = b"GET /style.css HTTP/1.0\r\n\r\n"
    private = raw(client_ns, request, host=private_ip, capture=client_if)
    public = raw(client_ns, request, host="198.51.100.1", capture=client_if)
    assert private.status == public.status == "HTTP/1.1 200 OK"
    assert private.ttls and set(private.ttls) == {64}
    assert public.ttls and set(public.ttls) == {3}


# ---- discovery, status, debug ----------------------------------------------------------------------------


def test_discover_json_members(engine):
    reply = curl(engine, engine.url("/discover.json"))
    assert reply.status == "HTTP/1.1 200 OK"
    assert reply.get("Content-Type") == JSON
    assert b"\n" not in reply.body and b" " not in reply.body.replace(NAME.encode(), b"")
    doc = reply.json()
    assert list(doc) == ["FriendlyName", "Version", "BaseURL", "StorageID", "StorageURL", "TotalSpace", "FreeSpace"]
    assert doc["FriendlyName"] == NAME and doc["Version"] == "20250815"
    assert doc["BaseURL"] == "http://127.0.0.1:5004"
    assert doc["StorageURL"] == "http://127.0.0.1:5004/recorded_files.json"
    assert GUID.match(doc["StorageID"])
    # the generated storage ID was written back into the configuration file
    assert f"StorageID={doc['StorageID']}" in engine.conf.read_text()
    stat = os.statvfs(engine.record_path)
    assert doc["TotalSpace"] == stat.f_blocks * stat.f_frsize
    assert 0 < doc["FreeSpace"] <= doc["TotalSpace"]


def test_discover_json_without_storage_id_and_without_recordings(engines):
    engine = engines(config={"StorageID": "not-a-guid", "RecordStreamsMax": 0})
    doc = curl(engine, engine.url("/discover.json")).json()
    assert list(doc) == ["FriendlyName", "Version", "BaseURL", "StorageURL"]


def test_discover_json_with_a_configured_storage_id(engines):
    storage_id = "0123ABCD-4567-89EF-0123-456789ABCDEF"
    engine = engines(config={"StorageID": storage_id})
    doc = curl(engine, engine.url("/discover.json")).json()
    assert doc["StorageID"] == storage_id
    assert "TotalSpace" in doc and "FreeSpace" in doc


def test_discover_json_head_and_post(engine):
    head = get(engine, "/discover.json", method="HEAD")
    assert head.status == "HTTP/1.1 200 OK"
    assert head.get("Content-Type") == JSON and head.get("Content-Length") is None
    assert head.body == b""
    post = get(engine, "/discover.json", ["Content-Length: 0"], method="POST")
    assert post.status == "HTTP/1.1 400 Bad Request"
    assert post.get("Content-Type") == HTML


@pytest.mark.parametrize(
    "host, base_url",
    [
        ("10.0.0.5:8080", "http://10.0.0.5:8080"),
        ("10.0.0.5", "http://10.0.0.5:5004"),
        ("10.0.0.5:80", "http://10.0.0.5"),
        ("recorder.example:7000", "http://recorder.example:7000"),
        ("[::1]:5004", "http://[::1]:5004"),
        ("quillvane.local:5004", "http://127.0.0.1:5004"),
        ("QUILLVANE.LOCAL", "http://127.0.0.1:5004"),
        (None, "http://127.0.0.1:5004"),
    ],
)
def test_base_url_from_host(engine, host, base_url):
    headers = [f"Host: {host}"] if host else []
    reply = raw(engine.namespace, ("GET /discover.json HTTP/1.0\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n").encode())
    doc = reply.json()
    assert doc["BaseURL"] == base_url
    assert doc["StorageURL"] == base_url + "/recorded_files.json"


def test_base_url_on_port_80(engines):
    engine = engines(config={"Port": 80})
    for host, base_url in [("10.0.0.5", "http://10.0.0.5"), (None, "http://127.0.0.1"), ("10.0.0.5:8080", "http://10.0.0.5:8080")]:
        headers = f"Host: {host}\r\n" if host else ""
        reply = raw(engine.namespace, f"GET /discover.json HTTP/1.0\r\n{headers}\r\n".encode(), port=80)
        assert reply.json()["BaseURL"] == base_url


def test_port_zero_is_replaced_by_the_bound_port(engines):
    engine = engines(config={"Port": 0}, ready=lambda e: None)  # the port is read from the log below
    deadline = time.monotonic() + 10
    port = None
    while time.monotonic() < deadline and port is None:
        for log in engine.record_path.glob("*.log"):
            found = re.search(r"System: website port = (\d+)", log.read_text())
            if found:
                port = int(found.group(1))
        time.sleep(0.2)
    assert port and port != 0, engine.logs()
    reply = raw(engine.namespace, b"GET /discover.json HTTP/1.0\r\n\r\n", port=port)
    assert reply.json()["BaseURL"] == f"http://127.0.0.1:{port}"


def test_status_json_idle(engine):
    reply = curl(engine, engine.url("/status.json"))
    assert reply.status == "HTTP/1.1 200 OK"
    assert reply.get("Content-Type") == JSON
    assert reply.get("Content-Length") == "2"
    assert reply.get("Cache-Control") == "no-cache"
    assert reply.body == b"[]"
    head = get(engine, "/status.json", method="HEAD")
    assert head.status == "HTTP/1.1 200 OK" and head.get("Content-Length") is None and head.body == b""
    post = get(engine, "/status.json", ["Content-Length: 0"], method="POST")
    assert post.status == "HTTP/1.1 400 Bad Request"


def test_debug_post(engine):
    reply = curl(engine, "-X", "POST", engine.url("/debug.post?memory_info"))
    assert reply.status == "HTTP/1.1 200 OK"
    assert reply.get("Content-Type") is None
    assert reply.get("Content-Length") == "0"
    assert reply.body == b""
    # the memory report reaches the log file within its five-second batches
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        text = "".join(log.read_text() for log in engine.record_path.glob("*.log"))
        if re.search(r"Memory: pkg \d+ type \d+ count \d+", text):
            break
        time.sleep(0.3)
    else:
        pytest.fail("no memory report in the log\n" + engine.logs())
    assert curl(engine, "-X", "POST", engine.url("/debug.post?memory_set_ignore")).status == "HTTP/1.1 200 OK"
    for args in [
        [engine.url("/debug.post?memory_info")],
        ["-X", "POST", engine.url("/debug.post")],
        ["-X", "POST", engine.url("/debug.post?something_else")],
        ["-I", engine.url("/debug.post?memory_info")],
    ]:
        reply = curl(engine, *args)
        assert reply.status == "HTTP/1.1 400 Bad Request", args


# ---- website files --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "path, content_type",
    [
        ("/style.css", 'text/css; charset="utf-8"'),
        ("/recorded_files.js", 'text/javascript; charset="utf-8"'),
        ("/favicon.ico", "image/vnd.microsoft.icon"),
    ],
)
def test_plain_files_whole_with_a_long_cache_life(engine, path, content_type):
    reply = curl(engine, engine.url(path))
    source = (WEBSITE / path.lstrip("/")).read_bytes()
    assert reply.status == "HTTP/1.1 200 OK"
    assert reply.get("Content-Type") == content_type
    assert reply.get("Content-Length") == str(len(source))
    assert reply.get("Cache-Control") == "max-age=1800"
    assert reply.body == source


def test_ssi_files_without_length_and_not_cached(engine):
    for path, content_type in [("/dvr.html", HTML), ("/recorded_files.json", JSON)]:
        reply = curl(engine, engine.url(path))
        assert reply.status == "HTTP/1.1 200 OK"
        assert reply.get("Content-Type") == content_type
        assert reply.get("Content-Length") is None
        assert reply.get("Cache-Control") == "no-cache"
    head = curl(engine, "-I", engine.url("/dvr.html"))
    assert head.status == "HTTP/1.1 200 OK" and head.get("Content-Length") is None and head.body == b""


def test_get_root_serves_the_index_page(engine):
    root = curl(engine, engine.url("/"))
    index = curl(engine, engine.url("/index.html"))
    assert root.status == "HTTP/1.1 200 OK"
    assert root.get("Cache-Control") == "max-age=1800"
    assert root.get("Content-Length") == str(len(root.body))
    assert root.get("Connection") == "close"
    assert root.body == index.body
    assert f"<title>{NAME}</title>".encode() in root.body
    assert b"#!ssi" not in root.body and b"<!--#ssi" not in root.body


def test_website_methods_and_missing_files(engine):
    assert curl(engine, "-X", "POST", "-d", "", engine.url("/index.html")).status == "HTTP/1.1 400 Bad Request"
    assert curl(engine, "-X", "POST", "-d", "", engine.url("/nothing.html")).status == "HTTP/1.1 404 Not Found"
    missing = curl(engine, engine.url("/nothing.html"))
    assert missing.status == "HTTP/1.1 404 Not Found"
    assert NAME.encode() in missing.body
    # archive names are matched exactly: no case folding, no climbing out
    for path in ["/INDEX.HTML", "/../website/index.html", "/website/index.html", "/tls/public_root_certs"]:
        assert get(engine, path).status == "HTTP/1.1 404 Not Found", path
