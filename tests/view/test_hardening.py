"""kavri view against what a hostile page, a proxy in front or another local user can send:
no byte ends the process, every request gets one answer (JSON, with the reason table's
word and status), and another local process holding idle connections locks nobody out."""

import json
import pathlib
import select
import socket
import subprocess
import sys
import time

import pytest

from conftest import View

ANSWER_BOUND_S = 1.0  # the longest any answer below may take
TABLE = pathlib.Path(__file__).resolve().parents[2] / "bindings" / "python" / "kavri" / "reasons.json"
REASONS = {row["reason"]: row for row in json.loads(TABLE.read_text())["reasons"]}


@pytest.fixture(scope="module")
def logged():
    running = View(view_args=("--log",))
    yield running
    assert running.stop() == 0, running.process.stderr.read()


def exchange(view, data, bound=5.0):
    """Sends raw bytes, half-closes, reads until the server closes; answers the bytes."""
    with socket.create_connection(("127.0.0.1", view.port), timeout=bound) as sock:
        sock.sendall(data)
        received = b""
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            chunk = sock.recv(65536)
            if not chunk:
                return received
            received += chunk
        raise AssertionError("the server did not close the connection: %r" % received[:300])


def still_serving(view):
    """The process is there and answers another client (within the bound)."""
    assert view.process.poll() is None, view.process.stderr.read()
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", view.port), timeout=ANSWER_BOUND_S) as sock:
        sock.sendall(b"GET /api/instruments HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % view.port)
        assert sock.recv(64).startswith(b"HTTP/1.1 200 ")
    return time.monotonic() - started


def head(host_port):
    return b"Host: 127.0.0.1:%d\r\n" % host_port


# (name, request bytes with {host} for the Host line, status, reason, what the message says)
CASES = [
    ("a path that is no UTF-8", b"GET /%ff HTTP/1.1\r\n{host}\r\n", 404, "not_found", "no such page"),
    ("a method that is no UTF-8", b"G\xffT / HTTP/1.1\r\n{host}\r\n", 405, "method_not_allowed", "GET, HEAD is"),
    ("an Origin that is no UTF-8",
     b"POST /api/instruments/0/dark HTTP/1.1\r\n{host}Origin: http://\xff\r\nContent-Length: 0\r\n\r\n",
     403, "forbidden", "own page only"),
    ("Content-Length beside chunked, a request smuggled after",
     b"POST /api/instruments/0/dark HTTP/1.1\r\n{host}Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"0\r\n\r\nGET /x HTTP/1.1\r\n{host}\r\n", 400, "usage", "not both"),
    ("two different Content-Lengths, a request smuggled after",
     b"POST /api/instruments/0/dark HTTP/1.1\r\n{host}Content-Length: 0\r\nContent-Length: 24\r\n\r\n"
     b"GET /x HTTP/1.1\r\n{host}\r\n", 400, "usage", "one Content-Length"),
    ("a transfer coding other than chunked",
     b"POST /api/instruments/0/dark HTTP/1.1\r\n{host}Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
     400, "usage", "Transfer-Encoding: chunked"),
    ("a folded header line", b"GET /api/instruments HTTP/1.1\r\n{host}X-A: a\r\n  folded\r\n\r\n",
     400, "usage", "no folded lines"),
    ("lines ending in a bare LF", b"GET /api/instruments HTTP/1.1\n{host_lf}X-B: b\n\n", 400, "usage", "CRLF"),
    ("a NUL in a header", b"GET /api/instruments HTTP/1.1\r\n{host}X-C: a\x00b\r\n\r\n", 400, "usage", "NUL"),
    ("HTTP/1.0 without Host", b"GET /api/instruments HTTP/1.0\r\n\r\n", 400, "usage", "no Host header"),
    ("%00 in the path", b"GET /api/instruments%00/0 HTTP/1.1\r\n{host}\r\n", 404, "not_found", "no such page"),
    ("460 query arguments", b"GET /api/instruments?" + b"&".join(b"a%d=1" % i for i in range(460)) +
     b" HTTP/1.1\r\n{host}\r\n", 414, "uri_too_long", "at most 64"),
    ("2000 query arguments", b"GET /api/instruments?" + b"&".join(b"a%d=1" % i for i in range(2000)) +
     b" HTTP/1.1\r\n{host}\r\n", 414, "uri_too_long", "at most 8192"),
    ("a 40 kB cookie", b"GET /api/instruments HTTP/1.1\r\n{host}Cookie: c=" + b"x" * 40000 + b"\r\n\r\n",
     431, "headers_too_large", "cookies included"),
    ("200 header lines", b"GET /api/instruments HTTP/1.1\r\n{host}" + b"".join(b"X-%d: 1\r\n" % i for i in range(200)) +
     b"\r\n", 431, "headers_too_large", "100 lines"),
]


def answers_in(data):
    return data.count(b"HTTP/1.1 ") + data.count(b"HTTP/1.0 ")


@pytest.mark.parametrize("name, sent, status, reason, says", CASES, ids=[case[0] for case in CASES])
def test_one_json_answer_and_the_server_goes_on(logged, name, sent, status, reason, says):
    host = head(logged.port)
    data = exchange(logged, sent.replace(b"{host}", host).replace(b"{host_lf}", host[:-2] + b"\n"))
    assert answers_in(data) == 1, data  # nothing smuggled after it is answered
    header, _, body = data.partition(b"\r\n\r\n")
    assert header.startswith(b"HTTP/1.1 %d " % status), data[:300]
    assert b"\r\nConnection: close\r\n" in header
    answer = json.loads(body)
    assert (answer["status"], answer["reason"]) == (status, reason)
    assert REASONS[reason]["http"] == status  # the table's, not the view's own
    assert says in answer["error"], answer
    print("%s: another client answered in %.1f ms" % (name, 1000 * still_serving(logged)))


@pytest.mark.parametrize("cookies", [
    [b"c%d=%s" % (i, b"x" * 4000) for i in range(4)],  # four 4000-byte cookies, one header each
    [b"c=" + b"x" * 16000],
], ids=["four 4000-byte cookies", "a 16 kB cookie"])
def test_other_applications_cookies_break_nothing(logged, cookies):
    request = b"GET /api/instruments HTTP/1.1\r\n" + head(logged.port) + b"Connection: close\r\n" + \
        b"".join(b"Cookie: " + cookie + b"\r\n" for cookie in cookies) + b"\r\n"
    data = exchange(logged, request)
    assert data.startswith(b"HTTP/1.1 200 "), data[:300]
    assert json.loads(data.partition(b"\r\n\r\n")[2])["instruments"]


def test_a_long_or_binary_setting_name_is_quoted_and_cut_short(logged):
    name = "x" * 60000
    status, _, text = logged.request("PUT", "/api/instruments/0/settings", {name: 1})
    message = json.loads(text)["error"]
    assert status == 400 and len(message) < 400 and "60000 bytes" in message
    status, _, text = logged.request("PUT", "/api/instruments/0/settings", '{"a\\u0000b": 1}',
                                     {"Content-Type": "application/json"})
    assert status == 400 and 'unknown setting "a\\u0000b"' in json.loads(text)["error"]
    still_serving(logged)


def test_log_lines_are_quoted_short_and_name_the_library_refusals():
    view = View(view_args=("--log",))
    try:
        long_path = "/" + "y" * 6000
        assert view.request("GET", long_path)[0] == 404
        exchange(view, b"POST /api/instruments/0/dark HTTP/1.1\r\n" + head(view.port) + b"Content-Length: -1\r\n\r\n")
        still_serving(view)
    finally:
        assert view.stop() == 0
    log = view.process.stderr.read()
    assert max(len(line) for line in log.splitlines()) < 1000, log
    assert "404 not_found" in log and "6001 bytes" in log
    assert "libmicrohttpd:" in log and "Content-Length" in log  # the library's own refusal


def test_token_mode_survives_bytes_that_are_no_utf8_before_any_token(start_view):
    view = start_view("--listen", "127.0.0.1:0", "--token", "a-token-long-enough-1234", "--log")
    data = exchange(view, b"GET /%ff HTTP/1.1\r\n" + head(view.port) + b"\r\n")
    assert data.startswith(b"HTTP/1.1 401 ") and json.loads(data.partition(b"\r\n\r\n")[2])["reason"] == "unauthorized"
    still_serving_with_token = view.request("GET", "/api/instruments")[0]
    assert still_serving_with_token == 200 and view.process.poll() is None


def test_a_sequence_not_yet_taken_is_not_said_to_be_gone(logged):
    status, _, text = logged.request("GET", "/api/instruments/0/spectrum?sequence=999999999")
    assert (status, json.loads(text)["reason"]) == (404, "not_found")
    assert "has not been taken yet" in json.loads(text)["error"]


def test_listening_on_0_prints_the_hosts_addresses(start_view):
    view = start_view("--listen", "0:0")
    printed = "".join(view.printed)
    assert "http://0:" not in printed and view.url.hostname == socket.gethostname(), printed
    assert view.request("GET", "/api/instruments")[0] == 200


# Another local process: opens COUNT connections, sends a request on every second one (so
# that it is kept alive, idle, after the answer; a cheap one, so that what is measured is
# who gets a connection, not how fast the server writes large answers) and nothing on the
# others, and opens a new one for each the server closes, every 10 ms (the pool stays full;
# a busy loop would only measure a two-core machine's scheduler), for as long as it runs.
HOLDER = r"""
import selectors, socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
request = b"HEAD /style.css HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port
chosen = selectors.DefaultSelector()
def open_one(n):
    sock = socket.socket()
    sock.settimeout(5)
    try:
        sock.connect(("127.0.0.1", port))
        if n % 2 == 0:
            sock.sendall(request)
    except OSError:
        sock.close()
        return
    sock.setblocking(False)
    chosen.register(sock, selectors.EVENT_READ, n)
for n in range(count):
    open_one(n)
print("holding", flush=True)
while True:
    for key, _ in chosen.select(timeout=1):
        try:
            data = key.fileobj.recv(65536)
        except OSError:
            data = b""
        if not data:
            chosen.unregister(key.fileobj)
            key.fileobj.close()
            open_one(key.data)
    time.sleep(0.01)
"""


def server_connections(port):
    """Established TCP connections on the server's side of `port` (IPv4)."""
    count = 0
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            local, state = line.split()[1], line.split()[3]
            if state == "01" and int(local.split(":")[1], 16) == port:
                count += 1
    return count


def test_a_local_process_holding_idle_connections_locks_no_local_client_out(logged):
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(logged.port), "600"], stdout=subprocess.PIPE,
                              text=True)
    try:
        ready, _, _ = select.select([holder.stdout], [], [], 60)
        assert ready and holder.stdout.readline().strip() == "holding"
        # Every connection the view takes is taken (512), bounded wait.
        deadline = time.monotonic() + 30
        while server_connections(logged.port) < 480:
            assert time.monotonic() < deadline, server_connections(logged.port)
            time.sleep(0.1)
        times = []
        for _ in range(20):
            started = time.monotonic()
            status, _, text = logged.request("GET", "/api/instruments", timeout=ANSWER_BOUND_S)
            times.append(time.monotonic() - started)
            assert status == 200 and json.loads(text)["instruments"]
        assert holder.poll() is None  # it held its connections all along
        print("answers while another process holds 600 connections: slowest %.1f ms" % (1000 * max(times)))
    finally:
        holder.kill()
        holder.wait()
