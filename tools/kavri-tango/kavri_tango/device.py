"""KavriSpectrometer: one Tango device per spectrometer, bound to it by serial number.

Tango runs every request to a device under the device's monitor. The device's own
thread streams spectra without it (kavri.Spectrometer.stream) and takes it only to
publish one, so that a request waits for a spectrum in flight only where it needs the
instrument itself. The same thread looks for the instrument again while in FAULT.
"""

import contextlib
import threading

import tango
from tango import AttReqType, AttrWriteType, AutoTangoMonitor, DevState, EnsureOmniThread
from tango.server import Device, attribute, command, device_property

import kavri
from kavri import _limits  # the package's reading of field_limits.json, shared with the CLI

MAX_PIXELS = 4096              # the largest pixel count of any instrument
RECONNECT_INTERVAL_S = 0.5     # how often a device in FAULT looks for its instrument
EVENT_COUNTER_WRAP = 2 ** 31   # data-ready counters are 32-bit

# Tango attribute, kavri.Spectrometer property (also its field in field_limits.json), unit.
SETTINGS = (
    ("IntegrationTime", "integration_time_us", "us"),
    ("Averages", "averages", "spectra"),
    ("Boxcar", "boxcar", "pixels"),
)
# Families whose instruments measure the temperature their cooler reached (zelto ones
# answer the set point to both cooler reads).
MEASURED_COOLER_FAMILIES = ("ocean",)


def refuse(reason, description, origin):
    tango.Except.throw_exception(reason, description, origin, tango.ErrSeverity.ERR)


def refusal_reason(error):
    """The Tango error reason for a KavriError that is not the instrument failing."""
    return "KAVRI_INCOMPLETE_SPECTRUM" if isinstance(error, kavri.IncompleteSpectrumError) else "KAVRI_REFUSED"


def instrument_failed(error):
    """Whether a KavriError is the instrument failing (a transfer failed, or it is gone),
    rather than a request it cannot take."""
    return isinstance(error, kavri.NotConnectedError) or error.status is not None


