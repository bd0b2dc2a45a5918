"""KavriSpectrometer: one Tango device per spectrometer, bound to it by serial number.

Tango runs every request to a device under the device's monitor. The device's own
thread reads spectra without it and takes it only to publish one, so that a request
waits for a spectrum in flight only where it needs the instrument itself.
"""

import contextlib
import json
import pathlib
import threading
import time

import numpy
import tango
from tango import AttrQuality, AttReqType, AttrWriteType, AutoTangoMonitor, DevState, EnsureOmniThread
from tango.server import Device, attribute, command, device_property

import kavri

MAX_PIXELS = 4096              # the largest pixel count of any instrument
RECONNECT_INTERVAL_S = 0.5     # how often a device in FAULT looks for its instrument
EVENT_COUNTER_WRAP = 2 ** 31   # data-ready counters are 32-bit

# Tango attribute, the kavri.Spectrometer property, its field in field_limits.json, unit.
SETTINGS = (
    ("IntegrationTime", "integration_time_us", "integration_time_us", "us"),
    ("Averages", "average", "averages", "spectra"),
    ("Boxcar", "boxcar", "boxcar", "pixels"),
)
# Families whose instruments measure the temperature their cooler reached (zelto ones
# answer the set point to both cooler reads).
MEASURED_COOLER_FAMILIES = ("ocean",)


def field_limits():
    """The shared table of setting limits per family, as the kavri package ships it."""
    path = pathlib.Path(kavri.__file__).with_name("field_limits.json")
    return json.loads(path.read_text())["fields"]


def refuse(reason, description, origin):
    tango.Except.throw_exception(reason, description, origin, tango.ErrSeverity.ERR)


def as_counts(values):
    return numpy.asarray(values, dtype=numpy.float64)


