"""KavriSpectrometer: one Tango device per spectrometer, bound to it by serial number.

Only the device's own thread talks to the instrument. A request hands it its work (a
setting, a dark, a spectrum) and waits for the answer with the device's monitor let go
(AutoTangoAllowThreads), so that State, Status and every attribute read answer at once
while an acquisition is in flight; a write waits for the spectrum in flight at most.
The thread takes the monitor only to publish (state, events) and is joined before the
device goes (delete_device: Init, DevRestart, server shutdown). While idle it looks at
the USB bus a few times a second, and asks the instrument once whether it is still
there only when an instrument left the bus.
"""

import contextlib
import re
import threading
import time

import numpy
import tango
from tango import (AttrQuality, AttReqType, AttrWriteType, AutoTangoAllowThreads, AutoTangoMonitor, DevState,
                   EnsureOmniThread)
from tango.server import Device, attribute, command, device_property

import kavri
from kavri import _corrections, _limits  # the package's corrections rule and field limits, shared with the CLI
from kavri._reasons import reason_for_status

MAX_PIXELS = 4096              # the largest pixel count of any instrument
BUS_LOOK_S = 0.25              # how often an idle device looks at the USB bus
EVENT_COUNTER_WRAP = 2 ** 31   # data-ready counters are 32-bit
SATURATION_COUNTS = 65000.0    # at or above: the detector saturated (as the kavri tool and view say)
# What the instruments' thermo-electric coolers can be set to, in degrees Celsius (the wire
# field takes +-3276.8).
COOLER_LIMITS_C = (-40.0, 40.0)
COOLER_WRAP_C = 6553.6         # cooler reads come back as unsigned tenths: -0.1 reads 6553.5
# How long a request waits beyond the library's own bounds for the thread to take its work.
REQUEST_MARGIN_S = 5.0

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
# Families whose instruments measure the temperature their cooler reached (zelto ones
# answer the set point to both cooler reads).
MEASURED_COOLER_FAMILIES = ("ocean",)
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
    """The reason word (kavri/reasons.json) of a failure the package raised."""
    if isinstance(error, ValueError):
        return "out_of_range"
    if isinstance(error, kavri.IncompleteSpectrumError):
        return "incomplete_spectrum"
    if isinstance(error, kavri.NotConnectedError):
        return "not_connected"
    if error.status is not None:
        return reason_for_status(error.status)
    return "not_supported" if " has no " in str(error) else "wrong_state"


def signed_celsius(reading):
    """A cooler read as the instrument meant it: the reply is unsigned tenths."""
    return reading - COOLER_WRAP_C if reading > COOLER_WRAP_C / 2 else reading


class Refusal(Exception):
    """A request refused before it reached the instrument: (reason, description)."""


class DeviceGone(Exception):
    """The device is being deleted: the thread publishes nothing more."""


