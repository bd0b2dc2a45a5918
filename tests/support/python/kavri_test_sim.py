"""Running programs under kavri-sim from the Python tests, and waiting on what the
simulation can be seen to do rather than on the clock.

KAVRI_SIM names kavri-sim (the ctest sets it, and puts this folder on PYTHONPATH).
Every run and every wait here has a bound: a test that hangs fails instead.
"""

import os
import subprocess
import time

SIM = os.environ.get("KAVRI_SIM")


def command(*program, zelto=1, ocean=1, sim_options=()):
    """kavri-sim's command line running PROGRAM with the instruments asked for (a count
    of None: not given, for sim_options that give it)."""
    counts = [part for option, n in (("--zelto", zelto), ("--ocean", ocean)) if n is not None
              for part in (option, str(n))]
    return [SIM, *counts, *sim_options, "--", *program]


def run(*program, zelto=1, ocean=1, sim_options=(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=None,
        timeout=120):
    """Runs PROGRAM under its own kavri-sim to its end (at most `timeout` s); answers the
    finished process, its output as text."""
    return subprocess.run(command(*program, zelto=zelto, ocean=ocean, sim_options=sim_options), stdout=stdout,
                          stderr=stderr, text=True, timeout=timeout, cwd=cwd)


def start(*program, zelto=1, ocean=1, sim_options=(), **popen):
    """Starts PROGRAM under its own kavri-sim and answers the running process (the caller
    stops it and waits for it)."""
    return subprocess.Popen(command(*program, zelto=zelto, ocean=ocean, sim_options=sim_options), **popen)


def ctl(verb, index, control=None, timeout=30):
    """`kavri-sim ctl VERB INDEX` on the simulation whose control socket is `control`
    (none: the one this process runs under); answers what it printed."""
    env = dict(os.environ)
    if control:
        env["KAVRI_SIM_CONTROL"] = control
    done = subprocess.run([SIM, "ctl", verb, str(index)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=timeout, env=env)
    if done.returncode != 0:
        raise AssertionError(f"kavri-sim ctl {verb} {index} failed: {done.stderr}")
    return done.stdout


def pending_reads(index, control=None):
    """How many reads the host has waiting on the instrument: transfers submitted to it
    and not yet answered."""
    return int(ctl("pending", index, control))


def wait_until(condition, what, timeout=30, interval=0.02):
    """Polls `condition` until it answers something true (answered), failing the test
    with `what` after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"waited {timeout} s for {what}")
        time.sleep(interval)


def wait_for_pending_read(index, control=None, timeout=30):
    """Waits until the host has a read waiting on the instrument (a spectrum asked for
    and not yet answered)."""
    wait_until(lambda: pending_reads(index, control) > 0, f"a read pending on instrument {index}", timeout)


def start_reporting_control(*program, **kwargs):
    """Starts PROGRAM under its own kavri-sim as start() does, its standard output a pipe,
    and answers (process, control socket): the socket for ctl and pending_reads from the
    test, read from the first line of that output (before PROGRAM runs)."""
    script = 'echo "control: $KAVRI_SIM_CONTROL"; exec "$0" "$@"'
    process = start("sh", "-c", script, *program, stdout=subprocess.PIPE, text=True, **kwargs)
    line = process.stdout.readline()
    if not line.startswith("control: "):
        process.kill()
        process.wait(timeout=30)
        raise AssertionError(f"kavri-sim named no control socket: {line!r}")
    return process, line.split(": ", 1)[1].strip()
