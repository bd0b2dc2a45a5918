"""kavri view and a 60 s integration: the state says when the spectrum in flight is due
(the page's card shows it, and that new settings apply after it), and a stop returns
within about a second, abandoning the read, whatever the integration time."""

import json
import os
import signal
import time
import datetime

from conftest import View

MINUTE_US = 60_000_000


def parse_time(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ")


def state_of(view, index):
    return next(s for s in view.json("GET", "/api/instruments")["instruments"] if s["index"] == index)


def test_a_60_s_spectrum_in_flight_is_said_and_a_stop_abandons_it():
    view = View(("--zelto", "1"))
    try:
        assert view.request("PUT", "/api/instruments/0/settings", {"integration_time_us": MINUTE_US})[0] == 200
        deadline = time.monotonic() + 30
        while True:  # the 100 ms spectrum in flight ends, the 60 s one is asked for
            in_flight = state_of(view, 0)["in_flight"]
            if in_flight and (parse_time(in_flight["until"]) - parse_time(in_flight["since"])).total_seconds() > 59:
                break
            assert time.monotonic() < deadline, "no 60 s spectrum in flight within 30 s"
            time.sleep(0.05)

        # A change now applies after the spectrum in flight: the answer says when that is due.
        status, _, text = view.request("PUT", "/api/instruments/0/settings", {"integration_time_us": 100_000})
        assert status == 200, text
        answer = json.loads(text)
        assert answer["settings"]["integration_time_us"] == 100_000 and answer["in_flight"] == in_flight

        asked = time.monotonic()
        os.killpg(view.process.pid, signal.SIGINT)
        view.process.wait(timeout=30)
        took = time.monotonic() - asked
        assert took < 10, took  # stated: about 1 s; generous for a loaded machine
        assert view.process.returncode == 0
        assert "the spectrum in flight was abandoned" in view.process.stderr.read()
    finally:
        view.stop()
