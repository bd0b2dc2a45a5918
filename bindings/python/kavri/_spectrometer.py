"""Spectrometers of every family behind one class, over libkavri's generic entry points."""

import ctypes
import threading
from dataclasses import dataclass

from ._library import library

try:
    import numpy
except ImportError:  # numpy is optional: plain lists then
    numpy = None

SPECTRUM_KINDS = ("raw", "reduced", "processed")
_SPECTRUM_CAPACITY = 4096  # the largest pixel count of any instrument
_SLOT_CAPACITY = 256       # the longest EEPROM slot reply
_U16_MAX = 0xFFFF
_FAMILY_ZELTO = 0
_FAMILY_OCEAN = 2          # the brevon set: model names from the identity text

# libusb's error codes, as the library reports them in `status`.
_LIBUSB_ERROR_NAMES = {
    -1: "LIBUSB_ERROR_IO",
    -2: "LIBUSB_ERROR_INVALID_PARAM",
    -3: "LIBUSB_ERROR_ACCESS",
    -4: "LIBUSB_ERROR_NO_DEVICE",
    -5: "LIBUSB_ERROR_NOT_FOUND",
    -6: "LIBUSB_ERROR_BUSY",
    -7: "LIBUSB_ERROR_TIMEOUT",
    -8: "LIBUSB_ERROR_OVERFLOW",
    -9: "LIBUSB_ERROR_PIPE",
    -10: "LIBUSB_ERROR_INTERRUPTED",
    -11: "LIBUSB_ERROR_NO_MEM",
    -12: "LIBUSB_ERROR_NOT_SUPPORTED",
    -99: "LIBUSB_ERROR_OTHER",
}


def libusb_error_name(status):
    return _LIBUSB_ERROR_NAMES.get(status, "LIBUSB_ERROR_OTHER")


class KavriError(Exception):
    """A failed instrument operation.

    `status` is the libusb error code of the first failed transfer and `error_name` its
    name (for example "LIBUSB_ERROR_TIMEOUT"); both are None when no transfer failed,
    for example when there is no instrument at the index asked for.
    """

    def __init__(self, message, status=None, index=None):
        self.status = status
        self.index = index
        self.error_name = libusb_error_name(status) if status else None
        if self.error_name:
            message += ": %s (%d)" % (self.error_name, status)
        super().__init__(message)


@dataclass(frozen=True)
class SpectrometerInfo:
    index: int
    family: str  # "zelto" or "ocean"
    model: str
    serial_number: str
    pixel_count: int
    wavelength_min_nm: float
    wavelength_max_nm: float


# The library's registry is process-wide and unsynchronised: one lock serialises every
# call, and the instruments stay open while any Spectrometer is.
_lock = threading.RLock()
_families = None   # family name per device index while the instruments are open
_identities = {}   # index -> (model, serial number, pixel count, wavelengths)
_users = 0


def _open_all():
    global _families
    if _families is None:
        lib = library()
        zelto = lib.libkavri_open_all_spectrometers(_FAMILY_ZELTO, 0, -1)
        # Zelto first: an open-all of a family that already holds instruments closes all.
        ocean = lib.libkavri_open_all_spectrometers(_FAMILY_OCEAN, 0, -1)
        _families = ["zelto"] * max(zelto, 0) + ["ocean"] * max(ocean, 0)
        _identities.clear()
    return _families


def _close_all():
    global _families
    if _families is not None:
        lib = library()
        lib.libzelto_close_all_spectrometers(0)
        lib.libbrevon_close_all_spectrometers(0)
        _families = None
        _identities.clear()


def _checked(index, what, call):
    status = ctypes.c_int(0)
    result = call(ctypes.byref(status))
    if status.value != 0:
        raise KavriError("instrument %d: %s failed" % (index, what), status.value, index)
    return result


def _printable(raw):
    text = raw.split(b"\0", 1)[0]
    return "".join(chr(b) if 0x20 <= b < 0x7F else "?" for b in text)


