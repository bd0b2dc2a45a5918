"""Spectrometers of every family behind one class, over libkavri's generic entry points."""

from __future__ import annotations

import contextlib
import ctypes
import math
import queue
import threading
import time
import warnings
import weakref
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Tuple, Union, overload

from . import _corrections, _limits, _records, _session
from ._errors import (IncompleteSpectrumError, IncompleteSpectrumWarning, InvalidValueError, KavriError,
                      NoSuchInstrumentError, NotConnectedError, NotSupportedError, OutOfRangeError, TransferError,
                      WrongStateError, refusal_error)
from ._library import library
from ._records import SpectrumRecord, Values
from ._session import lock, state

SPECTRUM_KINDS: Tuple[str, ...] = ("raw", "reduced", "processed")
OUTPUTS: Tuple[str, ...] = ("counts", "transmittance", "absorbance")
_SPECTRUM_FUNCTIONS = {"raw": "libkavri_get_raw_spectrum", "reduced": "libkavri_get_reduced_spectrum",
                       "processed": "libkavri_get_processed_spectrum"}
_SLOT_CAPACITY = 256  # the longest EEPROM slot reply

# The settings a Spectrometer remembers, in the order they are sent, with the value each
# has until set: what the instruments start with at power-on. A Spectrometer sends them
# when it opens its instrument, so what it reads back is what the instrument uses.
SETTING_DEFAULTS: Dict[str, Dict[str, int]] = {
    "integration_time_us": {"zelto": 10_000, "ocean": 100_000},
    "averages": {"zelto": 1, "ocean": 1},
    "boxcar": {"zelto": 0, "ocean": 0},
    "trigger_mode": {"zelto": 0, "ocean": 0},
    "external_trigger_timeout": {"zelto": 0},
}
_SETTERS = {
    "integration_time_us": "libkavri_set_integration_time_microsec",
    "averages": "libkavri_set_average",
    "boxcar": "libkavri_set_boxcar",
    "trigger_mode": "libkavri_set_trigger_mode",
    "external_trigger_timeout": "libkavri_set_external_trigger_timeout",
}
_INCOMPLETE_POLICIES = ("error", "warn")
_END_OF_STREAM = object()
_STOP_POLL_S = 0.05  # how soon a stop ends a stream's interval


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


class _Identity:
    __slots__ = ("model", "pixel_count", "wavelengths")

    def __init__(self, model, pixel_count, wavelengths):
        self.model, self.pixel_count, self.wavelengths = model, pixel_count, wavelengths


def _read_identity(instrument, index):
    """Model, pixel count and wavelength table through the library; the pixel count
    also prepares the zelto reduced and processed reads."""
    lib = library()
    buffer = ctypes.create_string_buffer(80)
    instrument.call_held(index, "reading the model", lib.libkavri_get_model, buffer, 64)
    # Ocean-compatible instruments answer "MODEL~SERIAL", zelto ones the model alone.
    model = _session.printable(buffer.raw).partition("~")[0]
    pixels = instrument.call_held(index, "reading the pixel count", lib.libkavri_get_raw_spectrum_length)
    if pixels <= 0:
        raise TransferError("%s reports no pixels" % instrument.label, index=index)
    table = (ctypes.c_double * pixels)()
    written = instrument.call_held(index, "reading the wavelength calibration", lib.libkavri_get_wavelengths,
                                   table, pixels)
    if written != pixels:
        raise TransferError("%s: the wavelength calibration gave %d of %d values"
                            % (instrument.label, written, pixels), index=index)
    return _Identity(model, pixels, _records.read_only(table))


def _prepare(instrument):
    """Reads the identity and sends the settings; exclusive lock held. A failure leaves
    the instrument out of use (not connected) with the failure kept."""
    index = instrument.index
    instrument.error = None
    try:
        instrument.identity = _read_identity(instrument, index)
        lib = library()
        for name, defaults in SETTING_DEFAULTS.items():
            if instrument.family in defaults:
                value = instrument.settings.setdefault(name, defaults[instrument.family])
                instrument.call_held(index, "setting the " + _limits.what(name), getattr(lib, _SETTERS[name]), value)
        instrument.settings_sent = True
    except KavriError as error:
        instrument.error = error
        instrument.index = None
        raise


def _prepare_quietly(instrument):
    try:
        _prepare(instrument)
    except KavriError:
        pass  # kept in instrument.error; the Spectrometer reports it when used


_session.prepare_instrument = _prepare_quietly


