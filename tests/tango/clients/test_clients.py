"""kavri-tango under several clients at once (without a database): the state machine of
docs/tango.md walked with a second client, Stop always back to ON, writes that never
kill an acquisition, a mixed load where every call answers in time, one device per
instrument, the run identity, and the systemd watchdog's keep-alives through a
stand-in notify socket."""

import configparser
import contextlib
import os
import pathlib
import signal
import socket
import threading
import time

import pytest
import tango

import loads
import rig

ZELTO, OCEAN, SECOND_ZELTO = "ZT24A0117", "S10432", "ZT24A0118"
MISSING = "ZT99Z9999"
DOUBLE = "lab/double/" + ZELTO           # asks for the instrument kavri/spectrometer/ZT24A0117 serves
WATCHDOG_USEC = 1_000_000                # keep-alives every 0.5 s
STOP_BOUND_S = 0.5                       # Stop returns with the device ON within this
EXIT_BOUND_S = 15.0                      # SIGTERM ends the server within this (its longest exchange + margin)
RUNNING, ON, FAULT = tango.DevState.RUNNING, tango.DevState.ON, tango.DevState.FAULT


class NotifySocket:
    """A stand-in for systemd's notify socket: keeps every message with when it came."""

    def __init__(self, path):
        self.path = str(path)
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(self.path)
        self.socket.settimeout(0.2)
        self.messages = []
        self.ended = threading.Event()
        self.thread = threading.Thread(target=self.receive)
        self.thread.start()

    def receive(self):
        while not self.ended.is_set():
            with contextlib.suppress(socket.timeout):
                self.messages.append((time.monotonic(), self.socket.recv(4096).decode()))

    def times(self, message):
        return [at for at, text in self.messages if text == message]

    def close(self):
        self.ended.set()
        self.thread.join(5)
        self.socket.close()


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    directory = tmp_path_factory.mktemp("clients")
    notify = NotifySocket(directory / "notify")
    host = rig.Host("clients", directory, ["--zelto", "2", "--ocean", "1"])
    host.env.update(NOTIFY_SOCKET=notify.path, WATCHDOG_USEC=str(WATCHDOG_USEC))
    names = ["kavri/spectrometer/" + s for s in (ZELTO, OCEAN, SECOND_ZELTO, MISSING)] + [DOUBLE]
    host.start("clients", "-nodb", "-ORBendPoint", rig.CHOSEN_PORT_ENDPOINT, "-dlist", *names)
    port = host.served_port()
    yield host, port, notify
    stopping = time.monotonic()
    status = host.terminate(timeout=EXIT_BOUND_S)
    took = time.monotonic() - stopping
    notify.close()
    assert status == 0 and took < EXIT_BOUND_S, "exit %s after %.1f s:\n%s" % (status, took, host.server.log_text())
    assert notify.times("STOPPING=1")


def url(server, name):
    _, port, _ = server
    return "tango://127.0.0.1:%d/%s#dbase=no" % (port, name if "/" in name else "kavri/spectrometer/" + name)


def device(server, name, timeout_ms=3000):
    proxy = tango.DeviceProxy(url(server, name))
    proxy.set_timeout_millis(timeout_ms)
    return proxy


def outcome(call):
    """'done', or the reason of the DevFailed."""
    try:
        call()
        return "done"
    except tango.DevFailed as failure:
        return failure.args[0].reason


# The state machine of docs/tango.md: in each state, each request from a second client,
# what it answers and the state it leaves. "one spectrum" is another client's Acquire in
# flight (1.5 s); what that Acquire answers in the end is the last column.
REFUSED = "API_CommandNotAllowed"
MACHINE = {
    "ON": {
        "Acquire": ("done", ON), "StartAcquire": ("done", None), "Start": ("done", RUNNING),
        "Stop": ("done", ON), "TakeDark": ("done", ON), "write": ("done", ON), "Init": ("done", ON),
    },
    "continuous": {
        "Acquire": (REFUSED, RUNNING), "StartAcquire": (REFUSED, RUNNING), "Start": (REFUSED, RUNNING),
        "Stop": ("done", ON), "TakeDark": ("done", RUNNING), "write": ("done", RUNNING), "Init": ("done", ON),
    },
    "one spectrum": {
        "Acquire": (REFUSED, RUNNING, "done"), "StartAcquire": (REFUSED, RUNNING, "done"),
        "Start": (REFUSED, RUNNING, "done"), "Stop": ("done", ON, "interrupted"),
        "TakeDark": ("done", ON, "done"), "write": ("done", ON, "done"), "Init": ("done", ON, "interrupted"),
    },
    "FAULT": {
        "Acquire": (REFUSED, FAULT), "StartAcquire": (REFUSED, FAULT), "Start": (REFUSED, FAULT),
        "Stop": ("done", FAULT), "TakeDark": (REFUSED, FAULT), "write": ("API_AttrNotAllowed", FAULT),
        "Init": ("done", FAULT),
    },
}


