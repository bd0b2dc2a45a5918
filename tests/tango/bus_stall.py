#!/usr/bin/python3
"""How long a bus change elsewhere stalls a streaming device, measured by hand:

    python3 tests/tango/bus_stall.py [--build build/tango] [--cycles 10] [--integration-us 10000]

One server, registered in a Tango database of its own (rig.py: PyTango 9.3's client
does not keep event subscriptions to a server without a database for long), serves two
instruments; one streams (change events, each
stamped when it arrives) while the other is unplugged and plugged in again through
kavri-sim ctl, --cycles times, 2 s apart. Prints the longest gap between two spectra in
the second after each bus change, against the longest gap away from them and the
integration time."""

import argparse
import contextlib
import pathlib
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from soak import environment  # noqa: E402  (the same environment as the soak)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", type=pathlib.Path, default=HERE.parent.parent / "build/tango")
    parser.add_argument("--cycles", type=int, default=10)
    parser.add_argument("--integration-us", type=int, default=10000)
    arguments = parser.parse_args()
    environment(arguments.build.resolve())
    import rig
    import tango
    with tempfile.TemporaryDirectory(prefix="kavri-tango-bus-") as directory, contextlib.ExitStack() as running:
        database = rig.running_database(running, directory)
        host = rig.Host("bus", directory, ["--zelto", "2", "--ocean", "0"], database.tango_host)
        assert host.run("--register", "bus").returncode == 0
        host.start("bus")
        try:
            proxy = tango.DeviceProxy("kavri/spectrometer/ZT24A0117")
            other = tango.DeviceProxy("kavri/spectrometer/ZT24A0118")
            proxy.IntegrationTime = arguments.integration_us
            arrivals, changes = [], []
            proxy.subscribe_event("Spectrum", tango.EventType.CHANGE_EVENT,
                                  lambda event: event.err or arrivals.append(time.monotonic()))
            proxy.Start()
            time.sleep(2)
            for _ in range(arguments.cycles):
                for action, state in (("unplug", tango.DevState.FAULT), ("replug", tango.DevState.ON)):
                    changes.append(time.monotonic())
                    host.sim_control(action, 1)
                    rig.wait_for_state(other, state)
                    time.sleep(2)
            proxy.Stop()
        finally:
            host.stop()
    gaps = [(b - a, a) for a, b in zip(arrivals, arrivals[1:])]
    near = [gap for gap, at in gaps if any(0 <= at - change <= 1.0 for change in changes)]
    away = [gap for gap, at in gaps if all(not -0.2 <= at - change <= 1.5 for change in changes)]
    print("integration time %.1f ms; %d spectra; %d bus changes" % (
        arguments.integration_us / 1e3, len(arrivals), len(changes)))
    print("longest gap within 1 s after a bus change: %.1f ms (median of the worst per change: see below)"
          % (1e3 * max(near)))
    worst = sorted(max([g for g, at in gaps if 0 <= at - c <= 1.0] or [0]) for c in changes)
    print("worst gap per bus change, ms: " + " ".join("%.0f" % (1e3 * w) for w in worst))
    print("longest gap away from bus changes: %.1f ms" % (1e3 * max(away)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
