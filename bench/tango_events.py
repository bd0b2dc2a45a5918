#!/usr/bin/python3
"""Spectra per second a Tango client receives as change events from kavri-tango, for one
simulated zelto instrument at the shortest integration time (1 us), against the
library's own loop (libkavri_get_raw_spectrum through ctypes) and the kavri package's
loop on the same instrument, in one run: rounds of the three, each first in turn, medians.

    bench/tango_events.py BUILD_DIR [SECONDS_PER_ROUND] [ROUNDS]

BUILD_DIR holds libkavri.so and tools/kavri-sim/kavri-sim (scripts/bench.sh passes its own).
"""

import ctypes
import os
import pathlib
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TOP = pathlib.Path(__file__).resolve().parent.parent
SERIAL = "ZT24A0117"
SHORTEST_US = 1
PIXELS = 4096


def library_loop(seconds):
    library = ctypes.CDLL(os.environ["KAVRI_LIBRARY"])
    status = ctypes.c_int(0)
    values = (ctypes.c_double * PIXELS)()
    assert library.libkavri_open_all_spectrometers(0, 0, -1) == 1
    try:
        library.libkavri_set_integration_time_microsec(0, ctypes.byref(status), SHORTEST_US)
        return spectra_per_second(seconds, lambda: library.libkavri_get_raw_spectrum(
            0, ctypes.byref(status), values, PIXELS) > 0 and status.value == 0)
    finally:
        library.libzelto_close_all_spectrometers(0)


def package_loop(seconds):
    import kavri
    with kavri.Spectrometer(serial_number=SERIAL) as spectrometer:
        spectrometer.integration_time_us = SHORTEST_US
        return spectra_per_second(seconds, lambda: len(spectrometer.spectrum()) > 0)


def spectra_per_second(seconds, read_one):
    for _ in range(10):  # warm up
        assert read_one()
    count, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        assert read_one()
        count += 1
    return count / (time.perf_counter() - start)


def tango_events(seconds):
    import tango
    log = open(os.environ["KAVRI_BENCH_LOG"], "ab")
    # Port 0: the server chooses its port, read back from the sockets it listens on.
    # The instrument's host-wide lock in a directory of this run's own: the simulated
    # instrument's serial number is every simulation's.
    locks = tempfile.mkdtemp(prefix="kavri-bench-locks-")
    server = subprocess.Popen([sys.executable, str(TOP / "tools/kavri-tango/kavri-tango"), "bench", "-nodb",
                               "-ORBendPoint", "giop:tcp:127.0.0.1:0", "-dlist", "kavri/spectrometer/" + SERIAL],
                              stdout=log, stderr=log, env=dict(os.environ, KAVRI_TANGO_LOCK_DIR=locks))
    try:
        port = served_port(server, "dserver/kavri-tango/bench")
        proxy = tango.DeviceProxy("tango://127.0.0.1:%d/kavri/spectrometer/%s#dbase=no" % (port, SERIAL))
        received = []
        proxy.IntegrationTime = SHORTEST_US
        subscription = proxy.subscribe_event("Spectrum", tango.EventType.CHANGE_EVENT,
                                             lambda event: event.err or received.append(time.perf_counter()))
        proxy.Start()
        time.sleep(0.5)  # warm up
        first, start = len(received), time.perf_counter()
        time.sleep(seconds)
        count, elapsed = len(received) - first, time.perf_counter() - start
        proxy.Stop()
        proxy.unsubscribe_event(subscription)
        return count / elapsed
    finally:
        server.send_signal(signal.SIGINT)
        server.wait(30)
        shutil.rmtree(locks, ignore_errors=True)


def listening_ports(pid):
    """The loopback TCP ports process pid listens on (its sockets in /proc/PID/net/tcp)."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = []
    with open("/proc/%d/net/tcp" % pid) as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            address, port = fields[1].split(":")
            if fields[3] == "0A" and address == "0100007F" and fields[9] in inodes:  # LISTEN
                ports.append(int(port, 16))
    return ports


def served_port(server, admin_device):
    """The server's CORBA port: the one of its ports where its admin device answers (the
    others are ZeroMQ event ports)."""
    import tango
    deadline = time.monotonic() + 30
    while True:
        for port in listening_ports(server.pid):
            try:
                proxy = tango.DeviceProxy("tango://127.0.0.1:%d/%s#dbase=no" % (port, admin_device))
                proxy.set_timeout_millis(1000)
                proxy.ping()
                return port
            except tango.DevFailed:
                pass
        if time.monotonic() > deadline or server.poll() is not None:
            raise RuntimeError("kavri-tango serves on no port it listens on")
        time.sleep(0.1)


def inside(seconds, rounds):
    loops = [("library", library_loop), ("package", package_loop), ("tango", tango_events)]
    figures = {name: [] for name, _ in loops}
    for round in range(rounds):
        for name, loop in loops[round % 3:] + loops[:round % 3]:  # each goes first in turn
            figures[name].append(loop(seconds))
    median = {name: statistics.median(values) for name, values in figures.items()}
    print("spectra/s from one simulated zelto instrument (2048 pixels) at %d us, "
          "median of %d rounds of %g s:" % (SHORTEST_US, rounds, seconds))
    print("  library loop (libkavri_get_raw_spectrum)  %8.1f" % median["library"])
    print("  kavri package loop (spectrum())           %8.1f" % median["package"])
    print("  Tango change events a client receives     %8.1f" % median["tango"])
    print("  Tango events / library loop               %8.3f" % (median["tango"] / median["library"]))
    print("  Tango events / package loop               %8.3f" % (median["tango"] / median["package"]))
    # The lines scripts/bench.sh gathers.
    print("figure: Tango change events, spectra/s = %.1f" % median["tango"])
    print("figure: Tango events / library loop = %.3f" % (median["tango"] / median["library"]))
    print("figure: Tango events / package loop = %.3f" % (median["tango"] / median["package"]))


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--inside":
        inside(float(sys.argv[2]), int(sys.argv[3]))
        return 0
    if not 2 <= len(sys.argv) <= 4:
        print(__doc__, file=sys.stderr)
        return 2
    build = pathlib.Path(sys.argv[1]).resolve()
    seconds = sys.argv[2] if len(sys.argv) > 2 else "2"
    rounds = sys.argv[3] if len(sys.argv) > 3 else "3"
    env = dict(os.environ, KAVRI_LIBRARY=str(build / "libkavri.so"), KAVRI_BENCH_LOG=str(build / "tango_events.log"),
               PYTHONPATH=os.pathsep.join([str(TOP / "bindings/python"), str(TOP / "tools/kavri-tango")]))
    return subprocess.call([str(build / "tools/kavri-sim/kavri-sim"), "--zelto", "1", "--ocean", "0", "--",
                            sys.executable, __file__, "--inside", seconds, rounds], env=env)


if __name__ == "__main__":
    sys.exit(main())
