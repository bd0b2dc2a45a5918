"""A Tango site on this machine for the tests: MariaDB in a private data directory, the
Tango database server (DataBaseds) over it, and kavri-tango servers, each under its own
kavri-sim as one "host" with its own simulated instruments. MariaDB listens on a unix
socket only; the Tango servers on loopback ports they choose themselves (endpoint port 0),
read back from the sockets they listen on. Everything stops with the rig.

The ctest sets KAVRI_SIM (kavri-sim), KAVRI_TANGO_SERVER (the kavri-tango script),
KAVRI_LIBRARY and PYTHONPATH (the kavri and kavri_tango packages).
"""

import contextlib
import ctypes
import os
import pathlib
import secrets
import shlex
import shutil
import signal
import subprocess
import time

import tango

SIM = os.environ["KAVRI_SIM"]
SERVER = os.environ["KAVRI_TANGO_SERVER"]
PYTHON = "/usr/bin/python3"
DATABASE_SERVER = "/usr/lib/tango/DataBaseds"
# The schema as the tango-db package installs it (it sources create_db_tables.sql and
# stored_proc.sql from /usr/share/tango-db and adds the database's own devices).
TANGO_SCHEMA = "/usr/share/dbconfig-common/data/tango-db/install/mysql"
START_TIMEOUT_S = 30
# Tango servers (and DataBaseds) take a loopback port of their choosing with this.
CHOSEN_PORT_ENDPOINT = "giop:tcp:127.0.0.1:0"
LISTEN = "0A"  # the state of a listening socket in /proc/net/tcp


