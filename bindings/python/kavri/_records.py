"""One spectrum with everything that belongs to it, and the value arrays (numpy arrays when
numpy is installed, lists otherwise)."""

from __future__ import annotations

import ctypes
import datetime
import math
from typing import TYPE_CHECKING, Any, Dict, List

try:
    import numpy
except ImportError:  # numpy is optional: plain lists then
    numpy = None  # type: ignore[assignment]

# What a spectrum's values are: numpy arrays (lists when numpy is missing).
if TYPE_CHECKING or numpy is not None:
    import numpy.typing

    Values = numpy.typing.NDArray[numpy.float64]
else:
    Values = List[float]

_UTC = datetime.timezone.utc
_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=_UTC)
_NAN = float("nan")

def moment(ns):
    """The datetime (UTC, to the microsecond below) of a time in ns since 1970."""
    return _EPOCH + datetime.timedelta(microseconds=ns // 1000)


def iso8601(moment):
    """"2026-12-24T11:01:15.123456Z": UTC, always with microseconds."""
    return moment.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def array(values):
    return numpy.array(values, dtype=numpy.float64) if numpy is not None else list(values)


def read_only(values):
    """A shared array nobody can change by mistake (a tuple without numpy)."""
    if numpy is None:
        return tuple(values)
    shared = numpy.array(values, dtype=numpy.float64)
    shared.flags.writeable = False
    return shared


def copy(values):
    return numpy.array(values) if numpy is not None else list(values)


class ValueBuffer:
    """Room for one spectrum, every value NaN until the library writes it: values that
    never arrive stay NaN, so a short spectrum shows. `pointer` is what the library
    writes to; `values` the same memory as a numpy array (a list without numpy, once
    taken)."""

    __slots__ = ("values", "pointer")

    def __init__(self, count, fill=True):
        """fill=False for a caller that writes every value (the session library writes NaN
        where none arrived): the least work between two spectra of a stream."""
        if numpy is not None:
            self.values = numpy.empty(count, dtype=numpy.float64)
            self.pointer = self.values.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
            if fill:
                self.values.fill(_NAN)
        else:
            self.pointer = (ctypes.c_double * count)()
            if fill:
                self.pointer[:] = [_NAN] * count
            self.values = None

    def take(self):
        """The values, now that the library has written them."""
        if self.values is None:
            self.values = list(self.pointer)
        return self.values


def _plain(values):
    """A list of floats, None where a value is not a number (JSON has no NaN)."""
    return [None if math.isnan(v) or math.isinf(v) else float(v) for v in values]


def delivered(values):
    """How many values arrived: the library writes pixel i to element i, so they are the
    ones before the first NaN."""
    if numpy is not None:
        missing = numpy.isnan(values)
        return int(missing.argmax()) if missing.any() else len(values)
    for i, value in enumerate(values):
        if math.isnan(value):
            return i
    return len(values)


class SpectrumRecord:
    """One spectrum: its instrument, when it was taken, the settings in force, what came
    back. `values` holds one value per pixel (counts, or the corrected quantity that
    `kind` names); values that never arrived are NaN and `complete` is then False."""

    __slots__ = ("index", "family", "model", "serial_number", "sequence", "started", "ended",
                 "integration_time_us", "averages", "boxcar", "kind", "status", "complete",
                 "values", "wavelengths")

    index: int
    family: str
    model: str
    serial_number: str
    sequence: int
    started: datetime.datetime
    ended: datetime.datetime
    integration_time_us: int
    averages: int
    boxcar: int
    kind: str
    status: int
    complete: bool
    values: Values
    wavelengths: Values

    def __init__(self, index: int, family: str, model: str, serial_number: str, sequence: int,
                 started: datetime.datetime, ended: datetime.datetime, integration_time_us: int, averages: int,
                 boxcar: int, kind: str, status: int, complete: bool, values: Values, wavelengths: Values) -> None:
        self.index, self.family, self.model, self.serial_number = index, family, model, serial_number
        self.sequence, self.started, self.ended = sequence, started, ended
        self.integration_time_us, self.averages, self.boxcar = integration_time_us, averages, boxcar
        self.kind, self.status, self.complete = kind, status, complete
        self.values, self.wavelengths = values, wavelengths

    @property
    def started_iso(self) -> str:
        """When the read was asked for: UTC, ISO 8601 with microseconds."""
        return iso8601(self.started)

    @property
    def ended_iso(self) -> str:
        """When the last value was in: UTC, ISO 8601 with microseconds."""
        return iso8601(self.ended)

    def to_dict(self) -> Dict[str, Any]:
        """Plain types only (for JSON): timestamps as ISO 8601 texts, values and
        wavelengths as lists (None where a value is not a number), as a line of
        `kavri acquire --jsonl` carries them."""
        fields = {name: getattr(self, name) for name in self.__slots__ if name != "wavelengths"}
        fields["started"], fields["ended"] = self.started_iso, self.ended_iso
        fields["wavelengths_nm"] = _plain(self.wavelengths)
        fields["values"] = _plain(self.values)
        return fields

    def __repr__(self) -> str:
        return "<SpectrumRecord %s %s #%d %s %s %d values%s>" % (
            self.family, self.serial_number, self.sequence, self.kind, self.started_iso,
            len(self.values), "" if self.complete else " (incomplete)")
