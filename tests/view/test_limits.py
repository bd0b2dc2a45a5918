"""kavri view under load and misuse: clients that trickle, hold streams or send endless
bodies cannot stall it, and what it refuses it refuses the way HTTP clients expect."""

import json
import socket
import threading
import time

import pytest

SLOW_SENDERS = 100  # max(2 x the 4 workers, 100)
REQUEST_DEADLINE_S = 10
BODY_LIMIT = 64 * 1024


def connect(view, source="127.0.0.1"):
    sock = socket.socket()
    sock.settimeout(20)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", view.port))
    return sock


def read_head(sock):
    """The status and headers of one answer read from a raw socket."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    return int(lines[0].split()[1]), headers, rest


def closed_by_server(sock):
    """True once the server closed the connection (bounded by the socket's timeout)."""
    try:
        while sock.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True


def test_slow_senders_stall_nobody_and_are_cut_at_the_deadline(view):
    senders = [connect(view) for _ in range(SLOW_SENDERS)]
    request = b"GET /api/instruments HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    started = time.monotonic()
    sent = 0
    try:
        # Each sends one byte of its headers a second; a normal request is answered all along.
        while time.monotonic() - started < REQUEST_DEADLINE_S - 2:
            for sock in senders:
                sock.send(request[sent:sent + 1])
            sent += 1
            assert view.request("GET", "/api/instruments")[0] == 200
            time.sleep(1)
        # Past the deadline the server has closed every one of them.
        for sock in senders:
            assert closed_by_server(sock)
        assert view.request("GET", "/api/instruments")[0] == 200
    finally:
        for sock in senders:
            sock.close()


def test_streams_are_limited_per_client_and_in_all(view):
    # 25 loopback addresses x 8 clients: 8 streams per client, 32 in all.
    clients = [connect(view, f"127.0.0.{2 + n // 8}") for n in range(200)]
    try:
        for sock in clients:
            sock.sendall(f"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:{view.port}\r\n\r\n".encode())
        answers = [read_head(sock) for sock in clients]
        served = [sock for sock, (status, _, _) in zip(clients, answers) if status == 200]
        refused = [(sock, headers, rest) for sock, (status, headers, rest) in zip(clients, answers) if status == 503]
        assert len(served) == 32 and len(refused) == 168
        for sock, headers, rest in refused:
            assert headers["retry-after"] and headers["connection"] == "close"
            body = rest + b"".join(iter(lambda: sock.recv(65536), b""))  # closed after the answer
            assert json.loads(body)["reason"] == "busy"
        assert view.request("GET", "/api/instruments")[0] == 200  # the API is served all along
        # A freed slot is taken again.
        for sock in served:
            sock.close()
        def stream_status():
            sock = connect(view)
            with sock:
                sock.sendall(f"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:{view.port}\r\n\r\n".encode())
                return read_head(sock)[0]
        for _ in range(50):
            if stream_status() == 200:
                break
            time.sleep(0.1)
        else:
            raise AssertionError("no stream slot came free")
    finally:
        for sock in clients:
            sock.close()


def test_a_chunked_body_over_the_limit_is_refused_as_it_comes(view):
    before = view.rss_kb()
    sock = connect(view)
    sock.sendall(f"PUT /api/instruments/0/settings HTTP/1.1\r\nHost: 127.0.0.1:{view.port}\r\n"
                 "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n".encode())
    chunk = b"%x\r\n%s\r\n" % (65536, b" " * 65536)
    sent = [0]

    def send():
        try:
            for _ in range(400 * 16):  # up to 400 MB
                sock.sendall(chunk)
                sent[0] += 65536
        except OSError:
            pass  # closed by the server: what it wanted

    sender = threading.Thread(target=send)
    sender.start()
    try:
        status, _, rest = read_head(sock)
    finally:
        try:
            sock.shutdown(socket.SHUT_RDWR)  # ends the sender too
        except OSError:
            pass
        sender.join(timeout=60)
        sock.close()
    assert not sender.is_alive()
    assert status == 413 and b"at most 65536 bytes" in rest
    assert sent[0] < 100 * 2**20
    assert view.rss_kb() - before < 10 * 1024


@pytest.mark.parametrize("method, path, body, headers, status, reason, says", [
    ("DELETE", "/api/instruments", None, {}, 405, "method_not_allowed", "GET, HEAD"),
    ("GET", "/api/instruments/0/settings", None, {}, 405, "method_not_allowed", "PUT"),
    ("PUT", "/api/instruments/0/settings", "x" * (BODY_LIMIT + 1), {"Content-Type": "application/json"},
     413, "too_large", "at most 65536 bytes"),
    ("PUT", "/api/instruments/0/settings", '{"averages": 1}', {"Content-Type": "application/jsonp"},
     415, "unsupported_media_type", "application/json"),
    ("PUT", "/api/instruments/0/settings", '{"averages": 0}', {"Content-Type": "APPLICATION/JSON"},
     400, "out_of_range", "averages 0 is out of range"),
    ("PUT", "/api/instruments/0/settings", '{"averages": "2"}', {"Content-Type": "application/json"},
     400, "invalid_value", "whole number"),
    ("PUT", "/api/instruments/0/settings", '{"gain": 2}', {"Content-Type": "application/json"},
     400, "usage", "unknown setting"),
    ("PUT", "/api/instruments/0/settings", '{"subtract_dark": true}', {"Content-Type": "application/json"},
     409, "wrong_state", "no dark spectrum yet"),
    ("GET", "/api/instruments/7/spectrum", None, {}, 404, "no_such_instrument", "no instrument 7"),
    ("GET", "/nothing", None, {}, 404, "not_found", "no such page"),
])
def test_refusals_name_the_reason_and_the_limit(view, method, path, body, headers, status, reason, says):
    got, response_headers, text = view.request(method, path, body, headers)
    answer = json.loads(text)
    assert (got, answer["status"], answer["reason"]) == (status, status, reason), text
    assert says in answer["error"]
    if status == 405:
        assert response_headers["Allow"] == says


def test_a_body_without_its_length_is_refused_naming_the_limit(view):
    sock = connect(view)
    with sock:
        sock.sendall(f"POST /api/instruments/0/dark HTTP/1.1\r\nHost: 127.0.0.1:{view.port}\r\n\r\n".encode())
        status, _, rest = read_head(sock)
    assert status == 411
    assert "65536 bytes" in rest.decode()
    assert view.request("PUT", "/api/instruments/0/settings", '{"averages": 1}',
                        {"Content-Type": "Application/JSON; charset=utf-8"})[0] == 200


def test_refused_requests_are_logged_on_request_without_the_token(start_view):
    view = start_view("--listen", "127.0.0.1:0", "--token", "do-not-log-me-please", "--log")
    assert view.request("GET", "/api/instruments?token=wrong-token", token=False)[0] == 401
    assert view.request("GET", "/api/instruments?token=do-not-log-me-please&x=1")[0] == 200
    assert view.request("DELETE", "/api/instruments")[0] == 405
    assert view.stop() == 0
    log = view.process.stderr.read()
    lines = [line for line in log.splitlines() if "refused" in line]
    assert len(lines) == 2, log
    assert '"GET" "/api/instruments" from 127.0.0.1: 401 unauthorized' in lines[0]
    assert '"DELETE" "/api/instruments" from 127.0.0.1: 405 method_not_allowed' in lines[1]
    assert "do-not-log-me" not in log and "wrong-token" not in log
