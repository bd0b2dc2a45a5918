"""KavriSpectrometer: one Tango device per spectrometer, bound to it by serial number.

Only the device's own thread talks to the instrument. A request hands it its work (a
setting, a dark, a spectrum) and waits for the answer. The server runs without Tango's
device monitor (serial model NO_SYNC, set in main.py): what requests and the thread
share is guarded by the link's own locks, so State, Status and every attribute read
answer at once while an acquisition is in flight, and no request waits for another
device. A write waits for the spectrum in flight, then applies; only Stop abandons a
spectrum. The thread is joined before the device goes (delete_device: Init,
DevRestart, server shutdown). While idle it looks at the USB bus a few times a second,
and asks the instrument once whether it is still there only when an instrument left
the bus.

Locks, in this order: the device's `events` (its pushes, one at a time, and Stop's
decision that nothing more is published), its `gate` (reads held back while a push is
made: see READ_SETTLE_S), then the link's `lock` (state, the work list, flags); none is
held while waiting for the instrument.
"""

import contextlib
import datetime
import fcntl
import functools
import os
import re
import threading
import time
import weakref

import numpy
import tango
from tango import AttrQuality, AttReqType, AttrWriteType, DevState, EnsureOmniThread
from tango.server import Device, attribute, command, device_property

import kavri

MAX_PIXELS = kavri.FACTS["spectra"]["most_pixels"]  # the largest pixel count of any instrument
BUS_LOOK_S = 0.25              # how often an idle device looks at the USB bus
EVENT_COUNTER_WRAP = 2 ** 31   # data-ready counters are 32-bit
# At or above: the detector saturated (the kavri tool and the view read the same table).
SATURATION_COUNTS = float(kavri.FACTS["spectra"]["saturation_counts"])
# What the instruments' thermo-electric coolers can be set to, in degrees Celsius (the wire
# field takes +-3276.8).
COOLER_LIMITS_C = (-40.0, 40.0)
COOLER_WRAP_C = 6553.6         # cooler reads come back as unsigned tenths: -0.1 reads 6553.5
# How long a request waits beyond the library's own bounds for the thread to take its work.
REQUEST_MARGIN_S = 5.0
# Without Tango's monitor, a push and a read of one attribute must not overlap: Tango
# frees the value a push replaces, and a read copies the values it set into the reply
# after all the read methods of the request returned. So a push holds new reads back and
# waits until no read method ran within READ_SETTLE_S (reads_held); a read waits at most
# PUSH_WAIT_S for a push.
READ_SETTLE_S = 0.02
PUSH_WAIT_S = 1.0
# The attribute property Tango keeps a memorized value in.
MEMORIZED_PROPERTY = "__value"

# Tango attribute, kavri.Spectrometer property (also its field in field_limits.json),
# unit, label, description.
SETTINGS = (
    ("IntegrationTime", "integration_time_us", "us", "Integration time",
     "time the detector collects light for each spectrum"),
    ("Averages", "averages", "", "Averages", "spectra the instrument averages into each one it sends"),
    ("Boxcar", "boxcar", "pixels", "Boxcar width", "boxcar smoothing width; 0 is no smoothing"),
    ("TriggerMode", "trigger_mode", "", "Trigger mode",
     "trigger mode as the instrument's firmware numbers them; 0 is free running"),
)
# "instrument 3 (zelto ZT24A0117): " that starts the package's messages: the device's Status
# names the instrument by model and serial number instead (indices change on a re-plug).
PACKAGE_LABEL = re.compile(r"^instrument(?: \d+)? \([^)]*\): ")


def refuse(reason, description, origin):
    tango.Except.throw_exception(reason, description, origin, tango.ErrSeverity.ERR)


def instrument_failed(error):
    """Whether a KavriError is the instrument failing (a transfer failed, or it is gone),
    rather than a request it cannot take."""
    return isinstance(error, kavri.NotConnectedError) or error.status is not None


def reason_of(error):
    """The reason word (kavri/reasons.json) of a failure: the package's own, which every
    exception it raises carries; "internal" for anything else (a fault of this server)."""
    return error.reason if isinstance(error, kavri.KavriError) else "internal"


# The instruments served in this process: serial number -> the device serving it. A
# second device for the same instrument does not open it (FAULT, naming the first).
_served = {}
_served_lock = threading.Lock()


def claim(serial, device_name):
    """None when this device may serve the instrument, else the device that does."""
    with _served_lock:
        holder = _served.setdefault(serial, device_name)
    return None if holder == device_name else holder


def release(serial, device_name):
    with _served_lock:
        if _served.get(serial) == device_name:
            del _served[serial]


# Across the servers of one host: a lock file per serial number, taken with flock(2), so
# that the kernel lets it go whenever the process ends (kill -9 too) and no lock is ever
# left stale. KAVRI_TANGO_LOCK_DIR names the directory (a test's own); else /run/lock,
# shared by every user of the host, else the user's runtime directory.
LOCK_DIR_VARIABLE = "KAVRI_TANGO_LOCK_DIR"
LOCK_NAME_PART = re.compile(r"[A-Za-z0-9_.+-]+")   # serial numbers that stand in a file name as they are


def lock_directory():
    chosen = os.environ.get(LOCK_DIR_VARIABLE)
    if chosen:
        return chosen
    for candidate in ("/run/lock", os.environ.get("XDG_RUNTIME_DIR")):
        if candidate and os.access(candidate, os.W_OK | os.X_OK):
            return candidate
    return None


def lock_path(serial):
    """The lock file of an instrument. The serial number comes from a device property or
    name: anything but a plain name part is written in hexadecimal, so that it never
    names another directory."""
    directory = lock_directory()
    if directory is None:
        return None
    part = serial if LOCK_NAME_PART.fullmatch(serial) else "x" + serial.encode().hex()
    return os.path.join(directory, "kavri-spectrometer-%s.lock" % part)


