"""Client loads on kavri-tango devices, as a facility's clients make them: each a loop of
one kind of request on one device, counting the calls, the slowest one and every
refusal by its reason. The tests run them as threads for seconds; soak.py runs them as
processes of their own for minutes (`python3 loads.py KIND URL SECONDS` prints one JSON
line)."""

import ctypes
import itertools
import json
import os
import subprocess
import sys
import threading
import time

import tango

CALL_LIMIT_S = 3.0   # Tango clients' default timeout: no call may take longer
# Refusals the states explain (another client's Start, Stop or Init); anything else, a
# timeout above all, is a fault.
EXPLAINED = {"API_CommandNotAllowed", "API_AttrNotAllowed", "interrupted", "not_connected"}


def _die_with_parent():
    ctypes.CDLL(None).prctl(1, 15)  # PR_SET_PDEATHSIG, SIGTERM: no client outlives its runner


def run_processes(plan, seconds):
    """Each (kind, url) of plan as a client process of its own, for `seconds`; answers
    their reports, in plan's order (a client that failed reports its exit status)."""
    clients = [subprocess.Popen([sys.executable, __file__, kind, url, str(seconds)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=dict(os.environ), preexec_fn=_die_with_parent)
               for kind, url in plan]
    reports = []
    for (kind, url), client in zip(plan, clients):
        out, err = client.communicate(timeout=seconds + 60)
        lines = out.strip().splitlines()
        if client.returncode == 0 and lines:
            reports.append(json.loads(lines[-1]))
        else:
            reports.append({"kind": kind, "device": url, "calls": 0, "slowest_s": None,
                            "reasons": {"client exit %s: %s" % (client.returncode, err[-300:]): 1}, "spectra": 0})
    return reports


class Load:
    """One client's loop on one device (a tango.DeviceProxy URL or name)."""

    def __init__(self, kind, url, seconds, stop=None):
        self.kind, self.url, self.seconds = kind, url, seconds
        self.stop = stop or threading.Event()
        self.calls = 0
        self.slowest_s = 0.0
        self.reasons = {}       # reason -> how many
        self.spectra = 0        # change events received (stream)

    def timed(self, call):
        started = time.monotonic()
        try:
            return call()
        except tango.DevFailed as failure:
            reason = failure.args[0].reason
            self.reasons[reason] = self.reasons.get(reason, 0) + 1
            return None
        finally:
            self.calls += 1
            self.slowest_s = max(self.slowest_s, time.monotonic() - started)

    def run(self):
        proxy = tango.DeviceProxy(self.url)
        proxy.set_timeout_millis(int(CALL_LIMIT_S * 1000))
        deadline = time.monotonic() + self.seconds
        steps = getattr(self, "steps_" + self.kind)(proxy)
        try:
            for step in steps:
                if self.stop.is_set() or time.monotonic() > deadline:
                    break
                self.timed(step)
        finally:
            steps.close()
        return self

    def steps_acquire(self, proxy):
        while True:
            yield proxy.Acquire

    def steps_writes(self, proxy):
        for integration, boxcar in itertools.cycle([(1000, 1), (2000, 0), (1500, 2)]):
            yield lambda: proxy.write_attribute("IntegrationTime", integration)
            yield lambda: proxy.write_attribute("Boxcar", boxcar)
            yield lambda: proxy.write_attribute("TriggerMode", 0)

    def steps_start_acquire_stop(self, proxy):
        while True:
            yield proxy.StartAcquire
            yield lambda: time.sleep(0.002)
            yield proxy.Stop
            yield lambda: self.check_stopped(proxy)

    def check_stopped(self, proxy):
        # A Stop leaves ON (or RUNNING for another client's acquisition that came
        # after it); never a RUNNING with nothing running, which ends only by Init.
        state = proxy.state()
        if state == tango.DevState.RUNNING:
            deadline = time.monotonic() + CALL_LIMIT_S
            while proxy.state() == tango.DevState.RUNNING:
                if time.monotonic() > deadline:
                    self.reasons["stuck_running"] = self.reasons.get("stuck_running", 0) + 1
                    return
                time.sleep(0.01)

    def steps_stream(self, proxy):
        def counted(event):
            if not event.err:
                self.spectra += 1

        subscription = proxy.subscribe_event("Spectrum", tango.EventType.CHANGE_EVENT, counted)
        try:
            while True:
                yield lambda: proxy.state() == tango.DevState.ON and proxy.Start()
                yield lambda: time.sleep(0.1)
        finally:
            proxy.unsubscribe_event(subscription)

    def steps_running(self, proxy):
        # Continuous acquisition kept going, watched by its sequence number (no event
        # subscription: see the clients suite's mixed load).
        while True:
            yield lambda: proxy.state() == tango.DevState.ON and proxy.Start()
            yield lambda: self.count_spectra(proxy.SpectrumSequence)
            yield lambda: time.sleep(0.1)

    def count_spectra(self, sequence):
        self.spectra = max(self.spectra, sequence)

    def steps_init(self, proxy):
        while True:
            yield proxy.Init
            yield lambda: time.sleep(0.5)

    def steps_state(self, proxy):
        while True:
            yield proxy.state
            yield proxy.status
            yield lambda: time.sleep(0.05)

    def steps_reads(self, proxy):
        while True:
            yield lambda: proxy.read_attributes(["Spectrum", "SpectrumSequence", "IntegrationTime", "State"])

    def steps_dark(self, proxy):
        while True:
            yield proxy.TakeDark
            yield proxy.StartAcquire
            yield proxy.Stop

    def report(self):
        return {"kind": self.kind, "device": self.url, "calls": self.calls, "slowest_s": round(self.slowest_s, 3),
                "reasons": self.reasons, "spectra": self.spectra}


if __name__ == "__main__":
    kind, url, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    print(json.dumps(Load(kind, url, seconds).run().report()), flush=True)
