"""kavri-tango of the installed package, started the way its systemd unit starts it:
the unit's ExecStart for instance "lab", as an unprivileged user in the unit's
supplementary groups (DynamicUser: nobody stands in for the user systemd allocates), in /,
with TANGO_HOST naming a real Tango database (MariaDB and DataBaseds as the Tango tests
start them, tests/tango/rig.py). It registers the instance, reads a spectrum through
Tango, and stops the server with SIGTERM to its whole process group, as systemd does.

    python3 packaged_tango.py REPOSITORY        (scripts/check.d/70-debian.sh runs it)
"""

import os
import pathlib
import re
import shlex
import signal
import subprocess
import sys
import tempfile

os.environ.update(KAVRI_SIM="/usr/bin/kavri-sim", KAVRI_TANGO_SERVER="/usr/bin/kavri-tango")
sys.path.insert(0, os.path.join(sys.argv[1], "tests", "tango"))
import rig  # noqa: E402
import tango  # noqa: E402

UNIT = pathlib.Path("/lib/systemd/system/kavri-tango@.service")
INSTANCE = "lab"
SIM = ["/usr/bin/kavri-sim", "--zelto", "1", "--"]


def unit_settings():
    settings = {}
    for line in UNIT.read_text().splitlines():
        match = re.fullmatch(r"(\w+)=(.*)", line)
        if match:
            settings[match[1]] = match[2]
    return settings


def unit_environment(settings):
    """The environment systemd gives the service: its own PATH and the unit's Environment=."""
    environment = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
    for assignment in shlex.split(settings.get("Environment", "")):
        name, _, value = assignment.partition("=")
        environment[name] = value
    return environment


def exec_start(settings, environment):
    """ExecStart with %i and $NAME expanded as systemd does (an unset $NAME: no word)."""
    words = []
    for word in shlex.split(settings["ExecStart"].replace("%i", INSTANCE)):
        words += environment.get(word[1:], "").split() if word.startswith("$") else [word]
    return words


def main():
    settings = unit_settings()
    assert settings.get("DynamicUser") == "yes" and settings.get("Restart") == "on-failure", settings
    with tempfile.TemporaryDirectory(prefix="kavri-tango-package-") as directory:
        os.chmod(directory, 0o755)  # the server's user writes nothing here, root writes the logs
        mariadb = rig.MariaDB(directory)
        database = None
        server = None
        try:
            database = rig.TangoDatabase(mariadb, directory)
            environment = dict(unit_environment(settings), TANGO_HOST=database.tango_host)
            os.environ["TANGO_HOST"] = database.tango_host
            # The administrator's step before enabling the unit.
            subprocess.run(SIM + ["/usr/bin/kavri-tango", "--register", INSTANCE], env=environment,
                           check=True, timeout=60, stdout=subprocess.DEVNULL)
            user = ["setpriv", "--reuid=nobody", "--regid=nogroup",
                    "--groups=" + settings["SupplementaryGroups"].replace(" ", ","), "--"]
            command = user + SIM + exec_start(settings, environment)
            os.chdir("/")
            server = rig.Process("kavri-tango@" + INSTANCE, command, directory, env=environment,
                                 stop_signal=signal.SIGTERM)
            try:
                rig.wait_until(lambda: server.check_alive() or "Ready to accept request" in server.log_text(),
                               rig.START_TIMEOUT_S, "kavri-tango@" + INSTANCE)
            except AssertionError:
                print(server.log_text(), file=sys.stderr)
                raise
            names = tango.Database().get_device_name("kavri-tango/" + INSTANCE, "KavriSpectrometer")
            assert len(names) == 1, list(names)
            device = tango.DeviceProxy(names[0])
            counts = device.Acquire()
            assert counts.shape == (device.PixelCount,) and (device.Spectrum == counts).all()
            # systemd sends SIGTERM to the unit's main process, the server (here kavri-sim's
            # child; kavri-sim ends with it); whatever is left after TimeoutStopSec is killed.
            sim_pid = server.popen.pid
            children = pathlib.Path("/proc/%d/task/%d/children" % (sim_pid, sim_pid)).read_text().split()
            assert len(children) == 1, children
            os.kill(int(children[0]), signal.SIGTERM)
            try:
                server.popen.wait(int(settings.get("TimeoutStopSec", "20")))
            except subprocess.TimeoutExpired:
                pass
            status = server.stop()
            # 0, or the end by SIGTERM itself: both a clean stop to systemd.
            assert status in (0, -signal.SIGTERM, 128 + signal.SIGTERM), (status, server.log_text())
            print("kavri-tango@%s: %s as %s, %d pixels from %s, stopped by SIGTERM (exit %d)"
                  % (INSTANCE, " ".join(command[len(user):]), "nobody+" + settings["SupplementaryGroups"],
                     len(counts), names[0], status))
        finally:
            if server is not None:
                server.stop()
            if database is not None:
                database.stop()
            mariadb.stop()


if __name__ == "__main__":
    main()