def take_host_lock(serial):
    """(descriptor, None) when this process now holds the host's lock of the instrument;
    (None, "pid N") when another process holds it; (None, None) when no lock can be had
    on this host (no directory to keep it in): the guard is then only this server's."""
    path = lock_path(serial)
    if path is None:
        return None, None
    descriptor = None
    # An existing file, a new one, or (made by another user, in a sticky directory) one
    # that can only be read: flock needs no write access.
    for flags in (os.O_RDWR, os.O_RDWR | os.O_CREAT, os.O_RDONLY):
        try:
            descriptor = os.open(path, flags | os.O_CLOEXEC | os.O_NOFOLLOW, 0o644)
            break
        except OSError:
            continue
    if descriptor is None:
        return None, None
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        holder = os.pread(descriptor, 32, 0).decode("ascii", "replace").strip()
        os.close(descriptor)
        return None, "pid %s" % holder if holder.isdigit() else "a process"
    except OSError:
        os.close(descriptor)
        return None, None
    with contextlib.suppress(OSError):  # who holds it, for the other servers' Status
        os.ftruncate(descriptor, 0)
        os.pwrite(descriptor, b"%d\n" % os.getpid(), 0)
    return descriptor, None


def utc_now_iso():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def signed_celsius(reading):
    """A cooler read as the instrument meant it: the reply is unsigned tenths."""
    return reading - COOLER_WRAP_C if reading > COOLER_WRAP_C / 2 else reading


class Refusal(Exception):
    """A request refused before it reached the instrument: (reason, description)."""


class Work:
    """What a request asked the device's thread to do, and its outcome."""

    def __init__(self, what, action, acquisition=False):
        self.what, self.action, self.acquisition = what, action, acquisition
        self.done = threading.Event()
        self.stop = threading.Event()  # ends an acquisition's read: Stop, a fault, the device going
        self.abandoned = False   # Stop, or the request gave up waiting
        self.result = self.error = None


class Latest:
    """The latest spectrum published, with what belongs to it."""

    def __init__(self, values, saturated, sequence, record):
        self.values, self.saturated, self.sequence = values, saturated, sequence
        self.record = record
        self.taken_at = record.ended.timestamp()

    # Made texts when read: publishing each spectrum is the hot path.
    started = property(lambda self: self.record.started_iso)
    ended = property(lambda self: self.record.ended_iso)