def request(proxy, name):
    if name == "write":
        return lambda: proxy.write_attribute("TriggerMode", 0)
    return getattr(proxy, name)


@pytest.mark.parametrize("state", MACHINE)
def test_the_state_machine_with_a_second_client(server, state):
    serial = MISSING if state == "FAULT" else OCEAN
    first, second = device(server, serial, 30000), device(server, serial, 30000)
    if state != "FAULT":
        rig.wait_for_state(first, ON)
        first.write_attribute("IntegrationTime", 1_500_000 if state == "one spectrum" else 1000)
    for name, expected in MACHINE[state].items():
        answer, after = expected[:2]
        acquiring = None
        if state == "continuous":
            first.Start()
        elif state == "one spectrum":
            answers = []
            acquiring = threading.Thread(target=lambda: answers.append(outcome(first.Acquire)))
            acquiring.start()
            rig.wait_until(lambda: first.state() == RUNNING, 5, "the Acquire to start")
        assert outcome(request(second, name)) == answer, (state, name)
        if after is None:  # StartAcquire from ON: RUNNING until its spectrum is in, then ON
            rig.wait_for_state(second, ON)
        else:
            assert second.state() == after, (state, name, second.status())
        if acquiring is not None:
            acquiring.join(30)
            assert answers == [expected[2]], (state, name)
        if state != "FAULT":
            second.Stop()
            rig.wait_for_state(second, ON)
    if state == "one spectrum":
        first.write_attribute("IntegrationTime", 1000)


def test_stop_from_any_client_comes_back_to_on(server):
    # TakeDark, StartAcquire and Stop from three clients at once, 200 times: after each
    # Stop the device is ON within the bound, or RUNNING only for a StartAcquire that
    # came after the Stop, until its spectrum is in.
    clients = [device(server, ZELTO) for _ in range(3)]
    clients[0].write_attribute("IntegrationTime", 1000)
    for round in range(200):
        go = threading.Barrier(3)
        answers = {}

        def client(index, call):
            go.wait(5)
            answers[index] = outcome(call)

        threads = [threading.Thread(target=client, args=(i, request(clients[i], name)))
                   for i, name in enumerate(["TakeDark", "StartAcquire", "Stop"])]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        assert answers[2] == "done" and answers[0] == "done", (round, answers)
        assert answers[1] in ("done", REFUSED), (round, answers)
        rig.wait_for_state(clients[2], ON, timeout=STOP_BOUND_S + 1)
        stopped = time.monotonic()
        clients[2].Stop()
        assert clients[2].state() == ON and time.monotonic() - stopped < STOP_BOUND_S, round


def test_an_acquire_beside_a_writer_always_answers_its_spectrum(server):
    acquirer = device(server, SECOND_ZELTO)
    acquirer.write_attribute("IntegrationTime", 1000)
    ended = threading.Event()
    writes = loads.Load("writes", url(server, SECOND_ZELTO), 600, stop=ended)
    thread = threading.Thread(target=writes.run)
    thread.start()
    failures = []
    try:
        for _ in range(500):
            answer = outcome(acquirer.Acquire)
            if answer != "done":
                failures.append(answer)
    finally:
        ended.set()
        thread.join(30)
    assert writes.calls > 100 and not writes.reasons, writes.report()
    assert failures == []