def _identity(index):
    if index in _identities:
        return _identities[index]
    lib = library()
    model_buffer = ctypes.create_string_buffer(80)
    _checked(index, "reading the model", lambda s: lib.libkavri_get_model(index, s, model_buffer, 64))
    model_text = _printable(model_buffer.raw)
    # Ocean-compatible instruments answer "MODEL~SERIAL", zelto ones the model alone.
    model, _, tail = model_text.partition("~")

    serial_buffer = ctypes.create_string_buffer(80)
    _checked(index, "reading the serial number",
             lambda s: lib.libkavri_get_serial_number(index, s, serial_buffer, 64))
    serial = _printable(serial_buffer.raw).lstrip("~") or tail

    pixels = _checked(index, "reading the pixel count", lambda s: lib.libkavri_get_raw_spectrum_length(index, s))
    if pixels <= 0:
        raise KavriError("instrument %d reports no pixels" % index, index=index)
    table = (ctypes.c_double * pixels)()
    delivered = _checked(index, "reading the wavelength calibration",
                         lambda s: lib.libkavri_get_wavelengths(index, s, table, pixels))
    if delivered != pixels:
        raise KavriError("instrument %d: the wavelength calibration gave %d of %d values"
                         % (index, delivered, pixels), index=index)
    _identities[index] = (model, serial, pixels, list(table))
    return _identities[index]


def _require(index):
    families = _open_all()
    if not 0 <= index < len(families):
        if not families:
            raise KavriError("no instrument found", index=index)
        raise KavriError("no instrument at index %d (%d found)" % (index, len(families)), index=index)


def _array(values):
    return numpy.array(values, dtype=numpy.float64) if numpy is not None else list(values)


def list_spectrometers():
    """Every instrument of every family, as SpectrometerInfo."""
    with _lock:
        families = _open_all()
        try:
            result = []
            for index, family in enumerate(families):
                model, serial, pixels, table = _identity(index)
                result.append(SpectrometerInfo(index, family, model, serial, pixels, table[0], table[-1]))
            return result
        finally:
            if _users == 0:
                _close_all()