def _find_serial_locked(serial_number):
    for slot in state.slots:
        if slot.error is not None:
            # Once per open: a silent instrument costs its wait bound each time, and this
            # runs under the exclusive lock (every other call waits).
            if slot.retried:
                continue
            slot.retried = True
            try:
                _session.retry_slot_locked(slot)
            except KavriError:
                continue
        if slot.instrument.serial_number == serial_number:
            slot.instrument.index = slot.index
            return slot.instrument
    return None


def _find_locked(index, serial_number):
    """The Instrument for a device index or serial number; exclusive lock held. A serial
    number not among the open instruments is looked for again after a re-open when the
    bus changed since the last open (the instrument may have been re-plugged)."""
    if serial_number is not None:
        found = _find_serial_locked(serial_number)
        if found is None and _session.reopen_locked(force=False):
            found = _find_serial_locked(serial_number)
        if found is not None:
            return found
        if not state.slots:
            raise NoSuchInstrumentError(_session.no_instrument_text() + " (looking for serial number %r)" % serial_number)
        raise NoSuchInstrumentError("no instrument with serial number %r (%d found)" % (serial_number, len(state.slots)))
    slots = state.slots
    if not 0 <= index < len(slots):
        if not slots:
            raise NoSuchInstrumentError(_session.no_instrument_text(), index=index)
        raise NoSuchInstrumentError("no instrument at index %d (%d found)" % (index, len(slots)), index=index)
    slot = slots[index]
    if slot.error is not None:
        try:
            _session.retry_slot_locked(slot)
        except KavriError as error:
            error.index = index
            raise
    slot.instrument.index = index  # also after a preparation that failed
    return slot.instrument


def _bind_locked(index, serial_number):
    """The instrument, found and prepared; exclusive lock held."""
    instrument = _find_locked(index, serial_number)
    try:
        if not instrument.settings_sent:
            _prepare(instrument)
    except KavriError:
        # Unplugged since the last open: by serial number, it may be back elsewhere.
        if serial_number is None or not instrument.lost or not _session.reopen_locked(force=False):
            raise
        instrument = _find_locked(index, serial_number)
        if not instrument.settings_sent:
            _prepare(instrument)
    return instrument


def list_spectrometers() -> "SpectrometerList":
    """Every instrument of every family: a SpectrometerList of SpectrometerInfo for those
    that answered, with `.failed` for those that did not (each with its error) and for
    instruments on the bus that refused to be opened."""
    with lock.exclusive():
        _session.ensure_open_locked()
        try:
            infos, failed = [], []
            for slot in state.slots:
                instrument = slot.instrument
                if slot.error is not None:
                    failed.append(FailedSpectrometer(slot.index, slot.family, None, slot.error))
                    continue
                try:
                    if not instrument.settings_sent or instrument.identity is None:
                        instrument.identity = _read_identity(instrument, slot.index)
                except KavriError as error:
                    failed.append(FailedSpectrometer(slot.index, slot.family, instrument.serial_number, error))
                    continue
                identity = instrument.identity
                ends = [w for w in identity.wavelengths if not math.isnan(w)] or [math.nan]
                infos.append(SpectrometerInfo(slot.index, slot.family, identity.model, instrument.serial_number,
                                              identity.pixel_count, min(ends), max(ends)))
            for family, status, text in state.refusals:
                error = refusal_error("a %s instrument refused: %s" % (family, text), status)
                failed.append(FailedSpectrometer(None, family, None, error))
            return SpectrometerList(infos, failed)
        finally:
            if state.users == 0:
                _session.close_locked()


def reopen() -> None:
    """Closes and opens every instrument again now (every other call waits for it). Each
    Spectrometer finds its instrument again by serial number and sends its settings to
    it; one whose instrument is gone raises NotConnectedError until reconnect() finds it."""
    with lock.exclusive():
        _session.reopen_locked(force=True)
        if state.users == 0:
            _session.close_locked()


def bus_changed() -> bool:
    """Whether instruments were plugged in or unplugged since the instruments were last
    opened, by a look at the USB bus (no transfer, about a millisecond)."""
    return _session.bus_changed()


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