def test_writes_during_continuous_acquisition_lose_no_spectrum(server):
    proxy = device(server, SECOND_ZELTO)
    proxy.write_attribute("IntegrationTime", 1000)
    counters = rig.Counters()
    subscription = proxy.subscribe_event("Spectrum", tango.EventType.DATA_READY_EVENT, counters)
    try:
        first = proxy.SpectrumSequence + 1
        proxy.Start()
        for boxcar in [1, 2, 0] * 10:
            proxy.write_attribute("Boxcar", boxcar)
        proxy.Stop()
        last = proxy.SpectrumSequence
        proxy.Acquire()  # its event comes after every event before it
        counters.wait_for(last + 1)
    finally:
        proxy.unsubscribe_event(subscription)
    # Every spectrum reached the subscriber, in order (Tango may hand one on twice).
    seen = [c for c in counters.received if c >= first]
    assert seen == sorted(seen) and set(seen) == set(range(first, last + 2)) and last - first > 10


def test_a_mixed_load_answers_every_call_in_time(server):
    # Seven client processes on two devices, with a third device's state read
    # throughout: no call over the client timeout, no refusal the states do not explain.
    # No event subscriber here: PyTango 9.3's client (cppTango 9.3.4) crashes now and then
    # in its event channel reconnection to a server without a database
    # (EventConsumerKeepAliveThread::reconnect_to_zmq_channel); the two-hosts suite's
    # mixed load and the soak, with a database, have subscribers beside Init and writes.
    plan = [("acquire", ZELTO), ("writes", ZELTO), ("start_acquire_stop", ZELTO), ("init", ZELTO),
            ("running", OCEAN), ("writes", OCEAN), ("reads", OCEAN), ("state", SECOND_ZELTO)]
    try:
        reports = loads.run_processes([(kind, url(server, serial)) for kind, serial in plan], 20)
    finally:
        for serial in (ZELTO, OCEAN):
            device(server, serial).Stop()
    for report in reports:
        assert report["calls"] > 5 and report["slowest_s"] < loads.CALL_LIMIT_S, report
        assert set(report["reasons"]) <= loads.EXPLAINED, report
    assert reports[7]["reasons"] == {}
    assert reports[4]["spectra"] > 0
    for serial in (ZELTO, OCEAN):
        assert device(server, serial).state() == ON


def test_one_device_per_instrument(server):
    double = device(server, DOUBLE)
    assert double.state() == FAULT
    assert "kavri/spectrometer/" + ZELTO in double.status() and "one device per instrument" in double.status()
    assert rig.tango_error(lambda: double.Model).reason == "busy"
    assert outcome(double.Init) == "done" and double.state() == FAULT
    owner = device(server, ZELTO)
    owner.Init()
    assert owner.state() == ON and owner.Acquire().shape == (2048,)


def test_one_device_per_instrument_across_the_servers_of_a_host(tmp_path):
    # Two servers on one host (two simulations of the same instrument, one lock
    # directory, as one host has): the second finds the instrument busy and names the
    # first; once the first is killed (-9: the kernel lets its lock go), the second takes
    # the instrument by itself.
    first, second = (rig.Host(name, tmp_path, ["--zelto", "1", "--ocean", "0"]) for name in ("first", "second"))
    second.env["KAVRI_TANGO_LOCK_DIR"] = first.env["KAVRI_TANGO_LOCK_DIR"]
    try:
        proxies = []
        for host in (first, second):
            host.start(host.name, "-nodb", "-ORBendPoint", rig.CHOSEN_PORT_ENDPOINT,
                       "-dlist", "kavri/spectrometer/" + ZELTO)
            proxy = tango.DeviceProxy("tango://127.0.0.1:%d/kavri/spectrometer/%s#dbase=no"
                                      % (host.served_port(), ZELTO))
            proxy.set_timeout_millis(3000)
            proxies.append(proxy)
        owner, other = proxies
        assert owner.state() == ON
        assert other.state() == FAULT
        # The lock file names the server that holds it (a process of the first host).
        holder = int((first.lock_dir / ("kavri-spectrometer-%s.lock" % ZELTO)).read_text())
        assert os.getpgid(holder) == first.server.popen.pid
        assert "busy" in other.status() and "another process on this host (pid %d)" % holder in other.status()
        assert outcome(other.Acquire) == REFUSED
        assert rig.tango_error(lambda: other.PixelCount).reason == "busy"
        os.killpg(first.server.popen.pid, signal.SIGKILL)
        first.server.popen.wait(10)
        rig.wait_for_state(other, ON, timeout=5)
        assert other.Acquire().shape == (2048,)
    finally:
        for host in (second, first):
            host.stop()