class InstrumentLink:
    """A device's hold on its instrument: state, the latest spectrum, the dark, and the
    device's thread. Each (re)initialisation of the device makes a new link, so that a
    thread outliving an Init touches nothing of the link after it."""

    def __init__(self, device, serial):
        self.device = device
        self.serial = serial
        self.origin = "KavriSpectrometer " + device.get_name()
        self.lock = threading.Lock()            # guards what the thread and requests share
        self.wake = threading.Condition(self.lock)
        self.state, self.status = DevState.INIT, "starting"
        self.spectrometer = None                # kavri.Spectrometer, once found
        self.connected = False
        self.running = False                    # continuous acquisition asked for
        self.stream_stop = threading.Event()    # ends the stream in progress
        self.closed = False
        self.dark_settings = None               # the settings the dark was taken at
        self.dark_correction = False
        self.cooler_celsius = None              # set point written, sent again after a re-plug
        self.pending_settings = {}              # memorized ones Tango wrote while not connected
        self.spectrum = None
        self.counter = 0
        self.find()
        threading.Thread(target=self.device_thread, name="kavri-tango " + serial, daemon=True).start()

    def close(self):
        with self.lock:
            self.closed, self.running = True, False
            self.stream_stop.set()
            self.wake.notify_all()
        # The thread may be inside a call; the package lets the instrument go after it.
        if self.spectrometer is not None:
            self.spectrometer.close()

    # --- state
    def set_condition(self, state, status):
        with self.lock:
            self.state, self.status = state, status
        self.device.set_state(state)

    def idle_status(self):
        s = self.spectrometer
        return "%s %s (%s, %d pixels): idle" % (s.model, self.serial, s.family, s.pixel_count)

    def enter_fault(self, error):
        with self.lock:
            if self.closed:
                return
            self.connected, self.running = False, False
            self.stream_stop.set()
            self.wake.notify_all()
        self.set_condition(DevState.FAULT, "%s; waiting for the instrument to come back" % error)

    # --- finding the instrument
    def find(self):
        """Opens the instrument by serial number: ON, or FAULT saying why not."""
        try:
            self.spectrometer = kavri.Spectrometer.from_serial_number(self.serial)
        except kavri.KavriError as error:
            self.enter_fault(error)
            return False
        return self.answering()

    def answering(self):
        """ON once the instrument answers (the firmware versions: a read that changes
        nothing), with the cooler set point this device wrote sent again, and the
        memorized settings Tango wrote at the start if it was not connected then."""
        with self.lock:
            pending, self.pending_settings = self.pending_settings, {}
        try:
            self.spectrometer.firmware_versions()
            if self.cooler_celsius is not None:
                self.spectrometer.set_cooler_temperature(self.cooler_celsius)
            for setting, value in pending.items():
                try:
                    setattr(self.spectrometer, setting, value)
                except ValueError as error:
                    self.device.error_stream("memorized %s not taken: %s" % (setting, error))
        except kavri.KavriError as error:
            with self.lock:
                self.pending_settings = {**pending, **self.pending_settings}
            if self.state != DevState.FAULT:
                self.enter_fault(error)
            return False
        with self.lock:
            if self.closed:
                return False
            self.connected = True
        self.set_condition(DevState.ON, self.idle_status())
        return True

    def look_again(self):
        """One look for an instrument that is gone: the USB bus first (no transfer), a
        re-open of every instrument only when the bus changed."""
        if self.spectrometer is None:
            if self.find():  # re-opens when the bus changed
                with self.monitor():
                    self.device.initialize_dynamic_attributes()
        else:
            with contextlib.suppress(kavri.KavriError):
                self.spectrometer.reconnect()
            if self.spectrometer.connected:
                self.answering()

    # --- using it
    def use(self, what, action):
        """action(spectrometer). An instrument failure sets FAULT; every failure reaches
        the client as a Tango error that says what went wrong."""
        if not self.connected:
            refuse("KAVRI_NO_INSTRUMENT", self.status, self.origin)
        try:
            return action(self.spectrometer)
        except ValueError as error:
            refuse("KAVRI_OUT_OF_RANGE", "%s: %s" % (what, error), self.origin)
        except kavri.KavriError as error:
            if instrument_failed(error):
                self.enter_fault(error)
                refuse(error.error_name or "KAVRI_NOT_CONNECTED", "%s: %s" % (what, error), self.origin)
            refuse(refusal_reason(error), "%s: %s" % (what, error), self.origin)

    def found(self):
        if self.spectrometer is None:
            refuse("KAVRI_NO_INSTRUMENT", self.status, self.origin)
        return self.spectrometer

    def settings_now(self):
        return tuple(getattr(self.spectrometer, setting) for _, setting, _ in SETTINGS)

    # --- spectra
    def acquire(self):
        return self.use("reading a spectrum", lambda s: s.spectrum(correct_dark=self.dark_correction))

    def take_dark(self):
        self.use("taking a dark spectrum", lambda s: s.take_dark())
        self.dark_settings = self.settings_now()

    def publish(self, values):
        """values becomes the latest spectrum, with its events; under the monitor."""
        self.spectrum = values
        self.counter = (self.counter + 1) % EVENT_COUNTER_WRAP
        self.device.push_change_event("Spectrum", values)
        self.device.push_data_ready_event("Spectrum", self.counter)

    def start(self):
        with self.lock:
            self.running = True
            self.state, self.status = DevState.RUNNING, "%s: acquiring continuously" % self.serial
            self.wake.notify_all()
        self.device.set_state(DevState.RUNNING)

    def stop(self):
        with self.lock:
            was_running, self.running = self.running, False
            self.stream_stop.set()
        if was_running and self.state == DevState.RUNNING:
            self.set_condition(DevState.ON, self.idle_status())

    def restart_stream(self):
        """The stream in progress ends and, if still running, starts again (it takes the
        dark correction as it starts)."""
        self.stream_stop.set()

    # --- the device's thread
    def device_thread(self):
        with EnsureOmniThread():
            while True:
                with self.lock:
                    if self.connected:
                        self.wake.wait_for(lambda: self.closed or self.running or not self.connected)
                    else:
                        self.wake.wait(RECONNECT_INTERVAL_S)
                    if self.closed:
                        return
                    running, connected = self.running, self.connected
                    if running:
                        stop = self.stream_stop = threading.Event()
                if not connected:
                    self.look_again()
                elif running:
                    self.stream(stop)

    def stream(self, stop):
        try:
            self.spectrometer.stream(callback=lambda record: self.publish_streamed(record, stop), stop=stop,
                                     correct_dark=self.dark_correction)
        except kavri.KavriError as error:
            if instrument_failed(error):
                self.enter_fault(error)
                return
            # A spectrum that could not be published (incomplete, or the dark does not
            # hold): subscribers get the error as an event, the stream goes on.
            with self.monitor():
                if self.running and not self.closed:
                    try:
                        refuse(refusal_reason(error), str(error), self.origin)
                    except tango.DevFailed as failure:
                        self.device.push_change_event("Spectrum", failure)

    def publish_streamed(self, record, stop):
        with self.monitor():
            # Stop may have run while this spectrum was read: nothing follows it.
            if not self.running or self.closed or stop.is_set():
                return False
            self.publish(record.values)
        return True

    @contextlib.contextmanager
    def monitor(self):
        """The device's monitor, from the device's thread: Tango gives up after a few
        seconds when a request holds it, and this tries again."""
        guard = AutoTangoMonitor(self.device)
        while True:
            try:
                guard.__enter__()
                break
            except tango.DevFailed:
                continue
        try:
            yield
        finally:
            guard.__exit__(None, None, None)


