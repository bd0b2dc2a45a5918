#!/usr/bin/python3
"""A reader of kavri view's event stream on a slow link: it takes BYTES_PER_SECOND and
no more, with a small receive buffer (what a slow link holds is at the sender, not
here). Prints a JSON list: the age in ms of each spectrum when it had arrived whole.
   slow_reader.py PORT BYTES_PER_SECOND SECONDS"""

import datetime
import json
import re
import socket
import sys
import time

port, rate, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
sock = socket.socket()
sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before connecting: the window
sock.settimeout(10)
sock.connect(("127.0.0.1", port))
# HTTP/1.0: the stream comes as it is, not in chunks.
sock.sendall(f"GET /api/stream HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
ended = re.compile(rb'^event: spectrum\ndata: \{[^\n]*?"ended":"([^"]+)"')
ages, buffer, start = [], b"", time.monotonic()
piece = max(256, rate // 50)  # 50 reads a second
while time.monotonic() - start < seconds:
    began = time.monotonic()
    data = sock.recv(piece)
    if not data:
        break
    buffer += data
    while (end := buffer.find(b"\n\n")) >= 0:
        found = ended.search(buffer[:end].split(b"\r\n\r\n")[-1])
        if found:
            stamp = datetime.datetime.strptime(found.group(1).decode(), "%Y-%m-%dT%H:%M:%S.%fZ")
            now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
            ages.append((now - stamp).total_seconds() * 1000)
        buffer = buffer[end + 2:]
    time.sleep(max(0.0, len(data) / rate - (time.monotonic() - began)))
sock.close()
print(json.dumps(ages))