class Work:
    """What a request asked the device's thread to do, and its outcome."""

    def __init__(self, what, action, acquisition=False):
        self.what, self.action, self.acquisition = what, action, acquisition
        self.done = threading.Event()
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
        self.origin = "KavriSpectrometer " + device.get_name()
        self.lock = threading.Lock()            # guards what the thread and requests share
        self.wake = threading.Condition(self.lock)
        self.state, self.status = DevState.INIT, "%s: starting" % serial
        self.spectrometer = None                # kavri.Spectrometer, once found
        self.name = serial                      # "MODEL SERIAL" once found
        self.connected = False
        self.running = False                    # continuous acquisition asked for
        self.stream_stop = threading.Event()    # ends the stream or acquisition in progress
        self.work = []                          # Work for the thread, in order
        self.busy = False                       # the thread is acquiring (no cooler reads then)
        self.closed = False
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
        self.bus_seen = None                    # the instruments on the bus at the last look
        self.find()
        self.thread = threading.Thread(target=self.device_thread, name="kavri-tango " + serial, daemon=True)
        self.thread.start()

    # --- the device's monitor
    def on_thread(self):
        return threading.current_thread() is getattr(self, "thread", None)

    @contextlib.contextmanager
    def monitor(self):
        """The device's monitor, from the device's thread (a request holds it already).
        Tango gives up after a few seconds when a request holds it; this tries again,
        until the device goes."""
        if not self.on_thread():
            yield
            return
        guard = AutoTangoMonitor(self.device)
        while True:
            if self.closed:
                raise DeviceGone()
            try:
                guard.__enter__()
                break
            except tango.DevFailed:
                continue
        try:
            if self.closed:
                raise DeviceGone()
            yield
        finally:
            guard.__exit__(None, None, None)

    def close(self):
        """Ends the device's thread (it finishes the exchange in flight: the library
        cannot abandon one) and lets the instrument go. The caller holds the monitor."""
        with self.lock:
            self.closed, self.running = True, False
            self.stream_stop.set()
            waiting, self.work = self.work, []
            self.wake.notify_all()
        for work in waiting:
            work.error = Refusal("not_connected", "the device is being shut down or restarted")
            work.done.set()
        bound = self.exchange_bound_s() + REQUEST_MARGIN_S
        with AutoTangoAllowThreads(self.device):
            self.thread.join(bound)
        if self.thread.is_alive():
            self.device.error_stream("%s: the device's thread did not end in %g s" % (self.name, bound))
        if self.spectrometer is not None:
            self.spectrometer.close()
        print("%s: stopped, instrument closed" % self.name, flush=True)

    # --- state
    def set_condition(self, state, status):
        """A new state and status, pushed to subscribers when they changed."""
        with self.lock:
            if self.closed and self.on_thread():
                return
            new_state, new_status = state != self.state, status != self.status
            self.state, self.status = state, status
        if new_state or new_status:
            with contextlib.suppress(DeviceGone), self.monitor():
                self.device.set_state(state)
                if new_state:
                    self.device.push_change_event("State", state)
                if new_status:
                    self.device.push_change_event("Status", status)

    def idle(self):
        self.set_condition(DevState.ON, "%s: idle" % self.name)

    def enter_fault(self, error):
        with self.lock:
            if self.closed:
                return
            already = self.state == DevState.FAULT
            self.connected, self.running = False, False
            self.stream_stop.set()
            self.bus_seen = None
        text = "%s: %s; waiting for the instrument to come back" % (self.name, self.describe(error))
        self.set_condition(DevState.FAULT, text)
        if already:
            return
        # Change-event subscribers learn it too: an error event on Spectrum.
        with contextlib.suppress(DeviceGone), self.monitor():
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
            self.enter_fault(error)
            return False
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
            self.connected = True
            self.shutter_open = self.laser_on = self.laser_power = None
        self.idle()
        if self.on_thread():
            with contextlib.suppress(DeviceGone), self.monitor():
                self.device.push_settings()
        return True

    @staticmethod
    def bus_now():
        try:
            return frozenset(kavri.bus_devices())
        except OSError:
            return None

    def look_again(self):
        """One look for an instrument that is gone: the USB bus first (no transfer); a
        re-open of the instruments only when the bus changed."""
        if self.spectrometer is None:
            now = self.bus_now()
            if now is not None and now == self.bus_seen:
                return
            self.bus_seen = now
            if self.find():
                with contextlib.suppress(DeviceGone), self.monitor():
                    self.device.initialize_dynamic_attributes()
                    self.device.set_write_values()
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
        bound: twice the acquisition time plus a second)."""
        s = self.spectrometer
        if s is None:
            return 2.0
        try:
            return 2 * s.integration_time_us * s.averages / 1e6 + 1.0
        except kavri.KavriError:
            return 10.0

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
        if self.spectrometer is None:
            refuse("no_such_instrument", self.status, self.origin)
        return self.spectrometer

    def submit(self, work):
        with self.lock:
            if self.closed or not self.connected:
                refuse("not_connected", self.status, self.origin)
            self.work.append(work)
            self.stream_stop.set()  # a stream ends after the spectrum in flight, and goes on after
            self.wake.notify_all()

    def wait(self, work, bound_s):
        """The outcome of work submitted; the monitor is let go meanwhile."""
        with AutoTangoAllowThreads(self.device):
            finished = work.done.wait(bound_s)
        if not finished:
            with self.lock:
                work.abandoned = True
                if work in self.work:
                    self.work.remove(work)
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
        self.set_condition(DevState.RUNNING, "%s: acquiring one spectrum" % self.name)
        try:
            self.submit(work)
        except tango.DevFailed:
            self.idle()
            raise
        return self.wait(work, bound).values if wait else None

    def publish(self, record, wanted):
        """record becomes the latest spectrum, with its events, if wanted() still says
        so under the device's monitor: Stop runs under it, so nothing is published once
        Stop returned. Answers whether it was published."""
        raw = numpy.asarray(record.values)
        saturated = int(numpy.count_nonzero(raw >= SATURATION_COUNTS))
        values = raw
        if self.dark_correction and self.dark is not None:
            values = raw - self.dark[1]
        quality = AttrQuality.ATTR_ALARM if saturated else AttrQuality.ATTR_VALID
        with self.monitor():
            if not wanted():
                return False
            with self.lock:
                self.counter = (self.counter + 1) % EVENT_COUNTER_WRAP
                latest = self.latest = Latest(values, saturated, self.counter, record)
            self.device.push_change_event("Spectrum", values, latest.taken_at, quality)
            self.device.push_data_ready_event("Spectrum", latest.sequence)
        return True

    def start(self):
        with self.lock:
            self.running = True
            self.wake.notify_all()
        self.set_condition(DevState.RUNNING, "%s: acquiring continuously" % self.name)

    def stop(self):
        """Ends continuous acquisition and abandons the spectrum in flight: nothing is
        published once this returns (the library finishes reading it)."""
        with self.lock:
            was_acquiring = self.running or self.busy
            self.running = False
            self.stream_stop.set()
            abandoned = [w for w in self.work if w.acquisition]
            self.work = [w for w in self.work if not w.acquisition]
            current = self.current
        if current is not None and current.acquisition:
            current.abandoned = True
        for work in abandoned:
            work.abandoned = True
            work.error = Refusal("interrupted", "Stop abandoned the acquisition")
            work.done.set()
        if was_acquiring and self.state == DevState.RUNNING:
            self.idle()

    current = None  # the Work the thread is doing

    # --- the device's thread
    def device_thread(self):
        with EnsureOmniThread():
            try:
                self.serve()
            except DeviceGone:
                pass

    def serve(self):
        while True:
            with self.lock:
                self.wake.wait_for(lambda: self.closed or self.work or (self.running and self.connected),
                                   BUS_LOOK_S)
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
            except DeviceGone:
                raise
            except Exception as error:  # a fault of this server: said, and the thread goes on
                self.device.error_stream("%s: %r" % (self.name, error))
                time.sleep(BUS_LOOK_S)
            finally:
                self.current = None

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
        if work.acquisition and not work.abandoned and self.connected and not self.running:
            self.idle()

    def acquire_one(self, work):
        with self.lock:
            self.busy = True
            stop = self.stream_stop = threading.Event()
        try:
            with contextlib.closing(self.spectrometer.stream(count=1, stop=stop)) as records:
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
            stop = self.stream_stop = threading.Event()
            self.busy = True
        try:
            self.spectrometer.stream(callback=lambda record: self.streamed(record, stop), stop=stop)
        except kavri.KavriError as error:
            if instrument_failed(error):
                self.enter_fault(error)
                return
            # A spectrum that could not be published (incomplete): subscribers get the
            # error as an event, the stream goes on.
            with self.monitor():
                if self.running:
                    try:
                        refuse(reason_of(error), str(error), self.origin)
                    except tango.DevFailed as failure:
                        self.device.push_change_event("Spectrum", failure)
        finally:
            with self.lock:
                self.busy = False

    def streamed(self, record, stop):
        # The stream's reader waits for the interpreter to start the next read: let it
        # go first, so that the read overlaps the publishing. Stop (or work waiting)
        # may have come while this spectrum was read: then it is not published, and the
        # stream ends.
        time.sleep(0)
        return self.publish(record, lambda: self.running and not stop.is_set())

    def cooler_temperature(self):
        """(celsius, when): read now when the device is idle, else the last reading."""
        with self.lock:
            busy = self.busy or self.running
        if not busy or self.cooler_measured is None:
            celsius = self.use("reading the cooler temperature", lambda s: signed_celsius(s.cooler_temperature()))
            self.cooler_measured = (celsius, time.time())
        return self.cooler_measured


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

    PUSHED = ("State", "Status", "Spectrum", "SaturatedPixels", "DarkCorrection", "CoolerSetPoint",
              "ShutterOpen", "LaserOn", "LaserPower") + tuple(name for name, *_ in SETTINGS)

    def init_device(self):
        super().init_device()
        for name in self.PUSHED:
            self.set_change_event(name, True, False)
        self.set_data_ready_event("Spectrum", True)
        self.link = InstrumentLink(self, self.SerialNumber or self.get_name().rsplit("/", 1)[-1])
        self.set_write_values()

    def delete_device(self):
        self.link.close()

    def dev_state(self):
        return self.link.state

    def dev_status(self):
        return self.link.status

    def _is_ready(self, *states):
        return self.link.state in (states or (DevState.ON, DevState.RUNNING))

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
        link.use("setting %s to %d" % (name, value), lambda s: setattr(s, setting, value))
        self.push_change_event(name, value)

    def initialize_dynamic_attributes(self):
        """This instrument's limits on the settings (narrowing what a user set, never
        widening it), and the cooler temperature where the family measures it."""
        s = self.link.spectrometer
        if s is None:
            return  # again once the instrument is found
        attributes = self.get_device_attr()
        for name, setting, *_ in SETTINGS:
            lowest, highest = _limits.bounds(setting, s.family)
            if setting == "boxcar":
                highest = min(highest, s.pixel_count - 1)
            self._narrow(attributes.get_w_attr_by_name(name), lowest, highest)
        laser_power = _limits.bounds("laser_power", s.family)
        if laser_power is not None:
            self._narrow(attributes.get_w_attr_by_name("LaserPower"), *laser_power)
        if s.family in MEASURED_COOLER_FAMILIES and not self._has_attribute("CoolerTemperature"):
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
        link.use("setting the cooler to %g C" % celsius, lambda s: s.set_cooler_temperature(celsius))
        link.cooler_celsius = celsius
        self.push_change_event("CoolerSetPoint", celsius)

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
        self.push_change_event("ShutterOpen", open_it)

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
        self.push_change_event("LaserOn", on)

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
        self.push_change_event("LaserPower", power)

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
            taken, now = (_corrections.taken_with("", 0, *settings, "raw") for settings in (link.dark[0],
                                                                                             link.settings_now()))
            refusal = _corrections.mismatch("dark", taken, now)
            if refusal:
                refuse("settings_mismatch", refusal.replace("take it again", "run TakeDark again"), link.origin)
        link.dark_correction = on
        self.push_change_event("DarkCorrection", on)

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
