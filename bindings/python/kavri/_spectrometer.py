"""Spectrometers of every family behind one class, over the session library: it binds
each instrument to its serial number, checks and remembers its settings, re-opens it
after an unplug, keeps its dark and reference and streams its spectra. The entry points
it has no function for (EEPROM, accessories, cooler, firmware versions) are libkavri's,
called on the instrument's device index while the session holds it."""

from __future__ import annotations

import collections
import contextlib
import ctypes
import math
import threading
import warnings
import weakref
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Tuple, Union, overload

from . import _bus, _library, _limits, _records, _session
from ._errors import (IncompleteSpectrumError, IncompleteSpectrumWarning, InvalidValueError, KavriError,
                      NoSuchInstrumentError, NotConnectedError, NotSupportedError, OutOfRangeError, error_for_reason,
                      refusal_error)
from ._library import library
from ._records import SpectrumRecord, Values
from ._session import text

SPECTRUM_KINDS: Tuple[str, ...] = ("raw", "reduced", "processed")
OUTPUTS: Tuple[str, ...] = ("counts", "transmittance", "absorbance")
_SLOT_CAPACITY = 256  # the longest EEPROM slot reply

# The settings a Spectrometer remembers, with the value each has until set: what the
# instruments start with at power-on. A Spectrometer sends them when it binds an
# instrument the session has none set for, so what it reads back is what the instrument
# uses.
SETTING_DEFAULTS: Dict[str, Dict[str, int]] = {
    "integration_time_us": {"zelto": 10_000, "ocean": 100_000},
    "averages": {"zelto": 1, "ocean": 1},
    "boxcar": {"zelto": 0, "ocean": 0},
    "trigger_mode": {"zelto": 0, "ocean": 0},
    "external_trigger_timeout": {"zelto": 0},
}
# The ones the session checks, sends and restores after a re-open.
_SESSION_SETTINGS = {"integration_time_us": _library.INTEGRATION_TIME_US, "averages": _library.AVERAGES,
                     "boxcar": _library.BOXCAR, "trigger_mode": _library.TRIGGER_MODE}
_C_INT = (-2**31, 2**31 - 1)
_INCOMPLETE_POLICIES = ("error", "warn")
_NEXT_WAIT_MS = 50  # how long one wait for a stream's next spectrum lasts: how soon `stop` is seen

# What was set in this process, by instrument (family, serial number, ordinal): a later
# session (after every Spectrometer was closed) sends it again instead of the defaults.
_remembered: Dict[Tuple[str, str, int], Dict[str, int]] = collections.defaultdict(dict)


@dataclass(frozen=True)
class SpectrometerInfo:
    index: int
    family: str  # "zelto" or "ocean"
    model: str
    serial_number: str
    pixel_count: int
    wavelength_min_nm: float
    wavelength_max_nm: float


@dataclass(frozen=True)
class FailedSpectrometer:
    """An instrument that could not be listed. `index` is None for one that could not be
    opened at all (then `error` says why, for example permission denied)."""
    index: Optional[int]
    family: str
    serial_number: Optional[str]  # None when it could not be read
    error: KavriError


class SpectrometerList(List[SpectrometerInfo]):
    """The instruments that answered, as SpectrometerInfo; `failed` holds the others as
    FailedSpectrometer, each with its error."""

    failed: List[FailedSpectrometer]

    def __init__(self, infos: Iterable[SpectrometerInfo] = (), failed: Iterable[FailedSpectrometer] = ()) -> None:
        super().__init__(infos)
        self.failed = list(failed)


def _identity_error(info, index):
    """The failure of an instrument whose identity the session could not read."""
    word = _session.function("kavri_session_reason_word")(info.identity_reason)
    return error_for_reason(text(word) if word else "internal", text(info.identity_error), info.identity_status, index)


def _open_ones(handle):
    """(device index, number, info) of every instrument open now, by device index."""
    found = []
    for number in range(_session.count(handle)):
        info = _session.info(handle, number)
        index = _session.device_index(handle, number) if info.connected else None
        if index is not None:
            found.append((index, number, info))
    return sorted(found, key=lambda entry: entry[0])


def _refusals(handle, open_ones):
    """FailedSpectrometer for each instrument on the bus that refused to be opened, when
    the session found any."""
    if not _session.opening_problems(handle):
        return []
    opened = collections.Counter(text(info.family_name) for _, _, info in open_ones)
    try:
        refusals = _bus.diagnose_refusals(opened)
    except OSError:
        return []
    return [FailedSpectrometer(None, family, None, refusal_error("a %s instrument refused: %s" % (family, words),
                                                                 status))
            for family, status, words in refusals]