class InstrumentLink:
    """A device's hold on its instrument: state, the latest spectrum, the dark, and the
    device's thread. Each (re)initialisation of the device makes a new link, and the
    old link's thread has ended before the new one starts."""

    def __init__(self, device, serial):
        self.device = device
        self.serial = serial
        self.device_name = device.get_name()
        self.origin = "KavriSpectrometer " + self.device_name
        self.events = device.events             # the device's pushes and reads, one at a time; Stop's cut-off
        self.lock = threading.Lock()            # guards what the thread and requests share
        self.wake = threading.Condition(self.lock)
        self.state, self.status = DevState.INIT, "%s: starting" % serial
        self.spectrometer = None                # kavri.Spectrometer, once found
        self.name = serial                      # "MODEL SERIAL" once found
        self.connected = False
        self.running = False                    # continuous acquisition asked for
        self.stream_stop = threading.Event()    # ends the continuous stream in progress
        self.work = []                          # Work for the thread, in order
        self.current = None                     # the Work the thread is doing
        self.busy = False                       # the thread is acquiring (no cooler reads then)
        self.closed = False
        self.fault_text = None                  # Status in FAULT
        self.dark = None                        # (settings, values) TakeDark took
        self.dark_correction = False
        self.cooler_celsius = None              # set point in force, sent again after a re-plug
        self.cooler_measured = None             # (celsius, when) last read
        # Accessories as last written (the instruments do not report them); None: not
        # known, as after a re-plug, which gives them the instrument's power-on state.
        self.shutter_open = self.laser_on = self.laser_power = None
        self.pending_settings = {}              # memorized ones Tango wrote while not connected
        self.latest = None
        self.counter = 0
        # This run of the device: its spectra are numbered from 1 within it.
        self.run_started = utc_now_iso()
        self.heartbeat = time.monotonic()       # the thread's last sign of life (the watchdog)
        self.bus_seen = None                    # the instruments on the bus at the last look
        self.served_by = claim(serial, self.device_name)
        self.host_lock = self.held_elsewhere = None   # the host-wide lock, or who holds it
        self.not_found = None                   # the package's failure to find the instrument
        if self.served_by is None:
            self.host_lock, self.held_elsewhere = take_host_lock(serial)
        if self.served_by is None and self.held_elsewhere is None:
            self.find()
        else:
            self.enter_fault(None)
        self.thread = threading.Thread(target=self.device_thread, name="kavri-tango " + serial, daemon=True)
        self.thread.start()

    def on_thread(self):
        return threading.current_thread() is getattr(self, "thread", None)

    def close(self):
        """Ends the device's thread (it finishes the exchange in flight: the library
        cannot abandon one) and lets the instrument go."""
        with self.events:
            with self.lock:
                self.closed, self.running = True, False
                self.stream_stop.set()
                waiting, self.work = self.work, []
                if self.current is not None:
                    self.current.stop.set()
                self.wake.notify_all()
        for work in waiting:
            work.error = Refusal("not_connected", "the device is being shut down or restarted")
            work.done.set()
        bound = self.exchange_bound_s() + REQUEST_MARGIN_S
        self.thread.join(bound)
        if self.thread.is_alive():
            self.device.error_stream("%s: the device's thread did not end in %g s" % (self.name, bound))
        if self.spectrometer is not None:
            self.spectrometer.close()
        if self.host_lock is not None:
            os.close(self.host_lock)  # after the instrument is closed: the next server may open it
            self.host_lock = None
        if self.served_by is None:
            release(self.serial, self.device_name)
            print("%s: stopped, instrument closed" % self.name, flush=True)

    def answers(self, bound_s):
        """Whether the device answers: its lock free within bound_s, and its thread
        alive and within its bounds (the watchdog's check)."""
        if not self.lock.acquire(timeout=bound_s):
            return False
        try:
            closed, busy = self.closed, self.busy or self.current is not None
        finally:
            self.lock.release()
        if closed:
            return True
        late = time.monotonic() - self.heartbeat
        limit = (3 * self.exchange_bound_s() + REQUEST_MARGIN_S) if busy else BUS_LOOK_S + REQUEST_MARGIN_S
        return self.thread.is_alive() and late < limit

    # --- state: derived from what is in force, never left behind
    def condition_now(self):
        """(state, status) from what is in force; the caller holds the lock."""
        if not self.connected:
            return DevState.FAULT, self.fault_text or "%s: not connected" % self.name
        if self.running:
            return DevState.RUNNING, "%s: acquiring continuously" % self.name
        if self.acquisition_in_hand():
            return DevState.RUNNING, "%s: acquiring one spectrum" % self.name
        return DevState.ON, "%s: idle" % self.name

    def acquisition_in_hand(self):
        """An acquisition asked for and not yet answered or abandoned; lock held."""
        current = self.current
        return (any(w.acquisition for w in self.work)
                or (current is not None and current.acquisition and not current.abandoned
                    and not current.done.is_set()))

    def refresh(self):
        """The state and status in force, pushed to subscribers when they changed."""
        with self.events:
            with self.lock:
                if self.closed:
                    return
                state, status = self.condition_now()
                new_state, new_status = state != self.state, status != self.status
                self.state, self.status = state, status
            if new_state or new_status:
                with self.device.reads_held():
                    self.device.set_state(state)
                    if new_state:
                        self.device.push_change_event("State", state)
                    if new_status:
                        self.device.push_change_event("Status", status)

    def enter_fault(self, error):
        with self.lock:
            if self.closed:
                return
            already = not self.connected and self.fault_text is not None
            self.connected, self.running = False, False
            self.stream_stop.set()
            if self.served_by is not None:
                self.fault_text = ("%s: served by device %s of this server; this device leaves it alone "
                                   "(one device per instrument)" % (self.serial, self.served_by))
            elif self.held_elsewhere is not None:
                self.fault_text = ("%s: busy: served by another process on this host (%s); this device "
                                   "takes it once that one lets it go (one device per instrument)"
                                   % (self.serial, self.held_elsewhere))
            else:
                self.fault_text = "%s: %s; waiting for the instrument to come back" % (self.name, self.describe(error))
            text = self.fault_text
        self.refresh()
        if already or error is None:
            return
        # Change-event subscribers learn it too: an error event on Spectrum.
        with self.events:
            if self.closed:
                return
            try:
                refuse(reason_of(error), text, self.origin)
            except tango.DevFailed as failure:
                self.device.push_change_event("Spectrum", failure)

    # --- finding the instrument
    def find(self):
        """Opens the instrument by serial number: ON, or FAULT saying why not."""
        try:
            self.spectrometer = kavri.Spectrometer.from_serial_number(self.serial)
        except kavri.KavriError as error:
            self.not_found = error
            self.enter_fault(error)
            return False
        self.not_found = None
        self.name = "%s %s" % (self.spectrometer.model, self.serial)
        return self.answering()

    def answering(self):
        """ON once the instrument answers (the firmware versions: a read that changes
        nothing), with the cooler set point this device wrote sent again, and the
        memorized settings Tango wrote at the start if it was not connected then."""
        with self.lock:
            pending, self.pending_settings = self.pending_settings, {}
        s = self.spectrometer
        try:
            s.firmware_versions()
            if self.cooler_celsius is not None:
                s.set_cooler_temperature(self.cooler_celsius)
            else:
                self.cooler_celsius = signed_celsius(s.cooler_set_point())
            for setting, value in pending.items():
                try:
                    setattr(s, setting, value)
                except ValueError as error:
                    self.device.error_stream("memorized %s not taken: %s" % (setting, error))
            self.bus_seen = self.bus_now()
        except kavri.KavriError as error:
            with self.lock:
                self.pending_settings = {**pending, **self.pending_settings}
            self.enter_fault(error)
            return False
        with self.lock:
            if self.closed:
                return False
            self.connected, self.fault_text = True, None
            self.shutter_open = self.laser_on = self.laser_power = None
        self.refresh()
        if self.on_thread():
            with self.events:
                if not self.closed:
                    with self.device.reads_held():
                        self.device.push_settings()
        return True

    @staticmethod
    def bus_now():
        try:
            return frozenset(kavri.bus_devices())
        except OSError:
            return None

    def bus_gained(self):
        """Whether an instrument came onto the bus since the last look (no transfer).
        Only that can bring back one that is gone: a re-open of the instruments, which
        pauses every other device's transfers for a moment, waits for it, and an unplug
        elsewhere does not cause one."""
        now = self.bus_now()
        gained = now is None or self.bus_seen is None or not now <= self.bus_seen
        self.bus_seen = now
        return gained

    def look_again(self):
        """One look for an instrument that is gone: the USB bus first (no transfer); a
        re-open of the instruments only when an instrument came onto the bus."""
        if self.served_by is not None:
            return
        taken_now = False
        if self.held_elsewhere is not None:
            self.host_lock, held = take_host_lock(self.serial)
            if held is not None:
                return
            with self.lock:
                self.held_elsewhere, self.fault_text = None, None
            taken_now = True
        if self.spectrometer is None:
            if not (self.bus_gained() or taken_now):
                return
            if self.find():
                with self.events:
                    if not self.closed:
                        self.device.initialize_dynamic_attributes()
                        self.device.set_write_values()
            return
        # A lost instrument (unplugged) comes back only with the bus; one that stopped
        # answering but stayed is asked again at every look.
        if not self.spectrometer.connected and not self.bus_gained():
            return
        with contextlib.suppress(kavri.KavriError):
            self.spectrometer.reconnect()
        if self.spectrometer.connected:
            self.answering()

    def watch_bus(self):
        """An idle device's look at the bus: when an instrument left it, one question to
        this device's instrument tells whether it was this one."""
        now = self.bus_now()
        if now is None or self.bus_seen is None or now >= self.bus_seen:
            self.bus_seen = now
            return
        try:
            self.spectrometer.firmware_versions()
            self.bus_seen = now
        except kavri.KavriError as error:
            if instrument_failed(error):
                self.enter_fault(error)

    # --- requests: work for the thread
    def exchange_bound_s(self):
        """The longest a spectrum read of the settings in force may take (the library's
        bound, from the facts table: twice the acquisition time plus its margin)."""
        bounds = kavri.FACTS["wait_bounds_ms"]
        s = self.spectrometer
        if s is None:
            return (bounds["command_write"] + bounds["reply_read"]) / 1000.0
        try:
            return 2 * s.integration_time_us * s.averages / 1e6 + bounds["spectrum_read_margin"] / 1000.0
        except kavri.KavriError:
            return bounds["spectrum_read_before_any_setting"] / 1000.0

    @staticmethod
    def describe(error):
        """A failure in words, without the package's instrument label (Status and
        errors name the instrument by model and serial number)."""
        if isinstance(error, kavri.NotConnectedError) and error.status is None:
            return "not connected (unplugged, or it did not answer when the instruments were opened)"
        return PACKAGE_LABEL.sub("", str(error))

    def failure(self, what, error):
        """Raises the DevFailed for a failed piece of work."""
        if isinstance(error, Refusal):
            refuse(error.args[0], "%s: %s" % (what, error.args[1]), self.origin)
        refuse(reason_of(error), "%s: %s: %s" % (self.name, what, self.describe(error)), self.origin)

    def found(self):
        """The instrument, or the refusal that says why there is none: the word of the
        package's failure to find it; busy when another device or server serves it."""
        if self.spectrometer is None:
            if self.served_by is not None or self.held_elsewhere is not None:
                refuse("busy", self.status, self.origin)
            refuse(reason_of(self.not_found) if self.not_found is not None else "no_such_instrument",
                   self.status, self.origin)
        return self.spectrometer

    def submit(self, work):
        """Hands work to the thread. An acquisition is refused (as Tango refuses it in
        RUNNING) when another is asked for or continuous acquisition runs: two clients
        may both have seen ON."""
        with self.lock:
            if self.closed or not self.connected:
                refuse("not_connected", self.status, self.origin)
            if work.acquisition and (self.running or self.acquisition_in_hand()):
                refuse("API_CommandNotAllowed", "%s: not allowed in RUNNING (%s)" % (self.name, self.status),
                       self.origin)
            self.work.append(work)
            self.wake.notify_all()

    def wait(self, work, bound_s):
        """The outcome of work submitted."""
        if not work.done.wait(bound_s):
            with self.lock:
                work.abandoned = True
                work.stop.set()
                if work in self.work:
                    self.work.remove(work)
            self.refresh()
            refuse("busy", "%s: %s: no answer within %.1f s" % (self.name, work.what, bound_s), self.origin)
        if work.error is not None:
            self.failure(work.what, work.error)
        return work.result

    def use(self, what, action):
        """action(spectrometer) on the device's thread, after the spectrum in flight."""
        bound = 2 * self.exchange_bound_s() + REQUEST_MARGIN_S
        work = Work(what, action)
        self.submit(work)
        return self.wait(work, bound)

    def settings_now(self):
        return tuple(getattr(self.spectrometer, setting) for _, setting, *_ in SETTINGS[:3])

    # --- spectra
    def take_dark(self):
        values = self.use("taking a dark spectrum", lambda s: s.take_dark())
        self.dark = (self.settings_now(), numpy.asarray(values))

    def acquisition(self, wait):
        """One spectrum on the device's thread: RUNNING while it lasts, the spectrum
        published; with wait, answered."""
        bound = 3 * self.exchange_bound_s() + REQUEST_MARGIN_S
        work = Work("reading a spectrum", None, acquisition=True)
        self.submit(work)
        self.refresh()
        if not wait:
            return None
        try:
            return self.wait(work, bound).values
        finally:
            self.refresh()  # ON as the answer leaves, not a moment later

    def publish(self, record, wanted):
        """record becomes the latest spectrum, with its events, if wanted() still says
        so with the events lock held: Stop takes it, so nothing is published once Stop
        returned. Answers whether it was published."""
        raw = numpy.asarray(record.values)
        saturated = int(numpy.count_nonzero(raw >= SATURATION_COUNTS))
        values = raw
        dark = self.dark
        if self.dark_correction and dark is not None:
            values = raw - dark[1]
        quality = AttrQuality.ATTR_ALARM if saturated else AttrQuality.ATTR_VALID
        with self.events:
            if self.closed or not wanted():
                return False
            with self.lock:
                self.counter = (self.counter + 1) % EVENT_COUNTER_WRAP
                latest = self.latest = Latest(values, saturated, self.counter, record)
            with self.device.reads_held():
                self.device.push_change_event("Spectrum", values, latest.taken_at, quality)
                self.device.push_data_ready_event("Spectrum", latest.sequence)
        return True

    def start(self):
        with self.lock:
            if self.closed or not self.connected:
                refuse("not_connected", self.status, self.origin)
            if self.running or self.acquisition_in_hand():
                refuse("API_CommandNotAllowed", "%s: not allowed in RUNNING (%s)" % (self.name, self.status),
                       self.origin)
            self.running = True
            self.stream_stop = threading.Event()
            self.wake.notify_all()
        self.refresh()

    def stop(self):
        """Ends continuous acquisition and abandons the acquisitions asked for, the one
        in flight too: nothing is published once this returns (the library finishes
        reading it), and the state is ON (FAULT without the instrument). Never waits
        for the instrument."""
        with self.events:
            with self.lock:
                self.running = False
                self.stream_stop.set()
                abandoned = [w for w in self.work if w.acquisition]
                self.work = [w for w in self.work if not w.acquisition]
                current = self.current
                if current is not None and current.acquisition:
                    current.abandoned = True
                    current.stop.set()
        for work in abandoned:
            work.abandoned = True
            work.error = Refusal("interrupted", "Stop abandoned the acquisition")
            work.done.set()
        self.refresh()

    # --- the device's thread
    def device_thread(self):
        with EnsureOmniThread():
            self.serve()

    def serve(self):
        while True:
            with self.lock:
                self.heartbeat = time.monotonic()
                self.wake.wait_for(lambda: self.closed or self.work or (self.running and self.connected),
                                   BUS_LOOK_S)
                self.heartbeat = time.monotonic()
                if self.closed:
                    return
                work = self.work.pop(0) if self.work else None
                self.current = work
                running, connected = self.running, self.connected
            try:
                if work is not None:
                    self.do(work)
                elif not connected:
                    self.look_again()
                elif running:
                    self.stream()
                else:
                    self.watch_bus()
            except Exception as error:  # a fault of this server: said, and the thread goes on
                self.device.error_stream("%s: %r" % (self.name, error))
                time.sleep(BUS_LOOK_S)
            finally:
                with self.lock:
                    self.current = None
            if work is not None and work.acquisition:
                self.refresh()

    def do(self, work):
        try:
            if not self.connected:
                work.error = Refusal("not_connected", self.status)
            elif work.acquisition:
                work.result = self.acquire_one(work)
            else:
                work.result = work.action(self.spectrometer)
        except (ValueError, Refusal, kavri.KavriError) as error:
            work.error = error
            if isinstance(error, kavri.KavriError) and instrument_failed(error):
                self.enter_fault(error)
        finally:
            work.done.set()

    def acquire_one(self, work):
        """The spectrum of an acquisition: only Stop (or a fault, or the device going)
        ends it; work asked for meanwhile waits for it."""
        with self.lock:
            self.busy = True
        try:
            with contextlib.closing(self.spectrometer.stream(count=1, stop=work.stop)) as records:
                record = next(records, None)
        finally:
            with self.lock:
                self.busy = False
        if record is None or not self.publish(record, lambda: not work.abandoned):
            raise Refusal("interrupted", "Stop abandoned the spectrum in flight")
        return self.latest

    def stream(self):
        with self.lock:
            if self.work or self.closed or not self.running:
                return
            stop = self.stream_stop
            self.busy = True
        try:
            self.spectrometer.stream(callback=lambda record: self.streamed(record, stop), stop=stop)
        except kavri.KavriError as error:
            if instrument_failed(error):
                self.enter_fault(error)
                return
            # A spectrum that could not be published (incomplete): subscribers get the
            # error as an event, the stream goes on.
            with self.events:
                if self.running and not self.closed:
                    try:
                        refuse(reason_of(error), str(error), self.origin)
                    except tango.DevFailed as failure:
                        self.device.push_change_event("Spectrum", failure)
        finally:
            with self.lock:
                self.busy = False

    def streamed(self, record, stop):
        """Each spectrum of continuous acquisition: published unless Stop came while it
        was read; then the work asked for meanwhile (a setting, a dark), between this
        spectrum and the next (the one the library reads ahead keeps the settings it was
        asked with, as its record says)."""
        # The stream's reader waits for the interpreter to start the next read: let it
        # go first, so that the read overlaps the publishing.
        time.sleep(0)
        self.heartbeat = time.monotonic()
        published = self.publish(record, lambda: self.running and not stop.is_set())
        while published:
            with self.lock:
                work = self.work.pop(0) if self.work and not self.work[0].acquisition else None
                self.current = work
            if work is None:
                break
            try:
                self.do(work)
            finally:
                with self.lock:
                    self.current = None
            published = self.running and not stop.is_set() and self.connected
        return published

    def cooler_temperature(self):
        """(celsius, when): read now when the device is idle, else the last reading."""
        with self.lock:
            busy = self.busy or self.running
        if not busy or self.cooler_measured is None:
            celsius = self.use("reading the cooler temperature", lambda s: signed_celsius(s.cooler_temperature()))
            self.cooler_measured = (celsius, time.time())
        return self.cooler_measured


