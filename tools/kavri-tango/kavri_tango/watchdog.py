"""systemd's service notification: READY=1 once the server serves, then WATCHDOG=1 keep-
alives while every device answers, so that systemd restarts a server that stopped
answering (the unit's WatchdogSec). The protocol is a datagram to the unix socket
NOTIFY_SOCKET names ("@" starts an abstract one); WATCHDOG_USEC gives the watchdog's
period, and a keep-alive goes at half of it. Without NOTIFY_SOCKET (not under systemd)
nothing is sent."""

import os
import socket
import threading
import time

# How long one device may take to show it answers before the round counts it as not.
ANSWER_BOUND_S = 2.0


def address(name):
    return "\0" + name[1:] if name.startswith("@") else name


class Notifier:
    def __init__(self, devices, environ=os.environ):
        self.devices = devices                   # the server's devices (device.ALIVE)
        self.socket_name = environ.get("NOTIFY_SOCKET")
        usec = environ.get("WATCHDOG_USEC")
        pid = environ.get("WATCHDOG_PID")
        watched = usec and usec.isdigit() and int(usec) > 0 and (not pid or pid == str(os.getpid()))
        self.period_s = int(usec) / 2e6 if watched else None
        self.ended = threading.Event()
        self.thread = None

    def send(self, message):
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as out:
            out.sendto(message.encode(), address(self.socket_name))

    def ready(self):
        """The server serves: READY=1, and the keep-alives start."""
        if not self.socket_name:
            return
        self.send("READY=1")
        if self.period_s:
            self.thread = threading.Thread(target=self.keep_alive, name="kavri-tango watchdog", daemon=True)
            self.thread.start()

    def not_answering(self):
        """The devices that do not answer now."""
        # Python state only: this thread is not one of Tango's, and a device may be
        # going meanwhile.
        links = [device.link for device in list(self.devices)]
        return [link.device_name for link in links if not link.answers(ANSWER_BOUND_S)]

    def keep_alive(self):
        while not self.ended.wait(self.period_s):
            started = time.monotonic()
            silent = self.not_answering()
            if silent:
                print("kavri-tango: watchdog: not answering: %s; no keep-alive" % ", ".join(silent), flush=True)
                continue
            if time.monotonic() - started < self.period_s:
                self.send("WATCHDOG=1")

    def stopping(self):
        self.ended.set()
        if self.socket_name:
            self.send("STOPPING=1")