def _no_instrument_text(handle):
    """"no instrument found", with the reason when instruments on the bus refused."""
    refusals = _refusals(handle, [])
    if refusals:
        return "no instrument could be opened: " + "; ".join(
            "a %s instrument on the USB bus refused: %s" % (f.family, str(f.error).split(" refused: ", 1)[1])
            for f in refusals)
    return "no instrument found"


def list_spectrometers() -> "SpectrometerList":
    """Every instrument of every family: a SpectrometerList of SpectrometerInfo for those
    that answered, with `.failed` for those that did not (each with its error) and for
    instruments on the bus that refused to be opened."""
    with _session.held() as handle:
        infos, failed = [], []
        open_ones = _open_ones(handle)
        for index, number, info in open_ones:
            family, serial = text(info.family_name), text(info.serial_number)
            if info.identity_reason:
                failed.append(FailedSpectrometer(index, family, serial or None, _identity_error(info, index)))
                continue
            table = _session.wavelengths(handle, number, info.pixel_count)
            ends = [w for w in table if not math.isnan(w)] or [math.nan]
            infos.append(SpectrometerInfo(index, family, text(info.model), serial, info.pixel_count,
                                          min(ends), max(ends)))
        return SpectrometerList(infos, failed + _refusals(handle, open_ones))


def reopen() -> None:
    """Closes and opens every instrument again now (every other call waits for it). Each
    Spectrometer keeps its instrument, found again by serial number with its settings; one
    whose instrument is gone raises NotConnectedError until reconnect() finds it."""
    with _session.held() as handle:
        _session.reopen(handle)


def bus_changed() -> bool:
    """Whether a device came onto the USB bus after one of the instruments was lost, or one
    not open was plugged in (worth a reconnect() or reopen()), by a look at the bus (no
    transfer); True while no instrument is open."""
    if not _session.is_open():
        return True
    with _session.held() as handle:
        return _session.lost_came_back(handle)


def _check_kind(kind):
    if kind not in SPECTRUM_KINDS:
        raise InvalidValueError("kind must be one of " + ", ".join(SPECTRUM_KINDS))


def _on_off(value, name):
    """A switch given as a bool, or as 0 or 1."""
    if isinstance(value, bool):
        return int(value)
    number = _limits.whole_number(value, name)
    if number not in (0, 1):
        raise InvalidValueError("%s must be True, False, 0 or 1, not %r" % (name, value))
    return number


def _find_index(handle, index):
    """The session's number of the instrument at this device index."""
    open_ones = _open_ones(handle)
    for found, number, _ in open_ones:
        if found == index:
            return number
    if not open_ones:
        _not_there(handle, _no_instrument_text(handle), index=index, named=True)
    _not_there(handle, "no instrument at index %d (%d found)" % (index, len(open_ones)), index=index)


def _find_serial(handle, serial_number):
    """The session's number of the open instrument with this serial number. One lost, or
    one never seen, may have come back: the session re-opens when a device came onto the
    bus after an instrument was lost."""
    number = _session.find_serial(handle, serial_number)
    if number is not None and not _session.info(handle, number).connected:
        if _session.came_back(handle, number):
            _session.reopen_for(handle, number)
    elif number is None and _session.lost_came_back(handle):
        _session.reopen(handle)
        number = _session.find_serial(handle, serial_number)
    if number is not None and _session.info(handle, number).connected:
        return number
    # An instrument whose identity could not be read may be the one: its failure is the
    # one to say, as the kavri tool says it.
    for other in range(_session.count(handle)):
        info = _session.info(handle, other)
        if info.identity_reason:
            word = _session.function("kavri_session_reason_word")(info.identity_reason)
            raise error_for_reason(text(word) if word else "internal", "no instrument with serial number %r answered; %s"
                                   % (serial_number, text(info.identity_error)), info.identity_status)
    open_count = len(_open_ones(handle))
    if not open_count:
        _not_there(handle, _no_instrument_text(handle) + " (looking for serial number %r)" % serial_number, named=True)
    _not_there(handle, "no instrument with serial number %r (%d found)" % (serial_number, open_count))