def listening_ports(group):
    """The loopback TCP ports the processes of process group `group` listen on, their
    sockets matched in /proc/PID/net/tcp to the inodes of /proc/PID/fd; oldest socket
    (lowest inode) first."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as stat:
                if int(stat.read().rsplit(")", 1)[1].split()[2]) != group:  # pgrp
                    continue
            inodes = set()
            for fd in os.listdir("/proc/%s/fd" % pid):
                with contextlib.suppress(OSError):
                    target = os.readlink("/proc/%s/fd/%s" % (pid, fd))
                    if target.startswith("socket:["):
                        inodes.add(target[8:-1])
            with open("/proc/%s/net/tcp" % pid) as table:
                for line in table.readlines()[1:]:
                    fields = line.split()
                    address, port = fields[1].split(":")
                    if fields[3] == LISTEN and address == "0100007F" and fields[9] in inodes:
                        found[int(fields[9])] = int(port, 16)
        except (OSError, IndexError, ValueError):
            continue  # a process that ended meanwhile
    return [found[inode] for inode in sorted(found)]


def answers(url):
    """Whether the Tango device at url (tango://HOST:PORT/NAME#dbase=no) answers a ping."""
    try:
        proxy = tango.DeviceProxy(url)
        proxy.set_timeout_millis(1000)
        proxy.ping()
        return True
    except tango.DevFailed:
        return False


def served_port(process, admin_device):
    """The port Tango server `process` chose: of the loopback ports its process group
    listens on, the one where its admin device (dserver/EXECUTABLE/INSTANCE) answers. (The
    others are ZeroMQ event ports, which do not answer CORBA.)"""
    def port():
        process.check_alive()
        return next((candidate for candidate in listening_ports(process.popen.pid) if answers(
            "tango://127.0.0.1:%d/%s#dbase=no" % (candidate, admin_device))), None)
    return wait_until(port, START_TIMEOUT_S, "the port of " + process.name)


def wait_until(condition, timeout, what):
    """condition()'s first true answer, polling; fails the test after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %g s waiting for %s" % (timeout, what))
        time.sleep(0.05)


def _die_with_parent():
    # A child left behind by a killed test run ends too (PR_SET_PDEATHSIG).
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)


class Process:
    """A child in its own process group, its output in a log file."""

    def __init__(self, name, command, log_dir, env=None, stop_signal=signal.SIGTERM):
        self.name = name
        self.log = pathlib.Path(log_dir) / (name + ".log")
        self.stop_signal = stop_signal
        with open(self.log, "wb") as out:
            self.popen = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT, env=env,
                                          start_new_session=True, preexec_fn=_die_with_parent)

    def log_text(self):
        return self.log.read_text(errors="replace")

    def alive(self):
        return self.popen.poll() is None

    def check_alive(self):
        if not self.alive():
            raise AssertionError("%s ended (exit %s):\n%s" % (self.name, self.popen.returncode, self.log_text()))

    def stop(self, timeout=15):
        """Asks the whole group to end, then kills what is left; answers the exit code.
        Once it ended, the group is not signalled again (its number may be reused)."""
        if self.popen.returncode is not None:
            return self.popen.returncode
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.popen.pid, self.stop_signal)
        try:
            self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            pass
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.popen.pid, signal.SIGKILL)
        return self.popen.wait()


class MariaDB:
    """A MariaDB server of its own: data in `directory`, a unix socket there and no TCP
    (skip-networking), and a `tango` database with the schema tango-db ships, for a user
    with a fresh password."""

    def __init__(self, directory):
        self.directory = pathlib.Path(directory)
        self.data = self.directory / "mariadb"
        self.socket = self.directory / "mariadb.sock"
        self.user, self.password = "tango", secrets.token_hex(16)
        # A temporary directory of its own: bootstraps running at once collide in /tmp.
        scratch = self.directory / "mariadb-tmp"
        scratch.mkdir()
        small = ["--innodb-buffer-pool-size=16M", "--innodb-log-file-size=4M", "--tmpdir=%s" % scratch]
        as_user = ["--user=root"] if os.geteuid() == 0 else []
        subprocess.run(["mariadb-install-db", "--no-defaults", "--datadir=%s" % self.data,
                        "--auth-root-authentication-method=socket", "--skip-test-db",
                        "--skip-name-resolve", *as_user, *small],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.process = Process("mariadb", [
            "mariadbd", "--no-defaults", "--datadir=%s" % self.data, "--socket=%s" % self.socket,
            "--skip-networking", "--skip-name-resolve",
            "--pid-file=%s" % (self.directory / "mariadb.pid"), *as_user, *small], self.directory)
        wait_until(lambda: self.process.check_alive() or self._answers(), START_TIMEOUT_S, "MariaDB")
        # Names and password are ours (hexadecimal), so they stand in the SQL as they are.
        self.sql("CREATE DATABASE tango; "
                 "CREATE USER '%s'@'localhost' IDENTIFIED BY '%s'; "
                 "GRANT ALL PRIVILEGES ON tango.* TO '%s'@'localhost';" % (self.user, self.password, self.user))
        with open(TANGO_SCHEMA, "rb") as schema:
            self.sql(None, database="tango", stdin=schema)

    def _answers(self):
        return subprocess.run(self._client(), input=b"SELECT 1", stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0

    def _client(self, database=None):
        return ["mariadb", "--no-defaults", "--socket=%s" % self.socket, "-u", "root"] + ([database] if database else [])

    def sql(self, statements, database=None, stdin=None):
        command = self._client(database) + (["-e", statements] if statements else [])
        subprocess.run(command, stdin=stdin, check=True, stdout=subprocess.DEVNULL)

    def stop(self):
        self.process.stop()
        shutil.rmtree(self.data, ignore_errors=True)


class TangoDatabase:
    """DataBaseds over a MariaDB, on a loopback port of its choosing: TANGO_HOST is
    `tango_host`."""

    def __init__(self, mariadb, directory):
        # MYSQL_HOST localhost: the client library connects through a unix socket, the one
        # an option file names. The system's (/etc/mysql) names the system server's, so a
        # my.cnf of ours, read after it (MARIADB_HOME), names this one.
        home = pathlib.Path(directory) / "databaseds-client"
        home.mkdir(exist_ok=True)
        (home / "my.cnf").write_text("[client]\nsocket = %s\n" % mariadb.socket)
        env = dict(os.environ, MYSQL_HOST="localhost", MARIADB_HOME=str(home), MYSQL_USER=mariadb.user,
                   MYSQL_PASSWORD=mariadb.password, MYSQL_DATABASE="tango")
        env.pop("TANGO_HOST", None)
        self.process = Process("databaseds", [DATABASE_SERVER, "2", "-ORBendPoint", CHOSEN_PORT_ENDPOINT],
                               directory, env=env)
        wait_until(lambda: self.process.check_alive() or "Ready to accept request" in self.process.log_text(),
                   START_TIMEOUT_S, "DataBaseds")
        self.port = served_port(self.process, "dserver/DataBaseds/2")
        self.tango_host = "127.0.0.1:%d" % self.port

    def stop(self):
        self.process.stop()


def running_database(stack, directory):
    """A MariaDB and a DataBaseds over it, both stopped when `stack` (an ExitStack)
    closes; this process becomes their client (TANGO_HOST). Answers the TangoDatabase."""
    mariadb = MariaDB(directory)
    stack.callback(mariadb.stop)
    database = TangoDatabase(mariadb, directory)
    stack.callback(database.stop)
    os.environ["TANGO_HOST"] = database.tango_host
    return database


class Host:
    """kavri-sim with its own instruments, and kavri-tango serving them.

    `sim_options` are kavri-sim's (instrument counts, EEPROM files); `tango_host`
    the database, or None to run the server with `server_arguments` alone (-nodb ...).
    """

    def __init__(self, name, directory, sim_options, tango_host=None):
        self.name = name
        self.directory = pathlib.Path(directory)
        self.sim_options = list(sim_options)
        self.env = dict(os.environ)
        self.env.pop("TANGO_HOST", None)
        # As the systemd unit sets it: the server's "Ready" line reaches its log file at
        # once, not when the server ends (a Python process's output to a file is buffered).
        self.env["PYTHONUNBUFFERED"] = "1"
        if tango_host:
            self.env["TANGO_HOST"] = tango_host
        # The host-wide lock of each instrument (one device per instrument across the
        # servers of a host) in a directory of this host's own: every simulated host has
        # the same serial numbers, and tests run side by side.
        self.lock_dir = self.directory / (name + ".locks")
        self.lock_dir.mkdir(exist_ok=True)
        self.env["KAVRI_TANGO_LOCK_DIR"] = str(self.lock_dir)
        self.server = None
        self.control = self.directory / (name + ".control")

    def run(self, *arguments):
        """kavri-tango ARGUMENTS under this host's kavri-sim, to the end."""
        return subprocess.run([SIM, *self.sim_options, "--", PYTHON, SERVER, *arguments], env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)

    def start(self, instance, *server_arguments, unplugged=()):
        """Starts server kavri-tango/INSTANCE, the instruments `unplugged` (indices) pulled
        out before it starts; answers once it serves. The kavri-sim control socket's path
        (for unplugging) lands in self.control."""
        unplug = "".join("%s ctl unplug %d && " % (shlex.quote(SIM), index) for index in unplugged)
        script = 'printf %s "$KAVRI_SIM_CONTROL" > "$0" && ' + unplug + 'exec "$@"'
        command = [SIM, *self.sim_options, "--", "sh", "-c", script, str(self.control),
                   PYTHON, SERVER, instance, *server_arguments]
        # kavri-sim passes Ctrl-C on to the server and waits for it.
        self.server = Process("host-" + self.name, command, self.directory, env=self.env,
                              stop_signal=signal.SIGINT)
        wait_until(lambda: self.server.check_alive() or "Ready to accept request" in self.server.log_text(),
                   START_TIMEOUT_S, "kavri-tango on host " + self.name)
        self.instance = instance

    def served_port(self):
        """The port the running server chose (started with -ORBendPoint CHOSEN_PORT_ENDPOINT)."""
        return served_port(self.server, "dserver/kavri-tango/" + self.instance)

    def sim_control(self, action, index):
        """kavri-sim ctl ACTION INDEX on this host's running simulation."""
        subprocess.run([SIM, "ctl", action, str(index), "--socket", self.control.read_text()],
                       check=True, timeout=30)

    def stop(self):
        """Stops the server (again: nothing); answers its exit code."""
        return self.server.stop() if self.server is not None else None

    def terminate(self, timeout=30):
        """SIGTERM to kavri-sim alone, as systemd stops a service: kavri-sim hands it to
        the server and answers the server's exit status (128 + signal for a crash)."""
        self.server.popen.send_signal(signal.SIGTERM)
        try:
            return self.server.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            return self.server.stop()


def wait_for_state(proxy, state, timeout=15):
    wait_until(lambda: proxy.state() == state, timeout, "%s to be %s (it is %s: %s)"
               % (proxy.dev_name(), state, proxy.state(), proxy.status()))


def tango_error(call):
    """The first DevError of the DevFailed that call() raises."""
    try:
        call()
    except tango.DevFailed as failure:
        return failure.args[0]
    raise AssertionError("no Tango error")


class EventCounter:
    """A change-event callback that keeps every spectrum it receives."""

    def __init__(self):
        self.spectra = []
        self.errors = []

    def push_event(self, event):
        if event.err:
            self.errors.append(event.errors)
        elif event.attr_value is not None and event.attr_value.value is not None:
            self.spectra.append(event.attr_value.value)


class Counters:
    """A data-ready callback that keeps the counter of every event, in order: the
    device's spectrum numbers, so that a test knows which spectra it has seen."""

    def __init__(self):
        self.received = []

    def push_event(self, event):
        self.received.append(event.ctr)

    def wait_for(self, counter, timeout=20):
        wait_until(lambda: counter in self.received, timeout, "the data-ready event of spectrum %d" % counter)


class Recorder:
    """A change-event callback that keeps the value of every event, and the reason of
    every error event."""

    def __init__(self):
        self.values = []
        self.errors = []

    def push_event(self, event):
        if event.err:
            self.errors.append(event.errors[0].reason)
        else:
            self.values.append(event.attr_value.value)