class Spectrometer:
    """One instrument, by index (as list_spectrometers() numbers them) or serial number.

    Use it as a context manager, or call close(); the instruments stay open while any
    Spectrometer is open.
    """

    def __init__(self, index=0, serial_number=None):
        global _users
        with _lock:
            _open_all()
            _users += 1
            self._closed = False
            try:
                if serial_number is not None:
                    index = self._find(serial_number)
                _require(index)
                self._index = index
                self._family = _families[index]
                self._model, self._serial, self._pixels, self._wavelengths = _identity(index)
            except BaseException:
                self.close()
                raise
        self._integration_time_us = None
        self._average = None
        self._boxcar = None

    @staticmethod
    def _find(serial_number):
        for index in range(len(_families)):
            if _identity(index)[1] == serial_number:
                return index
        raise KavriError("no instrument with serial number " + repr(serial_number))

    def close(self):
        global _users
        with _lock:
            if self._closed:
                return
            self._closed = True
            _users -= 1
            if _users == 0:
                _close_all()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return "Spectrometer(index=%d, family=%r, model=%r, serial_number=%r)" % (
            self._index, self._family, self._model, self._serial)

    def _call(self, what, function, *arguments):
        with _lock:
            if self._closed:
                raise KavriError("instrument %d: %s: the spectrometer is closed" % (self._index, what))
            return _checked(self._index, what, lambda s: function(self._index, s, *arguments))

    def _supported(self, result, feature):
        # The generic entry points answer 0 where the instrument's family has no such command.
        if result == 0:
            raise KavriError("instrument %d (%s) has no %s" % (self._index, self._family, feature),
                             index=self._index)

    # --- identity ---
    index = property(lambda self: self._index)
    family = property(lambda self: self._family)
    model = property(lambda self: self._model)
    serial_number = property(lambda self: self._serial)
    pixel_count = property(lambda self: self._pixels)

    def firmware_versions(self):
        """{"controller": ..., "fpga": ...} as the instrument reports them."""
        lib = library()
        versions = {}
        for key, function in (("controller", lib.libkavri_get_stm32_version),
                              ("fpga", lib.libkavri_get_fpga_version)):
            buffer = ctypes.create_string_buffer(17)
            self._call("reading the %s version" % key, function, buffer, 16)
            versions[key] = _printable(buffer.raw)
        return versions

    # --- acquisition settings (the instruments cannot report them: the last value set) ---
    @property
    def integration_time_us(self):
        return self._integration_time_us

    @integration_time_us.setter
    def integration_time_us(self, microseconds):
        microseconds = _whole_number(microseconds, "integration time", 1, 2**31 - 1)
        self._call("setting the integration time", library().libkavri_set_integration_time_microsec, microseconds)
        self._integration_time_us = microseconds

    @property
    def average(self):
        return self._average

    @average.setter
    def average(self, count):
        count = _whole_number(count, "average", 1, _U16_MAX)
        self._call("setting the averaging", library().libkavri_set_average, count)
        self._average = count

    @property
    def boxcar(self):
        return self._boxcar

    @boxcar.setter
    def boxcar(self, width):
        width = _whole_number(width, "boxcar width", 0, _U16_MAX)
        self._call("setting the boxcar width", library().libkavri_set_boxcar, width)
        self._boxcar = width

    # --- data ---
    def wavelengths(self):
        """The wavelength of every pixel in nm."""
        return _array(self._wavelengths)

    def spectrum(self, kind="raw"):
        """One spectrum in counts, one value per pixel. Kinds differ on zelto instruments only."""
        if kind not in SPECTRUM_KINDS:
            raise ValueError("kind must be one of " + ", ".join(SPECTRUM_KINDS))
        lib = library()
        function = {"raw": lib.libkavri_get_raw_spectrum, "reduced": lib.libkavri_get_reduced_spectrum,
                    "processed": lib.libkavri_get_processed_spectrum}[kind]
        values = (ctypes.c_double * max(_SPECTRUM_CAPACITY, self._pixels))()
        received = self._call("reading a %s spectrum" % kind, function, values, len(values))
        if received < self._pixels:
            raise KavriError("instrument %d: the %s spectrum was short (%d of %d pixels)"
                             % (self._index, kind, received, self._pixels), index=self._index)
        return _array(values[: self._pixels])

    # --- cooler and accessories ---
    def set_cooler_temperature(self, celsius):
        result = self._call("setting the cooler temperature", library().libkavri_set_tec_temperature, float(celsius))
        self._supported(result, "cooler")

    def cooler_set_point(self):
        return self._call("reading the cooler set point", library().libkavri_read_tec_set_point)

    def cooler_temperature(self):
        return self._call("reading the cooler temperature", library().libkavri_read_tec_current_temperature)

    def set_laser(self, on, power=None, channel=0):
        """Switches the laser; `channel` is the first value of zelto laser commands."""
        lib = library()
        if power is not None:
            self._supported(self._call("setting the laser power", lib.libkavri_set_laser_power, channel, int(power)),
                            "laser")
        self._supported(self._call("switching the laser", lib.libkavri_set_laser_switch, channel, 1 if on else 0),
                        "laser")

    def set_shutter(self, open):
        self._supported(self._call("moving the shutter", library().libkavri_set_shutter_open, 1 if open else 0),
                        "shutter")

    def set_gpio(self, number, value):
        self._supported(self._call("setting GPIO %d" % number, library().libkavri_set_gpiox, int(number), int(value)),
                        "GPIO lines")

    def read_gpio(self, selector=0):
        return self._call("reading the GPIO input", library().libkavri_read_gpio_input, int(selector))

    def read_eeprom_slot(self, slot):
        """The slot's bytes as the instrument sends them (zero bytes at the end dropped)."""
        last = 0xFFFF if self._family == "zelto" else 0xFF
        if not 0 <= slot <= last:
            raise ValueError("slot must be 0 to %d on a %s instrument" % (last, self._family))
        buffer = ctypes.create_string_buffer(_SLOT_CAPACITY)
        self._call("reading EEPROM slot %d" % slot, library().libkavri_read_eeprom_slot, slot, buffer, _SLOT_CAPACITY)
        return buffer.raw.rstrip(b"\0")


def _whole_number(value, what, lowest, highest):
    # The instruments take these in 16- or 32-bit fields; a wider value would be cut.
    value = int(value)
    if not lowest <= value <= highest:
        raise ValueError("%s must be %d to %d" % (what, lowest, highest))
    return value