def _not_there(handle, message, index=None, named=False):
    """What was asked for is not there. A spectrometer on the bus that refused to be
    opened may be it: then the failure is that one's (busy, permission_denied), and the
    message says why (`named`: it does already)."""
    refusals = _refusals(handle, _open_ones(handle))
    if refusals:
        first = refusals[0].error
        if not named:
            message += "; " + "; ".join(str(f.error) for f in refusals)
        raise error_for_reason(first.reason, message, first.status or 0, index)
    raise NoSuchInstrumentError(message, index=index)


def _key(info):
    return (text(info.family_name), text(info.serial_number), info.ordinal)


def _send_settings(handle, number, info):
    """The settings of an instrument the session has none set for: those set before in
    this process, else the defaults."""
    if _session.setting(handle, number, _library.INTEGRATION_TIME_US) is not None:
        return
    family, remembered = text(info.family_name), _remembered[_key(info)]
    for name, code in _SESSION_SETTINGS.items():
        value = remembered.get(name, SETTING_DEFAULTS[name][family])
        _session.check(_session.function("kavri_session_set")(handle, number, code, value))
    if family in SETTING_DEFAULTS["external_trigger_timeout"]:
        value = remembered.get("external_trigger_timeout", SETTING_DEFAULTS["external_trigger_timeout"][family])
        _session.call(handle, number, "setting the " + _limits.what("external_trigger_timeout"),
                      library().libkavri_set_external_trigger_timeout, value)


def _bind(handle, index, serial_number):
    """The session's number of the instrument asked for, its identity read and its
    settings sent."""
    number = _find_index(handle, index) if serial_number is None else _find_serial(handle, serial_number)
    info = _session.info(handle, number)
    if info.identity_reason:
        raise _identity_error(info, _session.device_index(handle, number))
    try:
        _send_settings(handle, number, info)
    except NotConnectedError:
        # Unplugged since it was opened: by serial number, it may be back elsewhere.
        if serial_number is None:
            raise
        number = _find_serial(handle, serial_number)
        _send_settings(handle, number, _session.info(handle, number))
    return number


def _printable(raw):
    """An instrument's text up to its NUL, every byte that is not printable ASCII as "?"."""
    text = raw.split(b"\0", 1)[0]
    return "".join(chr(b) if 0x20 <= b < 0x7F else "?" for b in text)