def _setting_attribute(name, setting, unit):
    readable = attribute(
        name=name, dtype=int, unit=unit, memorized=True, hw_memorized=True, fisallowed="is_setting_allowed",
        fget=lambda device: getattr(device.link.found(), setting),
        doc="the instrument's %s (%s)" % (setting.replace("_", " "), unit))
    return readable.setter(lambda device, value: device.write_setting(name, setting, value))


class KavriSpectrometer(Device):
    """One spectrometer, found by its serial number wherever the library lists it."""

    SerialNumber = device_property(
        dtype=str, default_value="",
        doc="serial number of the instrument; when empty, the last part of the device name")

    def init_device(self):
        super().init_device()
        self.set_change_event("Spectrum", True, False)
        self.set_data_ready_event("Spectrum", True)
        self.link = InstrumentLink(self, self.SerialNumber or self.get_name().rsplit("/", 1)[-1])

    def delete_device(self):
        self.link.close()

    def dev_state(self):
        return self.link.state

    def dev_status(self):
        return self.link.status

    def _is_ready(self, *states):
        return self.link.state in (states or (DevState.ON, DevState.RUNNING))

    # --- identity
    @attribute(dtype=str, doc="model text of the instrument")
    def Model(self):
        return self.link.found().model

    @attribute(name="SerialNumber", dtype=str, doc="serial number of the instrument")
    def serial_number_attribute(self):
        return self.link.serial

    @attribute(dtype=str, doc='"zelto" or "ocean"')
    def Family(self):
        return self.link.found().family

    @attribute(dtype=int, doc="pixels per spectrum")
    def PixelCount(self):
        return self.link.found().pixel_count

    @attribute(dtype=(float,), max_dim_x=MAX_PIXELS, unit="nm", doc="wavelength of every pixel")
    def Wavelengths(self):
        return self.link.found().wavelengths()

    # --- settings
    IntegrationTime, Averages, Boxcar = (_setting_attribute(name, setting, unit)
                                         for name, setting, unit in SETTINGS)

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
        if link.dark_correction and getattr(link.spectrometer, setting) != value:
            refuse("KAVRI_DARK_CORRECTION_ON",
                   "%s cannot change while DarkCorrection is on: the dark spectrum holds for the settings it "
                   "was taken at; switch DarkCorrection off, change %s, then TakeDark again" % (name, name),
                   link.origin)
        link.use("setting %s to %d" % (name, value), lambda s: setattr(s, setting, value))

    def initialize_dynamic_attributes(self):
        """This instrument's limits on the settings, and its cooler attributes."""
        if self.link.spectrometer is None:
            return  # again once the instrument is found
        family = self.link.spectrometer.family
        attributes = self.get_device_attr()
        for name, setting, _ in SETTINGS:
            lowest, highest = _limits.bounds(setting, family)
            writable = attributes.get_w_attr_by_name(name)
            writable.set_min_value(lowest)
            writable.set_max_value(highest)
        cooler = _limits.bounds("cooler_celsius", family)
        if cooler is not None and not self._has_attribute("CoolerSetPoint"):
            set_point = attribute(
                name="CoolerSetPoint", dtype=float, access=AttrWriteType.READ_WRITE, unit="C",
                min_value=str(cooler[0]), max_value=str(cooler[1]), doc="cooler set point, degrees Celsius")
            self.add_attribute(set_point, self.read_cooler_set_point, self.write_cooler_set_point,
                               self.is_setting_allowed)
        if family in MEASURED_COOLER_FAMILIES and not self._has_attribute("CoolerTemperature"):
            measured = attribute(name="CoolerTemperature", dtype=float, unit="C",
                                 doc="temperature the cooler reached, degrees Celsius")
            self.add_attribute(measured, self.read_cooler_temperature, None, self.is_setting_allowed)

    def _has_attribute(self, name):
        try:
            self.get_device_attr().get_attr_by_name(name)
            return True
        except tango.DevFailed:
            return False

    def read_cooler_set_point(self, attr):
        attr.set_value(self.link.use("reading the cooler set point", lambda s: s.cooler_set_point()))

    def write_cooler_set_point(self, attr):
        celsius = attr.get_write_value()
        self.link.use("setting the cooler to %g C" % celsius, lambda s: s.set_cooler_temperature(celsius))
        self.link.cooler_celsius = celsius

    def read_cooler_temperature(self, attr):
        attr.set_value(self.link.use("reading the cooler temperature", lambda s: s.cooler_temperature()))

    # --- dark
    @attribute(dtype=bool, access=AttrWriteType.READ_WRITE, fisallowed="is_setting_allowed",
               doc="subtract the dark spectrum (TakeDark) from every spectrum")
    def DarkCorrection(self):
        return self.link.dark_correction

    @DarkCorrection.write
    def DarkCorrection(self, on):
        link = self.link
        if on and link.dark_settings is None:
            refuse("KAVRI_NO_DARK", "no dark spectrum taken: run TakeDark first", link.origin)
        if on and link.dark_settings != link.settings_now():
            refuse("KAVRI_NO_DARK", "the dark spectrum was taken at other settings (integration time, "
                   "averages, boxcar): run TakeDark again", link.origin)
        link.dark_correction = on
        link.restart_stream()

    def is_TakeDark_allowed(self):
        return self._is_ready()

    @command(doc_in="takes a dark spectrum (light path closed) for DarkCorrection")
    def TakeDark(self):
        self.link.take_dark()

    # --- spectra
    @attribute(dtype=(float,), max_dim_x=MAX_PIXELS, unit="counts",
               doc="the latest spectrum Acquire or Start took (none before the first); "
                   "a change and a data-ready event with every new one")
    def Spectrum(self):
        # Reading takes no spectrum: an event pushed from inside the read of the same
        # attribute would free the value being read.
        return [] if self.link.spectrum is None else self.link.spectrum

    def is_Acquire_allowed(self):
        return self._is_ready(DevState.ON)

    @command(dtype_out=(float,), doc_out="one spectrum, also published as Spectrum")
    def Acquire(self):
        values = self.link.acquire()
        self.link.publish(values)
        return values

    def is_Start_allowed(self):
        return self._is_ready(DevState.ON)

    @command(doc_in="acquires spectra continuously, on the device's own thread, until Stop")
    def Start(self):
        self.link.start()

    @command(doc_in="ends continuous acquisition: no spectrum is published once Stop returns")
    def Stop(self):
        self.link.stop()