def test_the_run_changes_at_every_start_of_the_device(server):
    proxy = device(server, OCEAN)
    proxy.Acquire()
    before = proxy.SpectrumRun
    assert before.endswith("Z") and proxy.SpectrumSequence >= 1
    runs = rig.Recorder()
    subscription = proxy.subscribe_event("SpectrumRun", tango.EventType.CHANGE_EVENT, runs)
    try:
        proxy.Init()
        assert proxy.SpectrumSequence == 0 and proxy.SpectrumRun > before
        rig.wait_until(lambda: proxy.SpectrumRun in runs.values, 10, "a SpectrumRun change event")
    finally:
        proxy.unsubscribe_event(subscription)


def test_the_watchdog_keeps_systemd_told_while_the_devices_answer(server):
    _, _, notify = server
    assert notify.times("READY=1")
    busy = loads.Load("acquire", url(server, ZELTO), 3)
    before = len(notify.times("WATCHDOG=1"))
    busy.run()
    after = notify.times("WATCHDOG=1")
    assert len(after) - before >= 4, notify.messages[-10:]
    gaps = [b - a for a, b in zip(after, after[1:])]
    assert max(gaps) < WATCHDOG_USEC / 1e6, gaps


def test_a_server_whose_device_stops_answering_sends_no_keep_alive(tmp_path):
    # A device streaming when its instrument's traffic stops for good (kavri-sim, which
    # answers the server's USB traffic, is stopped): its thread waits inside a transfer,
    # the watchdog sees it late and sends no WATCHDOG=1 (systemd would kill and restart
    # the server); once the traffic flows again the keep-alives come back.
    notify = NotifySocket(tmp_path / "notify")
    host = rig.Host("silent", tmp_path, ["--zelto", "1", "--ocean", "0"])
    host.env.update(NOTIFY_SOCKET=notify.path, WATCHDOG_USEC=str(WATCHDOG_USEC))
    period_s = WATCHDOG_USEC / 2e6
    try:
        host.start("silent", "-nodb", "-ORBendPoint", rig.CHOSEN_PORT_ENDPOINT, "-dlist", "kavri/spectrometer/" + ZELTO)
        proxy = tango.DeviceProxy("tango://127.0.0.1:%d/kavri/spectrometer/%s#dbase=no" % (host.served_port(), ZELTO))
        proxy.IntegrationTime = 1000
        proxy.Start()
        rig.wait_until(lambda: len(notify.times("WATCHDOG=1")) >= 2, 10, "keep-alives while streaming")
        os.kill(host.server.popen.pid, signal.SIGSTOP)   # kavri-sim alone: the server runs on
        stopped = True
        try:
            rig.wait_until(lambda: "watchdog: not answering: kavri/spectrometer/" + ZELTO in host.server.log_text(),
                           30, "the watchdog to find the device not answering")
            silent_since = time.monotonic()
            rig.wait_until(lambda: time.monotonic() - silent_since > 4 * period_s, 5, "four watchdog periods")
            assert not [at for at in notify.times("WATCHDOG=1") if at > silent_since + period_s]
            assert proxy.state() == RUNNING  # the rest of the server answers: only the device is stuck
        finally:
            os.kill(host.server.popen.pid, signal.SIGCONT)
            stopped = False
        resumed = time.monotonic()
        rig.wait_until(lambda: [at for at in notify.times("WATCHDOG=1") if at > resumed], 30,
                       "keep-alives once the device answers again")
        proxy.Stop()
    finally:
        if stopped:
            os.kill(host.server.popen.pid, signal.SIGCONT)
        host.stop()
        notify.close()


def test_the_unit_restarts_a_server_the_watchdog_gave_up_on():
    # systemd kills a notify service that sends no WATCHDOG=1 within WatchdogSec and, with
    # Restart=on-failure (a watchdog timeout is a failure), starts it again.
    unit = configparser.ConfigParser(strict=False, interpolation=None)
    unit.optionxform = str
    unit.read(pathlib.Path(rig.SERVER).with_name("kavri-tango@.service"))
    service = unit["Service"]
    assert service["Type"] == "notify" and service["NotifyAccess"] in ("main", "all")
    assert int(service["WatchdogSec"]) > 0
    assert service["Restart"] in ("on-failure", "on-watchdog", "on-abnormal", "always")
    assert float(service["RestartSec"]) < int(service["WatchdogSec"])