class Spectrometer:
    """One instrument, by index (as list_spectrometers() numbers them) or serial number.

    The Spectrometer stays bound to its instrument's serial number: indices may change
    when the instruments are re-opened. Use it as a context manager or call close(); the
    instruments stay open while any Spectrometer is open, and are closed when the last
    one is closed or dropped.

    incomplete: "error" (a spectrum with fewer values than pixels raises
    IncompleteSpectrumError) or "warn" (it is returned with NaN where values are missing,
    and an IncompleteSpectrumWarning is issued).
    """

    def __init__(self, index: int = 0, serial_number: Optional[str] = None, *, incomplete: str = "error") -> None:
        self.incomplete = incomplete
        if serial_number is None:
            index = _limits.whole_number(index, "instrument index")
            if index < 0:
                raise InvalidValueError("instrument index %d is negative: indices count from 0" % index)
        elif not isinstance(serial_number, str):
            raise InvalidValueError("serial number must be a text, not %r" % (serial_number,))
        handle = _session.hold()
        try:
            self._number = _bind(handle, index, serial_number)
            self._handle = handle
            self._learn_identity()
        except BaseException:
            _session.release()
            raise
        self._closed_label = self._closed_index = None  # what it was when closed
        self._closer = weakref.finalize(self, _session.release)

    def _learn_identity(self):
        info = _session.info(self._handle, self._number)
        self._family, self._model = text(info.family_name), text(info.model)
        self._serial_number, self._pixel_count = text(info.serial_number), info.pixel_count
        self._label, self._key = text(info.label), _key(info)
        self._wavelengths = _records.read_only(_session.wavelengths(self._handle, self._number, info.pixel_count))

    @property
    def incomplete(self) -> str:
        """What an incomplete spectrum does: "error" or "warn"."""
        return self._incomplete

    @incomplete.setter
    def incomplete(self, policy: str) -> None:
        if policy not in _INCOMPLETE_POLICIES:
            raise InvalidValueError("incomplete must be one of " + ", ".join(_INCOMPLETE_POLICIES))
        self._incomplete = policy

    @classmethod
    def from_serial_number(cls, serial_number: str, **options: Any) -> Spectrometer:
        """The instrument with this serial number, whatever its index."""
        return cls(serial_number=serial_number, **options)

    def close(self) -> None:
        """Lets the instrument go; the last Spectrometer to go closes the instruments.
        Closing twice is harmless. Afterwards `connected` is False and every call raises
        NotConnectedError."""
        if self._closer.alive:
            self._closed_label, self._closed_index = self._label, self.index
        self._closer()

    def __enter__(self) -> Spectrometer:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return "Spectrometer(index=%r, family=%r, model=%r, serial_number=%r)" % (
            self.index, self.family, self.model, self.serial_number)

    @property
    def _live(self):
        """The session's handle; NotConnectedError once the Spectrometer is closed."""
        if not self._closer.alive:
            raise NotConnectedError("%s: the Spectrometer is closed; open a new one to use the instrument"
                                    % self._closed_label, index=self._closed_index)
        return self._handle

    def _call(self, what, name, *arguments):
        return _session.call(self._live, self._number, what, getattr(library(), name), *arguments)

    def _refuse_missing(self, field):
        if _limits.bounds(field, self.family) is None:
            raise NotSupportedError("%s has no %s" % (self._label, _limits.what(field)))

    # --- identity and connection ---
    @property
    def family(self) -> str:
        """The protocol family: "zelto" or "ocean" (Ocean-compatible)."""
        return self._family

    @property
    def serial_number(self) -> str:
        """The serial number, as read when the instrument was opened."""
        return self._serial_number

    @property
    def model(self) -> str:
        """The model name the instrument reports."""
        return self._model

    @property
    def pixel_count(self) -> int:
        """Pixels of a spectrum (values per spectrum)."""
        return self._pixel_count

    @property
    def index(self) -> Optional[int]:
        """The instrument's device index now; None while it is not connected."""
        if not self._closer.alive:
            return None
        return _session.device_index(self._handle, self._number)

    @property
    def connected(self) -> bool:
        """Whether this Spectrometer is open, its instrument is open and no call found it
        unplugged (no transfer). False after close(), also while other Spectrometers keep
        the instruments open."""
        return self._closer.alive and bool(_session.info(self._handle, self._number).connected)

    def reconnect(self, force: bool = False) -> bool:
        """Looks for the instrument again after an unplug; answers whether it is connected.

        Re-opens every instrument (as kavri.reopen() does) when the instrument is not
        connected and a device came onto the USB bus after it was lost, or when `force`
        is true (which also reads the wavelength table again, for a calibration just
        written); otherwise it only looks at the bus, which is cheap enough to call every
        second. Other Spectrometers keep working: their calls wait for the re-open."""
        handle = self._live
        if force:
            _session.reopen(handle)
            if self.connected:
                self._read_wavelengths_again()
        elif not self.connected and _session.came_back(handle, self._number):
            _session.reopen_for(handle, self._number)
        return self.connected

    def _read_wavelengths_again(self):
        """The wavelength table as libkavri computes it now: after a calibration written
        to EEPROM and a forced re-open (the session keeps the table it read at opening)."""
        table = (ctypes.c_double * self._pixel_count)()
        written = self._call("reading the wavelength calibration", "libkavri_get_wavelengths", table,
                             self._pixel_count)
        if written == self._pixel_count:
            self._wavelengths = _records.read_only(table)

    def firmware_versions(self) -> Dict[str, str]:
        """{"controller": ..., "fpga": ...} as the instrument reports them."""
        versions = {}
        for key, name in (("controller", "libkavri_get_stm32_version"), ("fpga", "libkavri_get_fpga_version")):
            buffer = ctypes.create_string_buffer(17)
            self._call("reading the %s version" % key, name, buffer, 16)
            versions[key] = _printable(buffer.raw)
        return versions

    # --- acquisition settings: the value last set, or the default sent when bound ---
    def _setting(self, name):
        self._refuse_missing(name)
        handle = self._live
        if name in _SESSION_SETTINGS:
            value = _session.setting(handle, self._number, _SESSION_SETTINGS[name])
            if value is not None:
                return value
        return _remembered[self._key].get(name, SETTING_DEFAULTS[name][self.family])

    def _set(self, name, value):
        self._refuse_missing(name)
        handle = self._live
        if name in _SESSION_SETTINGS:
            # The session checks the value against the field limits and the instrument
            # (a boxcar below its pixel count); what no C int holds is refused here.
            number = _limits.whole_number(value, _limits.what(name))
            if not _C_INT[0] <= number <= _C_INT[1]:
                number = _limits.checked(name, self.family, number)
            _session.check(_session.function("kavri_session_set")(handle, self._number, _SESSION_SETTINGS[name],
                                                                   number))
        else:
            number = _limits.checked(name, self.family, value)
            self._call("setting the " + _limits.what(name), "libkavri_set_external_trigger_timeout", number)
        _remembered[self._key][name] = number

    @property
    def integration_time_us(self) -> int:
        """Integration time in microseconds."""
        return self._setting("integration_time_us")

    @integration_time_us.setter
    def integration_time_us(self, value: int) -> None:
        self._set("integration_time_us", value)

    @property
    def averages(self) -> int:
        """Spectra the instrument averages into one."""
        return self._setting("averages")

    @averages.setter
    def averages(self, value: int) -> None:
        self._set("averages", value)

    @property
    def average(self) -> int:
        """averages, by the name of earlier versions."""
        return self.averages

    @average.setter
    def average(self, value: int) -> None:
        self.averages = value

    @property
    def boxcar(self) -> int:
        """Boxcar smoothing width in pixels (below the pixel count)."""
        return self._setting("boxcar")

    @boxcar.setter
    def boxcar(self, value: int) -> None:
        self._set("boxcar", value)

    @property
    def trigger_mode(self) -> int:
        """Trigger mode, as the instrument's firmware numbers them (0: free running)."""
        return self._setting("trigger_mode")

    @trigger_mode.setter
    def trigger_mode(self, value: int) -> None:
        self._set("trigger_mode", value)

    @property
    def external_trigger_timeout(self) -> int:
        """External trigger time-out (zelto)."""
        return self._setting("external_trigger_timeout")

    @external_trigger_timeout.setter
    def external_trigger_timeout(self, value: int) -> None:
        self._set("external_trigger_timeout", value)

    def set_external_trigger_parameter(self, first: int, second: int) -> None:
        """The two external trigger values (zelto)."""
        self._refuse_missing("external_trigger_parameter")
        first, second = (_limits.checked("external_trigger_parameter", self.family, v) for v in (first, second))
        self._call("setting the external trigger parameter", "libkavri_set_external_trigger_parameter", first, second)

    # --- data ---
    def wavelengths(self) -> Values:
        """The wavelength of every pixel in nm."""
        return _records.copy(self._wavelengths)

    def _record(self, record, buffer, index):
        """A SpectrumRecord of what the session filled in."""
        return _records.SpectrumRecord(
            index=index, family=self._family, model=self._model, serial_number=self._serial_number,
            sequence=record.sequence, started=_records.moment(record.started_ns), ended=_records.moment(record.ended_ns),
            integration_time_us=record.integration_time_us, averages=record.averages, boxcar=record.boxcar,
            kind=text(record.kind), status=record.status, complete=bool(record.complete), values=buffer,
            wavelengths=self._wavelengths)

    def _warn_incomplete(self, record):
        if not record.complete:
            warnings.warn("%s: %s spectrum %d is incomplete: %d of %d values arrived (the missing ones are NaN)" % (
                self._label, record.kind, record.sequence, _records.delivered(record.values), len(record.values)),
                IncompleteSpectrumWarning, stacklevel=4)
        return record

    def _one(self, call, *arguments, warn=True):
        """One spectrum through a session call that fills values and a record; an
        incomplete one raised as IncompleteSpectrumError with what arrived, or warned
        about (incomplete="warn")."""
        handle = self._live
        buffer, record = _records.ValueBuffer(self._pixel_count), _library.SessionRecord()
        index = _session.device_index(handle, self._number)
        reason = _session.function(call)(handle, self._number, *arguments, buffer.pointer, self._pixel_count,
                                         ctypes.byref(record))
        if reason:
            error = _session.failure(reason, index)
            if isinstance(error, IncompleteSpectrumError):
                error.record = self._record(record, buffer.take(), index)
            raise error
        made = self._record(record, buffer.take(), index)
        return self._warn_incomplete(made) if warn else made

    def _measure(self, kind, correct_dark, output):
        _check_kind(kind)
        return self._one("kavri_session_measure", _library.KINDS[kind], int(correct_dark or output != "counts"),
                         _library.OUTPUT_CODES[output], int(self.incomplete == "warn"))

    def spectrum(self, kind: str = "raw", correct_dark: bool = False) -> Values:
        """One spectrum in counts, one value per pixel. Kinds differ on zelto instruments
        only. correct_dark: minus the spectrum take_dark() took (at the same settings)."""
        return self._measure(kind, correct_dark, "counts").values

    def take_dark(self, kind: str = "raw") -> Values:
        """Takes a spectrum to subtract from later ones, and answers it: with the shutter
        closed for its read where the family has one (opened again after, as the kavri
        tool does); block the light first otherwise. It holds for spectra of the same kind
        and settings, for every Spectrometer of the instrument."""
        return self._keep(_library.DARK, kind)

    def take_reference(self, kind: str = "raw") -> Values:
        """Takes the reference spectrum (the light with no sample) for transmittance() and
        absorbance(), and answers it. Take the dark first, at the same settings."""
        return self._keep(_library.REFERENCE, kind)

    def _keep(self, which, kind):
        _check_kind(kind)
        record = self._one("kavri_session_take_correction", which, _library.KINDS[kind], warn=False)
        if not record.complete:  # a NaN would spoil every later spectrum
            _session.function("kavri_session_clear_correction")(self._handle, self._number, which)
            raise IncompleteSpectrumError("%s: %s spectrum %d is incomplete: %d of %d values arrived" % (
                self._label, record.kind, record.sequence, _records.delivered(record.values), len(record.values)),
                record)
        return _records.copy(record.values)

    def transmittance(self, kind: str = "raw") -> Values:
        """One spectrum as (sample - dark) / (reference - dark), NaN where the reference
        holds no light."""
        return self._measure(kind, True, "transmittance").values

    def absorbance(self, kind: str = "raw") -> Values:
        """One spectrum as -log10(transmittance), NaN where no light came through."""
        return self._measure(kind, True, "absorbance").values

    @overload
    def stream(self, count: Optional[int] = None, interval_s: float = 0.0, callback: None = None, *,
               kind: str = "raw", correct_dark: bool = False, output: str = "counts",
               stop: Optional[threading.Event] = None) -> Iterator[SpectrumRecord]: ...

    @overload
    def stream(self, count: Optional[int], interval_s: float, callback: Callable[[SpectrumRecord], object], *,
               kind: str = "raw", correct_dark: bool = False, output: str = "counts",
               stop: Optional[threading.Event] = None) -> int: ...

    @overload
    def stream(self, count: Optional[int] = None, interval_s: float = 0.0, *,
               callback: Callable[[SpectrumRecord], object], kind: str = "raw", correct_dark: bool = False,
               output: str = "counts", stop: Optional[threading.Event] = None) -> int: ...

    def stream(self, count: Optional[int] = None, interval_s: float = 0.0,
               callback: Optional[Callable[[SpectrumRecord], object]] = None, *, kind: str = "raw",
               correct_dark: bool = False, output: str = "counts",
               stop: Optional[threading.Event] = None) -> Union[Iterator[SpectrumRecord], int]:
        """Spectra one after the other, as SpectrumRecord, numbered from 0.

        count: how many (None: until stopped); interval_s: from the start of one spectrum to
        the start of the next (0: back to back). output: "counts", "transmittance" or
        "absorbance" (these two need take_dark() and take_reference()). stop: a
        threading.Event that ends the stream, also during an interval.

        Without callback: a generator of the records. With callback: calls callback(record)
        for each, until count or stop (or the callback answers False), and answers how many
        it took. A failed read raises KavriError naming the spectrum (every record before
        it was delivered)."""
        if count is not None:
            count = _limits.whole_number(count, "count")
            if count < 0:
                raise OutOfRangeError("count must be 0 or more, not %r" % (count,))
        interval_s = _limits.finite_number(interval_s, "interval")
        if interval_s < 0:
            raise OutOfRangeError("interval must be 0 s or more, not %r" % (interval_s,))
        _check_kind(kind)
        if output not in OUTPUTS:
            raise InvalidValueError("output must be one of " + ", ".join(OUTPUTS))
        subtract_dark = int(correct_dark or output != "counts")
        _session.check(_session.function("kavri_session_check_corrections")(
            self._live, self._number, _library.KINDS[kind], subtract_dark, _library.OUTPUT_CODES[output]))
        plan = _library.StreamPlan(count=count or 0, interval_s=interval_s, kind=_library.KINDS[kind],
                                   subtract_dark=subtract_dark, output=_library.OUTPUT_CODES[output],
                                   keep_incomplete=1, recover=0)  # the policy is applied here, with the record
        records = self._records(plan, count == 0, stop)
        if callback is None:
            return records
        taken = 0
        with contextlib.closing(records):
            for record in records:
                taken += 1
                if callback(record) is False:
                    break
        return taken

    def _records(self, plan, nothing, stop):
        """The stream's generator: a loop over the session's stream, whose thread takes the
        spectra ahead into its bounded queue while the caller handles the one before.
        Each wait for the next lasts at most _NEXT_WAIT_MS, so that `stop` is seen."""
        if nothing:
            return
        self._live
        # The stream's own hold on the session: a close() of the last Spectrometer while
        # a read is in flight ends the stream after it, not the session under it.
        handle, stream = _session.hold(), ctypes.c_void_p()
        try:
            index = _session.device_index(handle, self._number)
            _session.check(_session.function("kavri_session_stream_start")(handle, self._number, ctypes.byref(plan),
                                                                           ctypes.byref(stream)))
        except BaseException:
            _session.release()
            raise
        next_item, pixels = _session.function("kavri_session_stream_next"), self._pixel_count
        item, record = _library.StreamItem(), _library.SessionRecord()
        item_ref, record_ref = ctypes.byref(item), ctypes.byref(record)
        stopping = False
        try:
            while True:
                if not stopping and stop is not None and stop.is_set():
                    _session.function("kavri_session_stream_stop")(stream)
                    stopping = True
                elif not stopping and not self._closer.alive:
                    _session.function("kavri_session_stream_stop")(stream)
                    self._live  # raises NotConnectedError: the Spectrometer is closed
                buffer = _records.ValueBuffer(pixels, fill=False)
                reason = next_item(stream, _NEXT_WAIT_MS, item_ref, buffer.pointer, pixels, record_ref)
                if reason:
                    raise _session.failure(reason, index)
                if item.type == _library.SPECTRUM:
                    if stopping:
                        continue  # taken after the stop was asked for: nobody wants it
                    made = self._record(record, buffer.take(), index)
                    if not made.complete:
                        if self.incomplete == "error":
                            raise IncompleteSpectrumError("%s: %s spectrum %d is incomplete: %d of %d values arrived"
                                                          % (self._label, made.kind, made.sequence,
                                                             _records.delivered(made.values), len(made.values)),
                                                          made)
                        self._warn_incomplete(made)
                    yield made
                elif item.type == _library.EVENT and item.event_name == b"failed":
                    # The stream ends with it (no recovery asked for); the others say
                    # what is already seen to here (a short spectrum) or is good news.
                    word = _session.function("kavri_session_reason_word")(item.reason)
                    error = error_for_reason(text(word) if word else "internal", text(item.message), item.status,
                                             index)
                    error.sequence = item.sequence
                    raise error
                elif item.type == _library.END:
                    return
        finally:
            _session.function("kavri_session_stream_free")(stream)
            _session.release()

    # --- cooler and accessories ---
    def set_cooler_temperature(self, celsius: float) -> None:
        """Sets the cooler's target temperature in degrees Celsius (within the family's limits)."""
        celsius = _limits.checked("cooler_celsius", self.family, celsius)
        if not self._call("setting the cooler temperature", "libkavri_set_tec_temperature", celsius):
            raise OutOfRangeError("%s refused the cooler temperature %r" % (self._label, celsius))

    def cooler_set_point(self) -> float:
        """The cooler's target temperature in degrees Celsius, as the instrument reports it."""
        return self._call("reading the cooler set point", "libkavri_read_tec_set_point")

    def cooler_temperature(self) -> float:
        """The detector's temperature now, in degrees Celsius, as the instrument reports it."""
        return self._call("reading the cooler temperature", "libkavri_read_tec_current_temperature")

    def set_laser(self, on: Union[bool, int], power: Optional[int] = None, channel: int = 0) -> None:
        """Switches the laser (the light source the instrument drives) on (True) or off
        (False), after setting its power first when `power` is given. `channel` is the
        first value of zelto laser commands (0 on Ocean-compatible instruments, which have
        one laser). Refused where the family has no laser; values are checked against
        the field limits before anything is sent."""
        channel = self._laser_channel(channel)
        on = _on_off(on, "laser switch")
        if power is not None:
            self.set_laser_power(power, channel)
        self._call("switching the laser", "libkavri_set_laser_switch", channel, on)

    def set_laser_power(self, power: int, channel: int = 0) -> None:
        """Sets the laser's power (the firmware's units: zelto 0 to 65535, Ocean-compatible
        0 to 2147483647) without switching it; `channel` as for set_laser."""
        channel = self._laser_channel(channel)
        power = _limits.checked("laser_power", self.family, power)
        self._call("setting the laser power", "libkavri_set_laser_power", channel, power)

    def _laser_channel(self, channel):
        family = self.family
        self._refuse_missing("laser_power")
        if _limits.bounds("laser_channel", family) is not None:
            return _limits.checked("laser_channel", family, channel)
        if _limits.whole_number(channel, "laser channel") != 0:
            raise OutOfRangeError("laser channel must be 0 on %s instruments, not %r" % (family, channel))
        return 0

    def set_shutter(self, open: Union[bool, int]) -> None:
        """Opens (True) or closes (False) the shutter; refused where the family has none."""
        self._refuse_missing("shutter")
        # The generic set moves zelto shutters only; Ocean-compatible instruments, opened
        # through the brevon set, take the brevon command.
        name = "libkavri_set_shutter_open" if self.family == "zelto" else "libbrevon_set_shutter_open"
        self._call("moving the shutter", name, _on_off(open, "shutter state"))

    def set_gpio(self, line: int, value: int) -> None:
        """Sets GPIO `line` to `value` (zelto instruments: the command's two fields)."""
        family = self.family
        self._refuse_missing("gpio_line")
        line = _limits.checked("gpio_line", family, line)
        value = _limits.checked("gpio_value", family, value)
        self._call("setting GPIO %d" % line, "libkavri_set_gpiox", line, value)

    def read_gpio(self, selector: int = 0) -> int:
        """The GPIO input chosen by `selector`, as the instrument reports it."""
        self._refuse_missing("gpio_selector")
        selector = _limits.checked("gpio_selector", self.family, selector)
        return self._call("reading the GPIO input", "libkavri_read_gpio_input", selector)

    # --- EEPROM ---
    def read_eeprom_slot(self, slot: int) -> bytes:
        """The slot's bytes as the instrument sends them (zero bytes at the end dropped)."""
        slot = _limits.checked("eeprom_slot", self.family, slot)
        buffer = ctypes.create_string_buffer(_SLOT_CAPACITY)
        self._call("reading EEPROM slot %d" % slot, "libkavri_read_eeprom_slot", slot, buffer, _SLOT_CAPACITY)
        return buffer.raw.rstrip(b"\0")

    def write_eeprom_slot(self, slot: int, data: Union[str, bytes, bytearray, memoryview]) -> None:
        """Writes bytes to a slot; a text is written as ASCII with a terminating zero byte
        (as the instruments keep their texts). zelto instruments keep it over a power cycle
        once flush_eeprom() ran. The identity (serial number, model, wavelengths) is read
        again afterwards; a new zelto calibration is used after reconnect(force=True)."""
        family = self.family
        slot = _limits.checked("eeprom_slot", family, slot)
        if isinstance(data, str):
            try:
                data = data.encode("ascii") + b"\0"
            except UnicodeEncodeError:
                raise InvalidValueError("EEPROM texts must be ASCII, not %r" % data) from None
        data = memoryview(data).tobytes()  # bytes-like only: bytes(5) would be five zero bytes
        low, high = _limits.bounds("eeprom_write_bytes", family)
        if not low <= len(data) <= high:
            raise OutOfRangeError("an EEPROM slot write takes %d to %d bytes on %s instruments, not %d"
                                  % (low, high, family, len(data)))
        if not self._call("writing EEPROM slot %d" % slot, "libkavri_write_eeprom_slot", slot, data, len(data)):
            # With no transfer failed, the library refused the slot or the length (as the
            # kavri tool reports the library's refusals).
            raise OutOfRangeError("%s refused the write of %d bytes to EEPROM slot %d"
                                  % (self._label, len(data), slot))
        _session.refresh_identity(self._live, self._number)
        self._learn_identity()

    def flush_eeprom(self) -> None:
        """Makes a zelto instrument keep the slots written (over a power cycle)."""
        if not self._call("flushing the EEPROM", "libkavri_flush_all_eeprom"):
            raise NotSupportedError("%s has no EEPROM flush command" % self._label)


