"""kavri view under kavri-sim for the API tests: a fixture that starts it on a free
loopback port and stops it at the end. KAVRI_SIM and KAVRI_CLI name the programs."""

import http.client
import json
import os
import re
import signal
import subprocess
import urllib.parse

import pytest

import kavri_test_sim
from kavri_test_sim import SIM  # noqa: F401  (the tests name it)

CLI = os.environ["KAVRI_CLI"]


class View:
    """A running `kavri view`: its address, its token and its simulation's control socket."""

    def __init__(self, sim_args=("--zelto", "1", "--ocean", "1"), view_args=()):
        script = 'echo "control: $KAVRI_SIM_CONTROL"; exec "$0" view "$@"'
        self.process = kavri_test_sim.start("sh", "-c", script, CLI, *view_args, zelto=None, ocean=None,
                                            sim_options=sim_args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                            text=True, start_new_session=True)
        self.control = None
        self.printed = []
        for line in self.process.stdout:
            self.printed.append(line)
            if line.startswith("control: "):
                self.control = line.split(": ", 1)[1].strip()
            found = re.search(r"(http://\S+)", line)
            if found and not hasattr(self, "url"):
                self.url = urllib.parse.urlsplit(found.group(1))
            if line.startswith("Ctrl-C stops"):
                break
        if not hasattr(self, "url"):
            raise AssertionError("kavri view printed no address: " + self.process.stderr.read())
        self.token = urllib.parse.parse_qs(self.url.query).get("token", [None])[0]
        self.port = self.url.port

    def request(self, method, path, body=None, headers=None, token=True, host="127.0.0.1", timeout=20):
        """One request with http.client, answered within `timeout` s; answers (status, headers, body text)."""
        headers = dict(headers or {})
        if token and self.token:
            headers["Authorization"] = "Bearer " + self.token
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            headers.setdefault("Content-Type", "application/json")
        connection = http.client.HTTPConnection(host, self.port, timeout=timeout)
        try:
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read().decode()
        finally:
            connection.close()

    def json(self, method, path, body=None, expect=200):
        status, _, text = self.request(method, path, body)
        assert status == expect, text
        return json.loads(text)

    def server_pid(self):
        """The kavri process serving (the simulator's child's child)."""
        pending = [self.process.pid]
        while pending:
            pid = pending.pop()
            try:
                with open(f"/proc/{pid}/comm") as comm:
                    if comm.read().strip() == "kavri":
                        return pid
                with open(f"/proc/{pid}/task/{pid}/children") as children:
                    pending += [int(child) for child in children.read().split()]
            except FileNotFoundError:
                continue
        raise AssertionError("no kavri process under the simulator")

    def rss_kb(self):
        with open(f"/proc/{self.server_pid()}/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))

    def sim_ctl(self, action, index):
        kavri_test_sim.ctl(action, index, self.control)

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGINT)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        return self.process.returncode


@pytest.fixture(scope="module")
def view():
    running = View()
    yield running
    assert running.stop() == 0, running.process.stderr.read()


@pytest.fixture
def start_view():
    started = []

    def start(*view_args, sim_args=("--zelto", "1", "--ocean", "1")):
        started.append(View(sim_args, view_args))
        return started[-1]

    yield start
    for running in started:
        assert running.stop() == 0, running.process.stderr.read()