class Spectrometer:
    """One instrument, by index (as list_spectrometers() numbers them) or serial number.

    The Spectrometer stays bound to its instrument's serial number: indices may change
    when the package re-opens the instruments. Use it as a context manager or call
    close(); the instruments stay open while any Spectrometer is open, and are closed when
    the last one is closed or dropped.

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
        with lock.exclusive():
            try:
                _session.ensure_open_locked()
                instrument = _bind_locked(index, serial_number)
            except BaseException:
                if state.users == 0:
                    _session.close_locked()
                raise
            _session.add_user(instrument)
        self._instrument = instrument
        self._dark = self._reference = None  # (settings, values)
        self._closed_label = self._closed_index = None  # what it was when closed
        self._closer = weakref.finalize(self, _session.remove_user, instrument)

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
            self._closed_label, self._closed_index = self._instrument.label, self._instrument.index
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
        if not self._closer.alive:
            raise NotConnectedError("%s: the Spectrometer is closed; open a new one to use the instrument"
                                    % (self._closed_label or self._instrument.label), index=self._closed_index)
        return self._instrument

    def _call(self, what, name, *arguments):
        return self._live.call(what, getattr(library(), name), *arguments)

    def _refuse_missing(self, field):
        if _limits.bounds(field, self.family) is None:
            raise NotSupportedError("%s has no %s" % (self._instrument.label, _limits.what(field)))

    # --- identity and connection ---
    @property
    def family(self) -> str:
        """The protocol family: "zelto" or "ocean" (Ocean-compatible)."""
        return self._instrument.family

    @property
    def serial_number(self) -> str:
        """The serial number, as read when the instrument was opened."""
        return self._instrument.serial_number

    @property
    def model(self) -> str:
        """The model name the instrument reports."""
        return self._instrument.identity.model

    @property
    def pixel_count(self) -> int:
        """Pixels of a spectrum (values per spectrum)."""
        return self._instrument.identity.pixel_count

    @property
    def index(self) -> Optional[int]:
        """The instrument's device index now; None while it is not connected."""
        return self._instrument.index

    @property
    def connected(self) -> bool:
        """Whether this Spectrometer is open, its instrument is open and no call found it
        unplugged (no transfer). False after close(), also while other Spectrometers keep
        the instruments open."""
        instrument = self._instrument
        return self._closer.alive and instrument.index is not None and not instrument.lost

    def reconnect(self, force: bool = False) -> bool:
        """Looks for the instrument again after an unplug; answers whether it is connected.

        Re-opens every instrument (as kavri.reopen() does) when the instrument is not
        connected and the USB bus changed since the last open, or when `force` is true;
        otherwise it only looks at the bus, which is cheap enough to call every second.
        Other Spectrometers keep working: their calls wait for the re-open."""
        self._live
        if not force and (self.connected or not _session.bus_changed()):
            return self.connected
        with lock.exclusive():
            if force or not self.connected:
                _session.reopen_locked(force)
        return self.connected

    def firmware_versions(self) -> Dict[str, str]:
        """{"controller": ..., "fpga": ...} as the instrument reports them."""
        versions = {}
        for key, name in (("controller", "libkavri_get_stm32_version"), ("fpga", "libkavri_get_fpga_version")):
            buffer = ctypes.create_string_buffer(17)
            self._call("reading the %s version" % key, name, buffer, 16)
            versions[key] = _session.printable(buffer.raw)
        return versions

    # --- acquisition settings: the value last set, or the default sent at opening ---
    def _setting(self, name):
        self._refuse_missing(name)
        return self._live.settings[name]

    def _set(self, name, value):
        self._refuse_missing(name)
        value = _limits.checked(name, self.family, value)
        instrument = self._live
        with instrument.held() as index:
            instrument.call_held(index, "setting the " + _limits.what(name), getattr(library(), _SETTERS[name]), value)
            instrument.settings[name] = value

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
        """Boxcar smoothing width in pixels."""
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
        return _records.copy(self._instrument.identity.wavelengths)

    def _acquire(self, kind, sequence=0):
        """One spectrum as a record (status 0), complete or not."""
        _check_kind(kind)
        return self._record(self._take(kind, sequence))

    def _take(self, kind, sequence, function=None, status=None, buffers=None):
        """One spectrum read, with what belongs to it, not yet made a record: the least
        work between two reads of a stream (which passes the entry point and the status
        it reuses, and the buffers it recycles). The caller has checked the kind."""
        instrument = self._live
        if function is None:
            function = getattr(library(), _SPECTRUM_FUNCTIONS[kind])
        if status is None:
            status = ctypes.c_int(0)
        index = instrument.acquire()
        try:
            identity, settings = instrument.identity, instrument.settings
            pixels = identity.pixel_count
            buffer = buffers.get(pixels) if buffers is not None else _records.ValueBuffer(pixels)
            status.value = 0
            started = _records.clock()
            received = function(index, ctypes.byref(status), buffer.pointer, pixels)
            ended = _records.clock()
            if status.value != 0:
                error = instrument.failure(KavriError("", status.value), "reading %s spectrum %d" % (kind, sequence))
                error.sequence = sequence
                raise error
            return (index, identity, settings["integration_time_us"], settings["averages"], settings["boxcar"],
                    kind, sequence, started, ended, received, buffer)
        finally:
            instrument.release()

    def _record(self, taken, buffers=None):
        index, identity, integration_time_us, averages, boxcar, kind, sequence, started, ended, received, buffer = taken
        values = buffers.values_of(buffer) if buffers is not None else buffer.take()
        complete = received >= identity.pixel_count and not math.isnan(values[-1])
        instrument = self._instrument
        return _records.SpectrumRecord(
            index=index, family=instrument.family, model=identity.model, serial_number=instrument.serial_number,
            sequence=sequence, started=_records.moment(started), ended=_records.moment(ended),
            integration_time_us=integration_time_us, averages=averages, boxcar=boxcar, kind=kind, status=0,
            complete=complete, values=values, wavelengths=identity.wavelengths)

    def _checked_complete(self, record, policy):
        if record.complete:
            return record
        message = "%s: %s spectrum %d is incomplete: %d of %d values arrived" % (
            self._instrument.label, record.kind, record.sequence, _records.delivered(record.values),
            len(record.values))
        if policy == "warn":
            warnings.warn(message + " (the missing ones are NaN)", IncompleteSpectrumWarning, stacklevel=4)
            return record
        raise IncompleteSpectrumError(message, record)

    def _correction(self, which, record):
        """The dark or reference spectrum for a record's settings and kind."""
        taken = getattr(self, "_" + which)
        if taken is None:
            raise WrongStateError("%s: no %s spectrum: call take_%s() first" % (self._instrument.label, which, which))
        _corrections.check(self._instrument.label, which, taken[0], _correction_key(record))
        return taken[1]

    def _check_corrections(self, kind, correct_dark, output):
        """Refuses, before anything is acquired, a dark or reference that the spectra about
        to be taken (of `kind`, with the settings in force) would be refused for."""
        instrument = self._live
        settings, identity = instrument.settings, instrument.identity
        spectra = _corrections.taken_with(instrument.serial_number, identity.pixel_count,
                                          settings["integration_time_us"], settings["averages"], settings["boxcar"],
                                          kind, identity.wavelengths)
        for which, wanted in (("dark", correct_dark or output != "counts"), ("reference", output != "counts")):
            taken = getattr(self, "_" + which)
            if wanted and taken is not None:
                _corrections.check(instrument.label, which, taken[0], spectra)

    def _measure(self, kind, correct_dark, output):
        self._check_corrections(kind, correct_dark, output)
        return self._finish(self._acquire(kind), correct_dark, output, self.incomplete)

    def _finish(self, record, correct_dark, output, policy):
        """A record as taken, made what was asked for: complete (or warned about) and
        corrected. The caller has checked the output."""
        record = self._checked_complete(record, policy)
        if output == "counts" and not correct_dark:
            return record
        dark = self._correction("dark", record)
        if output == "counts":
            record.values, record.kind = _records.subtract(record.values, dark), "dark-corrected"
            return record
        reference = self._correction("reference", record)
        transmitted = _records.transmittance(record.values, dark, reference)
        record.values = transmitted if output == "transmittance" else _records.absorbance(transmitted)
        record.kind = output
        return record

    def spectrum(self, kind: str = "raw", correct_dark: bool = False) -> Values:
        """One spectrum in counts, one value per pixel. Kinds differ on zelto instruments
        only. correct_dark: minus the spectrum take_dark() took (at the same settings)."""
        return self._measure(kind, correct_dark, "counts").values

    def take_dark(self, kind: str = "raw") -> Values:
        """Takes a spectrum to subtract from later ones (block the light first, or close the
        shutter), and answers it. It holds for spectra of the same kind and settings."""
        return self._keep("dark", kind)

    def take_reference(self, kind: str = "raw") -> Values:
        """Takes the reference spectrum (the light with no sample) for transmittance() and
        absorbance(), and answers it. Take the dark first, at the same settings."""
        return self._keep("reference", kind)

    def _keep(self, which, kind):
        record = self._checked_complete(self._acquire(kind), "error")  # a NaN would spoil every later spectrum
        setattr(self, "_" + which, (_correction_key(record), record.values))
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
        self._check_corrections(kind, correct_dark, output)
        records = self._records(count, interval_s, kind, correct_dark, output, stop)
        if callback is None:
            return records
        taken = 0
        with contextlib.closing(records):
            for record in records:
                taken += 1
                if callback(record) is False:
                    break
        return taken

    def _records(self, count, interval_s, kind, correct_dark, output, stop):
        """The stream's generator. A reader thread takes the spectra, so that the next
        read is asked for as soon as one is in, while the caller handles the one before
        (at most one more is taken ahead); completeness and corrections are seen to here,
        in the caller's thread.

        The hand-over is a SimpleQueue and a lock held while an item waits in it (both
        C-level, a few microseconds): queue.Queue's Python-level conditions cost the
        reader tens of microseconds between two reads, a few percent at the shortest
        integration time. For the same reason the reader takes plain clock readings and
        reads into buffers that go round (BufferPool): the caller's side makes the
        datetimes and copies the values out."""
        handoff, waiting, halt = queue.SimpleQueue(), threading.Lock(), threading.Event()
        buffers = _records.BufferPool()
        reader = threading.Thread(target=self._read_ahead,
                                  args=(handoff, waiting, halt, buffers, count, interval_s, kind, stop),
                                  name="kavri stream %s" % self.serial_number, daemon=True)
        reader.start()
        try:
            while True:
                item = handoff.get()
                waiting.release()  # room for the next one
                if item is _END_OF_STREAM:
                    return
                if isinstance(item, BaseException):
                    raise item
                yield self._finish(self._record(item, buffers), correct_dark, output, self.incomplete)
        finally:
            halt.set()
            while reader.is_alive():  # a reader waiting to hand over is let go
                with contextlib.suppress(queue.Empty, RuntimeError):
                    handoff.get_nowait()
                    waiting.release()
                reader.join(0.01)

    def _read_ahead(self, handoff, waiting, halt, buffers, count, interval_s, kind, stop):
        def ended():
            return halt.is_set() or (stop is not None and stop.is_set())

        def hand_over(item):
            waiting.acquire()  # the one before has been taken
            handoff.put(item)

        function, status = getattr(library(), _SPECTRUM_FUNCTIONS[kind]), ctypes.c_int(0)

        try:
            sequence = 0
            next_start = time.monotonic()
            while (count is None or sequence < count) and not ended():
                if sequence and interval_s:
                    next_start += interval_s
                    if next_start < time.monotonic():
                        next_start = time.monotonic()  # behind: the next one starts now, no burst
                    while not ended() and time.monotonic() < next_start:
                        halt.wait(min(next_start - time.monotonic(), _STOP_POLL_S))
                    if ended():
                        break
                taken = self._take(kind, sequence, function, status, buffers)
                if ended():  # the caller left meanwhile: nobody takes it
                    break
                hand_over(taken)
                sequence += 1
            hand_over(_END_OF_STREAM)
        except BaseException as error:  # handed to the caller's thread, which raises it
            hand_over(error)

    # --- cooler and accessories ---
    def set_cooler_temperature(self, celsius: float) -> None:
        """Sets the cooler's target temperature in degrees Celsius (within the family's limits)."""
        celsius = _limits.checked("cooler_celsius", self.family, celsius)
        if not self._call("setting the cooler temperature", "libkavri_set_tec_temperature", celsius):
            raise OutOfRangeError("%s refused the cooler temperature %r" % (self._instrument.label, celsius))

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
        once flush_eeprom() ran. The identity is read again afterwards; a new zelto
        calibration is used after reconnect(force=True)."""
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
                                  % (self._instrument.label, len(data), slot))
        with lock.exclusive():
            _session.refresh_identity_locked(self._instrument)
            if self._instrument.index is not None:
                self._instrument.identity = _read_identity(self._instrument, self._instrument.index)

    def flush_eeprom(self) -> None:
        """Makes a zelto instrument keep the slots written (over a power cycle)."""
        if not self._call("flushing the EEPROM", "libkavri_flush_all_eeprom"):
            raise NotSupportedError("%s has no EEPROM flush command" % self._instrument.label)


def _correction_key(record):
    """The settings a record was taken with, as the corrections rule compares them."""
    return _corrections.taken_with(record.serial_number, len(record.values), record.integration_time_us,
                                   record.averages, record.boxcar, record.kind, record.wavelengths)