# The devices of this server, for the watchdog (main.py).
ALIVE = weakref.WeakSet()


def _setting_attribute(name, setting, unit, label, description):
    readable = attribute(
        name=name, dtype=int, unit=unit, label=label, format="%d", memorized=True, hw_memorized=True,
        access=AttrWriteType.READ_WRITE, fisallowed="is_setting_allowed",
        fget=lambda device: getattr(device.link.found(), setting), doc=description)
    return readable.setter(lambda device, value: device.write_setting(name, setting, value))


class KavriSpectrometer(Device):
    """One spectrometer, found by its serial number wherever the library lists it."""

    SerialNumber = device_property(
        dtype=str, default_value="",
        doc="serial number of the instrument; when empty, the last part of the device name")

    PUSHED = ("State", "Status", "Spectrum", "SpectrumRun", "SaturatedPixels", "DarkCorrection", "CoolerSetPoint",
              "ShutterOpen", "LaserOn", "LaserPower") + tuple(name for name, *_ in SETTINGS)

    def init_device(self):
        super().init_device()
        if not hasattr(self, "events"):
            # Without Tango's monitor (NO_SYNC), this lock keeps a push of an attribute
            # and a read of it from overlapping: Tango sets the value of the same
            # attribute for both. Reentrant: pushing State reads it.
            self.events = threading.RLock()
            self.gate = threading.Condition()   # pushes in progress hold reads back
            self.pushing = 0
            self.last_read = 0.0    # when a read last started or a read method returned
        for name in self.PUSHED:
            self.set_change_event(name, True, False)
        self.set_data_ready_event("Spectrum", True)
        self.link = InstrumentLink(self, self.SerialNumber or self.get_name().rsplit("/", 1)[-1])
        self.set_write_values()
        self.push("SpectrumRun", self.link.run_started)
        ALIVE.add(self)
        restarting, self.restarting = getattr(self, "restarting", None), None
        if restarting is not None:
            restarting.__exit__(None, None, None)

    def delete_device(self):
        # Init runs beside reads (NO_SYNC): they are held back until init_device ends.
        ALIVE.discard(self)
        self.restarting = self.reads_held()
        self.restarting.__enter__()
        self.link.close()

    # State and Status as commands (DeviceProxy.state(), .status()) set no attribute
    # value; as attributes, they come in a read that read_attr_hardware counts.
    def dev_state(self):
        return self.link.state

    def dev_status(self):
        return self.link.status

    def _is_ready(self, *states):
        # The state in force now, not the one last pushed: an Acquire that just
        # answered has left RUNNING even before the device's thread said so.
        link = self.link
        with link.lock:
            state = link.state if link.closed else link.condition_now()[0]
        return state in (states or (DevState.ON, DevState.RUNNING))

    def set_write_values(self):
        """The write values the settings start with: those in force."""
        s = self.link.spectrometer
        if s is None:
            return
        attributes = self.get_device_attr()
        for name, setting, *_ in SETTINGS:
            attributes.get_w_attr_by_name(name).set_write_value(getattr(s, setting))
        attributes.get_w_attr_by_name("DarkCorrection").set_write_value(self.link.dark_correction)
        if self.link.cooler_celsius is not None:
            attributes.get_w_attr_by_name("CoolerSetPoint").set_write_value(self.clipped_cooler())

    def clipped_cooler(self):
        return min(max(self.link.cooler_celsius, COOLER_LIMITS_C[0]), COOLER_LIMITS_C[1])

    def push_settings(self):
        s = self.link.spectrometer
        for name, setting, *_ in SETTINGS:
            self.push_change_event(name, getattr(s, setting))
        if self.link.cooler_celsius is not None:
            self.push_change_event("CoolerSetPoint", self.link.cooler_celsius)
        for name, unknown in (("ShutterOpen", False), ("LaserOn", False), ("LaserPower", 0)):
            self.push_change_event(name, unknown, time.time(), AttrQuality.ATTR_INVALID)  # not known again

    # --- identity
    @attribute(dtype=str, label="Model", doc="model text of the instrument")
    def Model(self):
        return self.link.found().model

    @attribute(name="SerialNumber", dtype=str, label="Serial number", doc="serial number of the instrument")
    def serial_number_attribute(self):
        return self.link.serial

    @attribute(dtype=str, label="Family", doc='"zelto" or "ocean"')
    def Family(self):
        return self.link.found().family

    @attribute(dtype=int, label="Pixels", unit="pixels", format="%d", doc="pixels per spectrum")
    def PixelCount(self):
        return self.link.found().pixel_count

    @attribute(dtype=(float,), max_dim_x=MAX_PIXELS, unit="nm", label="Wavelengths", format="%.3f",
               doc="wavelength of every pixel")
    def Wavelengths(self):
        return self.link.found().wavelengths()

    # --- settings
    IntegrationTime, Averages, Boxcar, TriggerMode = (_setting_attribute(*row) for row in SETTINGS)

    def is_setting_allowed(self, request):
        # At the start Tango writes the memorized settings, whether or not the
        # instrument is there: they wait for it then (a failed write there would make
        # every later read fail).
        return (request == AttReqType.READ_REQ or self._is_ready()
                or (not self.link.connected and tango.Util.instance().is_svr_starting()))

    def push(self, name, *value):
        """A change event from a request: one push of this device at a time."""
        with self.events, self.reads_held():
            self.push_change_event(name, *value)

    @contextlib.contextmanager
    def reads_held(self):
        """For a push (events lock held): no read of this device starts meanwhile, and
        the reads in flight are out of Tango's hands first (READ_SETTLE_S after the
        last read method returned). Reads wait at the start (read_attr_hardware),
        before they set any value."""
        with self.gate:
            self.pushing += 1
        try:
            while True:
                quiet = time.monotonic() - self.last_read
                if quiet >= READ_SETTLE_S:
                    break
                time.sleep(READ_SETTLE_S - quiet)
            yield
        finally:
            with self.gate:
                self.pushing -= 1
                self.gate.notify_all()

    def read_attr_hardware(self, attributes):
        """The start of every attribute read: it waits for a push in progress (bounded:
        a push takes milliseconds)."""
        with self.gate:
            self.gate.wait_for(lambda: not self.pushing, PUSH_WAIT_S)
            self.last_read = time.monotonic()

    def store_memorized(self, name, value):
        """Stores a memorized setting's new value in the Tango database before it
        reaches the instrument, so that a write reported done is also kept: with the
        database out of reach the write is refused (unavailable) and nothing changes.
        Tango's own store after the write then only repeats it. The values Tango writes
        itself at a start come from the database and are not stored again."""
        util = tango.Util.instance()
        if not util._UseDb or util.is_svr_starting() or getattr(self, "restarting", None) is not None:
            return
        try:
            util.get_database().put_device_attribute_property(
                self.get_name(), {name: {MEMORIZED_PROPERTY: [str(value)]}})
        except tango.DevFailed as failure:
            refuse("unavailable", "%s: %s not changed: the Tango database could not store it (%s: %s)"
                   % (self.link.name, name, failure.args[0].reason, failure.args[0].desc.strip()),
                   self.link.origin)

    def write_setting(self, name, setting, value):
        link = self.link
        if not link.connected:
            with link.lock:
                link.pending_settings[setting] = value
            return
        if (link.dark_correction and setting != "trigger_mode"
                and getattr(link.spectrometer, setting) != value):
            refuse("wrong_state",
                   "%s cannot change while DarkCorrection is on: the dark spectrum holds for the settings it "
                   "was taken at; switch DarkCorrection off, change %s, then TakeDark again" % (name, name),
                   link.origin)
        self.store_memorized(name, value)
        link.use("setting %s to %d" % (name, value), lambda s: setattr(s, setting, value))
        self.push(name, value)

    def initialize_dynamic_attributes(self):
        """This instrument's limits on the settings (narrowing what a user set, never
        widening it), and the cooler temperature where the family measures it."""
        s = self.link.spectrometer
        if s is None:
            return  # again once the instrument is found
        attributes = self.get_device_attr()
        for name, setting, *_ in SETTINGS:
            lowest, highest = kavri.field_limits(setting, s.family)
            if setting == "boxcar":
                below = kavri.FACTS["families"][s.family]["boxcar_below_pixel_count"]
                highest = min(highest, s.pixel_count - below)
            self._narrow(attributes.get_w_attr_by_name(name), lowest, highest)
        laser_power = kavri.field_limits("laser_power", s.family)
        if laser_power is not None:
            self._narrow(attributes.get_w_attr_by_name("LaserPower"), *laser_power)
        # Where the cooler reports the temperature it reached (zelto ones answer the set
        # point to both cooler reads).
        reports_reached = kavri.FACTS["families"][s.family]["measures_cooler_temperature"]
        if reports_reached and not self._has_attribute("CoolerTemperature"):
            measured = attribute(name="CoolerTemperature", dtype=float, unit="C", label="Cooler temperature",
                                 format="%.1f", doc="temperature the cooler reached, degrees Celsius")
            self.add_attribute(measured, self.read_cooler_temperature, None, self.is_setting_allowed)

    @staticmethod
    def _narrow(writable, lowest, highest):
        config = writable.get_properties()

        def number(text, default):
            try:
                return float(text)
            except ValueError:  # "Not specified"
                return default

        low = max(number(config.min_value, lowest), lowest)
        high = min(number(config.max_value, highest), highest)
        if low > high:  # a user's range this instrument cannot take at all
            low, high = lowest, highest
        if number(config.min_value, None) != low:
            writable.set_min_value(int(low))
        if number(config.max_value, None) != high:
            writable.set_max_value(int(high))

    def _has_attribute(self, name):
        try:
            self.get_device_attr().get_attr_by_name(name)
            return True
        except tango.DevFailed:
            return False

    # --- cooler
    @attribute(dtype=float, access=AttrWriteType.READ_WRITE, unit="C", label="Cooler set point", format="%.1f",
               min_value=COOLER_LIMITS_C[0], max_value=COOLER_LIMITS_C[1], memorized=True, hw_memorized=True,
               fisallowed="is_setting_allowed", doc="cooler set point, degrees Celsius")
    def CoolerSetPoint(self):
        self.link.found()
        if self.link.cooler_celsius is None:
            refuse("not_connected", self.link.status, self.link.origin)
        return self.link.cooler_celsius

    @CoolerSetPoint.write
    def CoolerSetPoint(self, celsius):
        link = self.link
        if not link.connected:
            link.cooler_celsius = celsius  # sent once the instrument is found
            return
        self.store_memorized("CoolerSetPoint", celsius)
        link.use("setting the cooler to %g C" % celsius, lambda s: s.set_cooler_temperature(celsius))
        link.cooler_celsius = celsius
        self.push("CoolerSetPoint", celsius)

    def read_cooler_temperature(self, attr):
        celsius, when = self.link.cooler_temperature()
        attr.set_value_date_quality(celsius, when, AttrQuality.ATTR_VALID)

    # --- shutter
    @attribute(dtype=bool, access=AttrWriteType.READ_WRITE, label="Shutter open", fisallowed="is_setting_allowed",
               doc="the shutter as last set (the instruments do not report it); INVALID until set")
    def ShutterOpen(self):
        return self._as_last_set(self.link.shutter_open, False)

    @ShutterOpen.write
    def ShutterOpen(self, open_it):
        self.link.use("moving the shutter", lambda s: s.set_shutter(open_it))
        self.link.shutter_open = open_it
        self.push("ShutterOpen", open_it)

    # --- laser (channel 0: the only one of Ocean-compatible instruments). Neither is
    # memorized: a restart must never switch a light source on, or change the power of
    # one someone else switched on, by itself.
    @staticmethod
    def _as_last_set(value, unknown):
        return (unknown, time.time(), AttrQuality.ATTR_INVALID) if value is None else value

    @attribute(dtype=bool, access=AttrWriteType.READ_WRITE, label="Laser on", fisallowed="is_setting_allowed",
               doc="the laser (light source) as last switched (the instruments do not report it); INVALID "
                   "until set and after a re-plug; never switched by the server itself")
    def LaserOn(self):
        return self._as_last_set(self.link.laser_on, False)

    @LaserOn.write
    def LaserOn(self, on):
        self.link.use("switching the laser %s" % ("on" if on else "off"), lambda s: s.set_laser(on))
        self.link.laser_on = on
        self.push("LaserOn", on)

    @attribute(dtype=int, access=AttrWriteType.READ_WRITE, label="Laser power", format="%d",
               fisallowed="is_setting_allowed",
               doc="the laser's power in the firmware's units, as last set (the instruments do not report it); "
                   "INVALID until set and after a re-plug")
    def LaserPower(self):
        return self._as_last_set(self.link.laser_power, 0)

    @LaserPower.write
    def LaserPower(self, power):
        self.link.use("setting the laser power to %d" % power, lambda s: s.set_laser_power(power))
        self.link.laser_power = power
        self.push("LaserPower", power)

    # --- dark
    @attribute(dtype=bool, access=AttrWriteType.READ_WRITE, label="Dark correction", fisallowed="is_setting_allowed",
               doc="subtract the dark spectrum (TakeDark) from every spectrum")
    def DarkCorrection(self):
        return self.link.dark_correction

    @DarkCorrection.write
    def DarkCorrection(self, on):
        link = self.link
        if on and link.dark is None:
            refuse("wrong_state", "no dark spectrum taken: run TakeDark first", link.origin)
        if on:
            # The package's rule and words, as the kavri tool and the live view say them.
            refusal = kavri.correction_mismatch("dark", link.dark[0], link.settings_now())
            if refusal:
                refuse("settings_mismatch", refusal.replace("take it again", "run TakeDark again"), link.origin)
        link.dark_correction = on
        self.push("DarkCorrection", on)

    def is_TakeDark_allowed(self):
        return self._is_ready()

    @command(doc_in="takes a dark spectrum (light path closed) for DarkCorrection; waits for it")
    def TakeDark(self):
        self.link.take_dark()

    # --- spectra
    @attribute(dtype=(float,), max_dim_x=MAX_PIXELS, unit="counts", label="Spectrum", format="%.1f",
               doc="the latest spectrum Acquire, StartAcquire or Start took (empty before the first), stamped "
                   "with the time it was taken; a change and a data-ready event with every new one; quality "
                   "ALARM when pixels saturated, INVALID in FAULT")
    def Spectrum(self):
        latest = self.link.latest
        if latest is None:
            return []
        if self.link.state == DevState.FAULT:
            return latest.values, latest.taken_at, AttrQuality.ATTR_INVALID
        quality = AttrQuality.ATTR_ALARM if latest.saturated else AttrQuality.ATTR_VALID
        return latest.values, latest.taken_at, quality

    def _latest(self, field, empty):
        latest = self.link.latest
        return empty if latest is None else getattr(latest, field)

    @attribute(dtype=int, label="Saturated pixels", unit="pixels", format="%d",
               doc="pixels of the latest spectrum at or above %g counts" % SATURATION_COUNTS)
    def SaturatedPixels(self):
        return self._latest("saturated", 0)

    @attribute(dtype="int64", label="Spectrum number", format="%d",
               doc="number of the latest spectrum, counted from 1 since the device started (the data-ready "
                   "event's counter); 0 before the first")
    def SpectrumSequence(self):
        return self._latest("sequence", 0)

    @attribute(dtype=str, label="Spectrum run",
               doc="when this device started numbering its spectra (UTC, ISO 8601 with microseconds): new at "
                   "every start of the server or the device (Init, DevRestart), so that SpectrumRun and "
                   "SpectrumSequence together name one spectrum across restarts")
    def SpectrumRun(self):
        return self.link.run_started

    @attribute(dtype=str, label="Spectrum started",
               doc="when the latest spectrum was asked for: UTC, ISO 8601 with microseconds")
    def SpectrumStarted(self):
        return self._latest("started", "")

    @attribute(dtype=str, label="Spectrum ended",
               doc="when the latest spectrum's last value was in: UTC, ISO 8601 with microseconds")
    def SpectrumEnded(self):
        return self._latest("ended", "")

    def is_Acquire_allowed(self):
        return self._is_ready(DevState.ON)

    @command(dtype_out=(float,), doc_out="one spectrum, also published as Spectrum; for acquisitions longer "
                                         "than the client's timeout, StartAcquire")
    def Acquire(self):
        return self.link.acquisition(wait=True)

    def is_StartAcquire_allowed(self):
        return self._is_ready(DevState.ON)

    @command(doc_in="starts one acquisition and returns at once: RUNNING until the spectrum is in, then ON; "
                    "the spectrum arrives as Spectrum, with its change and data-ready events")
    def StartAcquire(self):
        self.link.acquisition(wait=False)

    def is_Start_allowed(self):
        return self._is_ready(DevState.ON)

    @command(doc_in="acquires spectra continuously, on the device's own thread, until Stop")
    def Start(self):
        self.link.start()

    @command(doc_in="ends acquisition at once: the spectrum in flight is abandoned, none is published once "
                    "Stop returns")
    def Stop(self):
        self.link.stop()


def _guarded_read(read):
    @functools.wraps(read)
    def guarded(device, attr):
        device.last_read = time.monotonic()
        try:
            # A push leaves the attribute's value flag set over a value Tango has
            # freed; the read would then skip setting its own (PyTango sets it only
            # where no value is set) and send the freed one.
            attr.set_value_flag(False)
            return read(device, attr)
        finally:
            device.last_read = time.monotonic()
    return guarded


# Every read method says when it ran (reads_held waits for them to be out of Tango's hands).
for _method in [name for name in dir(KavriSpectrometer) if name.startswith("__read_") and name.endswith("_wrapper__")]:
    setattr(KavriSpectrometer, _method, _guarded_read(getattr(KavriSpectrometer, _method)))