class InstrumentLink:
    """A device's hold on its instrument: state, settings, the latest spectrum and the
    acquisition thread. Each (re)initialisation of the device makes a new link, so a
    thread that outlives an Init touches nothing of the link after it."""

    def __init__(self, device, serial):
        self.device = device
        self.serial = serial
        self.origin = "KavriSpectrometer " + device.get_name()
        self.lock = threading.Lock()            # guards what the thread and requests share
        self.wake = threading.Condition(self.lock)
        self.state, self.status = DevState.INIT, "starting"
        self.instrument = None                  # a kavri.Spectrometer while connected
        self.identity = None                    # (model, family, pixels, wavelengths)
        self.settings = {setting: None for _, setting, _, _ in SETTINGS}
        self.dark = None
        self.dark_correction = False
        self.running = False                    # continuous acquisition asked for
        self.closed = False
        self.fault = None                       # what drove the device to FAULT
        self.spectrum = None
        self.counter = 0
        opened = self.open()
        if opened is not None:
            self.install(opened)
        threading.Thread(target=self.acquisition_thread, name="acquisition " + serial, daemon=True).start()

    def close(self):
        with self.lock:
            self.closed = True
            self.running = False
            instrument, self.instrument = self.instrument, None
            self.wake.notify_all()
        if instrument is not None:
            instrument.close()

    # --- state
    def set_condition(self, state, status):
        with self.lock:
            self.state, self.status = state, status
        self.device.set_state(state)

    def idle_status(self):
        model, family, pixels, _ = self.identity
        return "%s %s (%s, %d pixels): idle" % (model, self.serial, family, pixels)

    def enter_fault(self, why, keep_first=False):
        """FAULT with `why` in Status. While the device looks for its instrument again,
        the failure that started it stays there."""
        with self.lock:
            if self.closed or (keep_first and self.fault is not None):
                return
            self.fault = why
            self.running = False
            instrument, self.instrument = self.instrument, None
            self.wake.notify_all()
        if instrument is not None:
            instrument.close()
        self.set_condition(DevState.FAULT, why + "; waiting for the instrument to come back")

    # --- the instrument
    def open(self):
        """Opens the instrument by serial number and gives it this device's settings (a
        re-plugged instrument starts from its own defaults); None and FAULT on failure."""
        try:
            instrument = kavri.Spectrometer(serial_number=self.serial)
        except kavri.KavriError as error:
            self.enter_fault("%s: %s" % (self.serial, error), keep_first=True)
            return None
        try:
            identity = (instrument.model, instrument.family, instrument.pixel_count,
                        as_counts(instrument.wavelengths()))
            for _, setting, _, _ in SETTINGS:
                if self.settings[setting] is not None:
                    setattr(instrument, setting, self.settings[setting])
        except kavri.KavriError as error:
            instrument.close()
            self.enter_fault("%s: %s" % (self.serial, error), keep_first=True)
            return None
        return instrument, identity

    def install(self, opened):
        with self.lock:
            if self.closed:
                opened[0].close()
                return False
            (self.instrument, self.identity), self.fault = opened, None
        self.set_condition(DevState.ON, self.idle_status())
        return True

    def use(self, what, action):
        """action(instrument); a failure of the instrument sets FAULT, and every failure
        reaches the client as a Tango error saying what went wrong."""
        instrument = self.instrument
        if instrument is None:
            refuse("KAVRI_NO_INSTRUMENT", self.status, self.origin)
        try:
            return action(instrument)
        except ValueError as error:
            refuse("KAVRI_OUT_OF_RANGE", "%s: %s" % (what, error), self.origin)
        except kavri.KavriError as error:
            if error.status is None and " has no " in str(error):
                refuse("KAVRI_NOT_SUPPORTED", "%s: %s" % (what, error), self.origin)
            self.enter_fault("%s: %s" % (self.serial, error))
            refuse(error.error_name or "KAVRI_INSTRUMENT_FAILED", "%s: %s" % (what, error), self.origin)

    def identity_part(self, position):
        if self.identity is None:
            refuse("KAVRI_NO_INSTRUMENT", self.status, self.origin)
        return self.identity[position]

    # --- spectra
    def acquire(self):
        values = self.use("reading a spectrum", lambda s: as_counts(s.spectrum()))
        if self.dark_correction:
            values = values - self.dark
        return values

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
            running_state = self.state == DevState.RUNNING
        if was_running and running_state:
            self.set_condition(DevState.ON, self.idle_status())

    # --- the acquisition thread
    def acquisition_thread(self):
        with EnsureOmniThread():
            while True:
                with self.lock:
                    if self.instrument is None:
                        self.wake.wait(RECONNECT_INTERVAL_S)
                    else:
                        self.wake.wait_for(lambda: self.closed or self.running or self.instrument is None)
                    if self.closed:
                        return
                    running, connected = self.running, self.instrument is not None
                if not connected:
                    self.reconnect()
                elif running:
                    try:
                        values = self.acquire()
                    except tango.DevFailed:
                        continue  # in FAULT now
                    with self.monitor():
                        # Stop may have run while this spectrum was read.
                        if self.running and not self.closed:
                            self.publish(values)

    def reconnect(self):
        opened = self.open()
        if opened is not None:
            with self.monitor():
                if self.install(opened):
                    self.device.initialize_dynamic_attributes()

    @contextlib.contextmanager
    def monitor(self):
        """The device's monitor, taken from the acquisition thread: Tango gives up after a
        few seconds when a request holds it, and this tries again."""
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
        fget=lambda device, attr: device.read_setting(attr, setting),
        doc="the instrument's %s (%s); invalid until set, as instruments cannot report it"
            % (setting.replace("_", " "), unit))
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
        return self.link.identity_part(0)

    @attribute(name="SerialNumber", dtype=str, doc="serial number of the instrument")
    def serial_number_attribute(self):
        return self.link.serial

    @attribute(dtype=str, doc='"zelto" or "ocean"')
    def Family(self):
        return self.link.identity_part(1)

    @attribute(dtype=int, doc="pixels per spectrum")
    def PixelCount(self):
        return self.link.identity_part(2)

    @attribute(dtype=(float,), max_dim_x=MAX_PIXELS, unit="nm", doc="wavelength of every pixel")
    def Wavelengths(self):
        return self.link.identity_part(3)

    # --- settings
    IntegrationTime, Averages, Boxcar = (_setting_attribute(name, setting, unit)
                                         for name, setting, _, unit in SETTINGS)

    def is_setting_allowed(self, request):
        return request == AttReqType.READ_REQ or self._is_ready()

    def read_setting(self, attr, setting):
        value = self.link.settings[setting]
        if value is None:
            attr.set_value_date_quality(0, time.time(), AttrQuality.ATTR_INVALID)
        else:
            attr.set_value(value)

    def write_setting(self, name, setting, value):
        self.link.use("setting %s to %d" % (name, value), lambda s: setattr(s, setting, value))
        self.link.settings[setting] = value

    def initialize_dynamic_attributes(self):
        """This instrument's limits on the settings, and its cooler attributes."""
        if self.link.identity is None:
            return  # again once the instrument is found
        family = self.link.identity[1]
        limits = field_limits()
        attributes = self.get_device_attr()
        for name, _, field, _ in SETTINGS:
            lowest, highest = limits[field][family]
            setting = attributes.get_w_attr_by_name(name)
            setting.set_min_value(lowest)
            setting.set_max_value(highest)
        cooler = limits["cooler_celsius"].get(family)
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

    def read_cooler_temperature(self, attr):
        attr.set_value(self.link.use("reading the cooler temperature", lambda s: s.cooler_temperature()))

    # --- dark
    @attribute(dtype=bool, access=AttrWriteType.READ_WRITE, fisallowed="is_setting_allowed",
               doc="subtract the dark spectrum (TakeDark) from every spectrum")
    def DarkCorrection(self):
        return self.link.dark_correction

    @DarkCorrection.write
    def DarkCorrection(self, on):
        if on and self.link.dark is None:
            refuse("KAVRI_NO_DARK", "no dark spectrum taken: run TakeDark first", self.link.origin)
        self.link.dark_correction = on

    def is_TakeDark_allowed(self):
        return self._is_ready()

    @command(doc_in="takes a dark spectrum (light path closed) for DarkCorrection")
    def TakeDark(self):
        self.link.dark = self.link.use("taking a dark spectrum", lambda s: as_counts(s.spectrum()))

    # --- spectra
    @attribute(dtype=(float,), max_dim_x=MAX_PIXELS, unit="counts",
               doc="the latest spectrum Acquire or Start took (invalid before the first); "
                   "a change and a data-ready event with every new one")
    def Spectrum(self, attr):
        # Reading takes no spectrum: an event pushed from inside the read of the same
        # attribute would free the value being read.
        if self.link.spectrum is None:
            attr.set_value_date_quality([], time.time(), AttrQuality.ATTR_INVALID)
        else:
            attr.set_value(self.link.spectrum)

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
