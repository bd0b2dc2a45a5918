#!/usr/bin/python3
"""Mixed-client soak of kavri-tango with a real Tango database, run by hand (too long for
CI, whose clients suite runs short versions):

    build/tango has kavri and kavri-sim (scripts/check.d/60-tango.sh builds them)
    python3 tests/tango/soak.py --minutes 10 --loops 2 [--build build/tango]
    taskset -c 0,1 python3 tests/tango/soak.py ...      # on 2 cores

Each loop starts MariaDB, DataBaseds and one server with three instruments (rig.py), and
runs each scenario for --minutes with every client a process of its own, a state()
client on every device throughout; then SIGTERM and how long the server took to end.
Prints one line per scenario and loop: the slowest call of any client, the refusals by
reason, and whether the server was alive and ended cleanly."""

import argparse
import contextlib
import json
import os
import pathlib
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
TOP = HERE.parent.parent
sys.path.insert(0, str(HERE))

ZELTO, OCEAN, SECOND = "ZT24A0117", "S10432", "ZT24A0118"
SCENARIOS = {
    "acquire+writes": [("acquire", ZELTO), ("writes", ZELTO)],
    "start_acquire_stop+writes": [("start_acquire_stop", ZELTO), ("writes", ZELTO)],
    "stream+init+writes": [("stream", OCEAN), ("init", OCEAN), ("writes", OCEAN)],
    "six mixed": [("acquire", ZELTO), ("writes", ZELTO), ("start_acquire_stop", SECOND), ("stream", OCEAN),
                  ("writes", OCEAN), ("reads", OCEAN)],
}
EXIT_BOUND_S = 15.0


def environment(build):
    os.environ.setdefault("KAVRI_SIM", str(build / "tools/kavri-sim/kavri-sim"))
    os.environ.setdefault("KAVRI_TANGO_SERVER", str(TOP / "tools/kavri-tango/kavri-tango"))
    library = sorted(build.glob("libkavri.so.*"))
    os.environ.setdefault("KAVRI_LIBRARY", str(library[-1]) if library else str(build / "libkavri.so"))
    os.environ["PYTHONPATH"] = os.pathsep.join([str(TOP / "bindings/python"), str(TOP / "tools/kavri-tango"), str(HERE)])
    sys.path[:0] = [str(TOP / "bindings/python"), str(TOP / "tools/kavri-tango")]


def one_loop(minutes, directory):
    import loads
    import rig
    import tango
    results = []
    with contextlib.ExitStack() as running:
        database = rig.running_database(running, directory)
        host = rig.Host("soak", directory, ["--zelto", "2", "--ocean", "1"], database.tango_host)
        registered = host.run("--register", "soak")
        assert registered.returncode == 0, registered.stderr
        for name, plan in SCENARIOS.items():
            host.start("soak")
            for serial in (ZELTO, OCEAN, SECOND):
                tango.DeviceProxy("kavri/spectrometer/" + serial).write_attribute("IntegrationTime", 1000)
            watched = [("state", "kavri/spectrometer/" + s) for s in (ZELTO, OCEAN, SECOND)]
            reports = loads.run_processes([(k, "kavri/spectrometer/" + s) for k, s in plan] + watched,
                                          minutes * 60)
            alive = host.server.alive()
            stopping = time.monotonic()
            status = host.terminate(timeout=EXIT_BOUND_S + 15)
            took = time.monotonic() - stopping
            slowest = max((r["slowest_s"] or 99.0) for r in reports)
            refusals = {}
            for report in reports:
                for reason, count in report["reasons"].items():
                    refusals[reason] = refusals.get(reason, 0) + count
            unexplained = sorted(set(refusals) - loads.EXPLAINED)
            results.append({
                "scenario": name, "calls": sum(r["calls"] for r in reports), "slowest_call_s": slowest,
                "state_slowest_s": max((r["slowest_s"] or 99.0) for r in reports[-3:]),
                "spectra_received": sum(r["spectra"] for r in reports), "refusals": refusals,
                "unexplained": unexplained, "alive_at_end": alive, "exit_status": status,
                "sigterm_s": round(took, 2),
                "ok": alive and status == 0 and took < EXIT_BOUND_S and slowest < loads.CALL_LIMIT_S
                and not unexplained})
            print(json.dumps(results[-1]), flush=True)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--loops", type=int, default=1)
    parser.add_argument("--build", type=pathlib.Path, default=TOP / "build/tango")
    arguments = parser.parse_args()
    environment(arguments.build.resolve())
    failed = 0
    for loop in range(arguments.loops):
        with tempfile.TemporaryDirectory(prefix="kavri-tango-soak-") as directory:
            failed += sum(not r["ok"] for r in one_loop(arguments.minutes, directory))
    print("soak: %d scenario runs failed" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
