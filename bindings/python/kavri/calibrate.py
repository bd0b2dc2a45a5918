"""The wavelength calibration fitted from a lamp spectrum: kavri.calibrate().

The fit is the session library's (libkavri_session, the one `kavri calibrate` uses),
called through ctypes: every number here comes from it, so both give the same
coefficients to the bit on the same spectrum. In short: peaks refined by a Gaussian fit
(or centroid), reference lines that blend with a neighbour left out, a RANSAC search for
the linear correction of the current calibration under which most peaks fall on a line,
then the polynomial in the pixel index fitted and the peaks matched again until the
matches stay. docs/calibrate.md tells the whole of it. This module keeps the Python side:
the options checked against field_limits.json, the spectra taken and averaged, the
EEPROM written through the Spectrometer.

    import kavri
    with kavri.Spectrometer(0) as spectrometer:
        fit = kavri.calibrate(spectrometer, lamp="hg-ar", order=3)
        print(fit.rms_nm, fit.coefficients)
        for line in fit.lines:
            print(line.reference_nm, line.fate, line.residual_nm)
        kavri.calibrate(spectrometer, lamp="hg-ar", write=True, backup="saved.eeprom")
"""

from __future__ import annotations

import ctypes
import operator
import os
import re
import time
from dataclasses import dataclass, field
from typing import List, Optional, Sequence, Union

from . import _facts, _library, _limits
from ._errors import InvalidValueError, KavriError
from ._records import Values
from ._spectrometer import Spectrometer

try:
    import numpy as np
except ImportError:  # the package works without numpy: plain lists then
    np = None  # type: ignore[assignment]

LAMP_DIRECTORY = os.path.join(os.path.dirname(__file__), "lamps")
SATURATION_COUNTS = _facts.SATURATION_COUNTS
COEFFICIENT_SLOTS = {name: tuple(f["coefficient_slots"]) for name, f in _facts.FACTS["families"].items()}
TEXT_BYTES_READ = {name: f["coefficient_text_bytes"] for name, f in _facts.FACTS["families"].items()}


class CalibrationError(KavriError):
    """No calibration: too few peaks or lines, no consistent match, or a fit that misses
    the thresholds (when writing). `reason` is the word of the reasons table."""

    fit: Optional[Fit]

    def __init__(self, message: str, reason: str = "invalid_value", fit: Optional[Fit] = None) -> None:
        super().__init__(message)
        self.reason = reason
        self.fit = fit


@dataclass
class ReferenceLine:
    nm: float
    intensity: float = 0.0
    label: str = ""


@dataclass
class LineTable:
    name: str
    source: str
    lines: List[ReferenceLine]


@dataclass
class Peak:
    pixel: float
    height: float
    fwhm_pixels: float
    saturated: bool


@dataclass
class LineResult:
    reference_nm: float
    label: str
    fate: str = "not found"  # used, not found, outside the range, blended, saturated
    pixel: Optional[float] = None
    fitted_nm: Optional[float] = None
    residual_nm: Optional[float] = None
    before_nm: Optional[float] = None


@dataclass
class Fit:
    order: int
    fifth_order_form: bool
    coefficients: List[float]  # c0..c5
    lines: List[LineResult]
    peaks: List[Peak]
    unmatched: List[Peak]
    used: int = 0
    rms_nm: float = 0.0
    worst_nm: float = 0.0
    median_fwhm_nm: float = 0.0
    threshold_failures: List[str] = field(default_factory=list)
    written: bool = False
    backup: Optional[str] = None
    range: Optional["RangeJudgement"] = None  # the new table against the old, every pixel

    @property
    def thresholds_met(self) -> bool:
        return not self.threshold_failures

    def wavelengths(self, pixel_count: int) -> Values:
        """The table the library computes from these coefficients, value for value."""
        return library_table(self.coefficients, self.fifth_order_form, pixel_count)


# --- the session library ------------------------------------------------------------------

_double_p = ctypes.POINTER(ctypes.c_double)
_int_p = ctypes.POINTER(ctypes.c_int)
_size_p = ctypes.POINTER(ctypes.c_size_t)
_text_out = [ctypes.c_char_p, ctypes.c_size_t, _size_p]  # buffer, size, length


class _ReferenceLine(ctypes.Structure):
    _fields_ = [("nm", ctypes.c_double), ("intensity", ctypes.c_double), ("label", ctypes.c_char * 128)]


class _Peak(ctypes.Structure):
    _fields_ = [("pixel", ctypes.c_double), ("height", ctypes.c_double), ("fwhm_pixels", ctypes.c_double),
                ("saturated", ctypes.c_int)]


class _FitOptions(ctypes.Structure):
    _fields_ = [("order", ctypes.c_int), ("method", ctypes.c_int), ("saturation_counts", ctypes.c_double),
                ("max_shift_nm", ctypes.c_double), ("max_stretch", ctypes.c_double)]


class _LineResult(ctypes.Structure):
    _fields_ = [("fate", ctypes.c_int), ("pixel", ctypes.c_double), ("fitted_nm", ctypes.c_double),
                ("residual_nm", ctypes.c_double), ("before_nm", ctypes.c_double)]


class _Fit(ctypes.Structure):
    _fields_ = [("order", ctypes.c_int), ("fifth_order_form", ctypes.c_int), ("coefficients", ctypes.c_double * 6),
                ("used", ctypes.c_int), ("rms_nm", ctypes.c_double), ("worst_nm", ctypes.c_double),
                ("worst_line_nm", ctypes.c_double), ("median_fwhm_nm", ctypes.c_double),
                ("peak_count", ctypes.c_int), ("unmatched_count", ctypes.c_int)]


class _FitLines(ctypes.Structure):
    _fields_ = [("order", ctypes.c_int), ("fifth_order_form", ctypes.c_int), ("coefficients", ctypes.c_double * 6),
                ("rms_nm", ctypes.c_double), ("worst_nm", ctypes.c_double), ("used", ctypes.c_int),
                ("used_pixels", _double_p), ("used_reference_nm", _double_p)]


class _Thresholds(ctypes.Structure):
    _fields_ = [("max_rms_nm", ctypes.c_double), ("max_worst_nm", ctypes.c_double), ("min_lines", ctypes.c_int),
                ("min_spread", ctypes.c_double)]


class _RangeJudgement(ctypes.Structure):
    _fields_ = [("span_first", ctypes.c_int), ("span_last", ctypes.c_int), ("largest_shift_nm", ctypes.c_double),
                ("largest_shift_pixel", ctypes.c_int), ("bend_from_old_shape_nm", ctypes.c_double),
                ("bend_from_old_shape_pixel", ctypes.c_int), ("has_lower_order", ctypes.c_int),
                ("bend_from_lower_order_nm", ctypes.c_double), ("bend_from_lower_order_pixel", ctypes.c_int),
                ("unusable", ctypes.c_int), ("unusable_why", ctypes.c_char * 1024)]


_PROTOTYPES = {
    "kavri_session_last_error": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t, _int_p]),
    "kavri_session_reason_word": (ctypes.c_char_p, [ctypes.c_int]),
    "kavri_session_library_wavelength": (ctypes.c_double, [_double_p, ctypes.c_int, ctypes.c_double]),
    "kavri_session_library_table": (ctypes.c_int, [_double_p, ctypes.c_int, ctypes.c_int, _double_p]),
    "kavri_session_coefficient_text": (ctypes.c_int, [ctypes.c_double, *_text_out]),
    "kavri_session_strict_coefficient": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t, _double_p]),
    "kavri_session_table_unusable": (ctypes.c_int, [_double_p, ctypes.c_int, _int_p, *_text_out]),
    "kavri_session_lamp_names": (ctypes.c_int, _text_out),
    "kavri_session_lamp_text": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t, *_text_out]),
    "kavri_session_parse_line_table": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p,
                                                      ctypes.POINTER(_ReferenceLine), ctypes.c_int, _int_p,
                                                      *_text_out]),
    "kavri_session_find_peaks": (ctypes.c_int, [_double_p, ctypes.c_int, ctypes.c_int, ctypes.c_double,
                                                ctypes.POINTER(_Peak), ctypes.c_int, _int_p]),
    "kavri_session_line_fate_name": (ctypes.c_char_p, [ctypes.c_int]),
    "kavri_session_fit_spectrum": (ctypes.c_int, [_double_p, _double_p, ctypes.c_int, _double_p, _double_p,
                                                  ctypes.POINTER(ctypes.c_char_p), ctypes.c_int, ctypes.c_char_p,
                                                  ctypes.POINTER(_FitOptions), ctypes.POINTER(_Fit),
                                                  ctypes.POINTER(_LineResult), ctypes.POINTER(_Peak), _int_p,
                                                  ctypes.c_int]),
    "kavri_session_threshold_failures": (ctypes.c_int, [ctypes.POINTER(_FitLines), ctypes.POINTER(_Thresholds),
                                                        ctypes.c_int, *_text_out]),
    "kavri_session_judge_range": (ctypes.c_int, [ctypes.POINTER(_FitLines), _double_p, ctypes.c_int,
                                                 ctypes.POINTER(_RangeJudgement), _double_p, _double_p]),
    "kavri_session_range_failures": (ctypes.c_int, [ctypes.POINTER(_RangeJudgement), ctypes.c_double,
                                                    ctypes.c_double, *_text_out]),
}
_METHODS = {"gaussian": 0, "centroid": 1}
_declared = None


def _session():
    """The session library with the prototypes of the calibration's entry points."""
    global _declared
    if _declared is None:
        loaded = _library.session_library()
        for name, (result, arguments) in _PROTOTYPES.items():
            function = getattr(loaded, name)
            function.restype, function.argtypes = result, arguments
        _declared = loaded
    return _declared


class _Failed(Exception):
    """A failure answered by the session library: its reason word and sentence."""

    def __init__(self, reason: str, message: str) -> None:
        super().__init__(message)
        self.reason = reason


def _call(name, *arguments):
    lib = _session()
    if getattr(lib, name)(*arguments) != 0:
        message = ctypes.create_string_buffer(2048)
        reason = lib.kavri_session_last_error(message, len(message), None)
        word = lib.kavri_session_reason_word(reason)
        raise _Failed(word.decode() if word else "internal", message.value.decode("utf-8", "replace"))


def _text(name, *arguments, room=4096):
    """An entry point's text answer: asked again with the room it says it needs."""
    length = ctypes.c_size_t(0)
    buffer = ctypes.create_string_buffer(room)
    try:
        _call(name, *arguments, buffer, len(buffer), ctypes.byref(length))
    except _Failed:
        if length.value < room:
            raise
        buffer = ctypes.create_string_buffer(length.value + 1)
        _call(name, *arguments, buffer, len(buffer), ctypes.byref(length))
    return buffer.value.decode("utf-8", "replace")


def _doubles(values):
    values = [float(v) for v in values]
    return (ctypes.c_double * max(1, len(values)))(*values), len(values)


def _values(array, count):
    """The library's doubles as this package hands out values (numpy when installed)."""
    values = [array[i] for i in range(count)]
    return np.array(values, dtype=np.float64) if np is not None else values


def _lines(text: str) -> List[str]:
    return text.split("\n") if text else []


# --- tables -------------------------------------------------------------------------------

def lamp_names() -> List[str]:
    return _lines(_text("kavri_session_lamp_names"))


def parse_line_table(text: str, name: str) -> LineTable:
    """A table in the lines format (docs/calibrate.md): a wavelength in nm per line, then
    optionally a relative intensity and a label; '#' comments. ValueError names the line."""
    encoded = text.encode("utf-8")
    if b"\0" in encoded:
        raise ValueError("the table %s holds a NUL character" % name)
    capacity = encoded.count(b"\n") + 1
    lines = (_ReferenceLine * capacity)()
    count = ctypes.c_int(0)
    source = ctypes.create_string_buffer(len(encoded) + 1)
    try:
        _call("kavri_session_parse_line_table", encoded, name.encode("utf-8"), lines, capacity, ctypes.byref(count),
              source, len(source), None)
    except _Failed as failed:
        raise ValueError(str(failed)) from None
    return LineTable(name=name, source=source.value.decode("utf-8", "replace"),
                     lines=[ReferenceLine(line.nm, line.intensity, line.label.decode("utf-8", "replace"))
                            for line in lines[:count.value]])


def load_lines(lamp: Optional[str] = None, lines: Optional[str] = None) -> LineTable:
    """The built-in lamp `lamp` ("hg-ar", "ne", "xe", "kr") or the table in the file `lines`."""
    if (lamp is None) == (lines is None):
        raise ValueError("name the lamp's lines: lamp=NAME or lines=FILE (one of them)")
    if lamp is not None:
        key = ctypes.create_string_buffer(64)
        try:
            text = _text("kavri_session_lamp_text", lamp.encode("utf-8"), key, len(key), room=1 << 16)
        except _Failed as failed:
            raise ValueError(str(failed)) from None
        return parse_line_table(text, key.value.decode())
    with open(lines) as table:
        return parse_line_table(table.read(), lines)


# --- the library's arithmetic --------------------------------------------------------------

def _coefficients(c: Sequence[float]):
    values = [float(v) for v in c][:6]
    return (ctypes.c_double * 6)(*(values + [0.0] * (6 - len(values))))


def library_wavelength(c: Sequence[float], fifth_order: bool, x: Union[float, Values]) -> Union[float, Values]:
    """As the library evaluates its table (a float, or one for each of an array's pixels)."""
    lib, coefficients = _session(), _coefficients(c)
    if isinstance(x, (int, float)) or (np is not None and np.ndim(x) == 0):
        return lib.kavri_session_library_wavelength(coefficients, int(bool(fifth_order)), float(x))
    nm = [lib.kavri_session_library_wavelength(coefficients, int(bool(fifth_order)), float(v)) for v in x]
    return np.array(nm, dtype=np.float64) if np is not None else nm


def library_table(c: Sequence[float], fifth_order: bool, pixel_count: int) -> Values:
    nm = (ctypes.c_double * max(1, pixel_count))()
    try:
        _call("kavri_session_library_table", _coefficients(c), int(bool(fifth_order)), pixel_count, nm)
    except _Failed as failed:
        raise InvalidValueError(str(failed)) from None
    return _values(nm, pixel_count)


def coefficient_text(value: float) -> str:
    """The shortest text that reads back as exactly this double (what a slot holds)."""
    return _text("kavri_session_coefficient_text", float(value))


# --- the fit --------------------------------------------------------------------------------

def _peak(peak) -> Peak:
    return Peak(peak.pixel, peak.height, peak.fwhm_pixels, bool(peak.saturated))


def find_peaks(counts: Sequence[float], method: str = "gaussian",
               saturation_counts: float = SATURATION_COUNTS) -> List[Peak]:
    """Peaks of a spectrum, by pixel, as `kavri calibrate` finds them."""
    if method not in _METHODS:
        raise InvalidValueError("method must be gaussian or centroid, not %r" % (method,))
    values, n = _doubles(counts)
    peaks = (_Peak * max(1, n))()
    count = ctypes.c_int(0)
    _call("kavri_session_find_peaks", values, n, _METHODS[method], float(saturation_counts), peaks, n,
          ctypes.byref(count))
    return [_peak(peaks[k]) for k in range(count.value)]


def fit_spectrum(counts: Sequence[float], wavelengths: Sequence[float], table: LineTable, order: int = 3,
                 method: str = "gaussian", max_shift_nm: float = 10.0, max_stretch: float = 0.02,
                 saturation_counts: float = SATURATION_COUNTS) -> Fit:
    """The calibration fitted to one spectrum: `wavelengths` is the current calibration
    (one per pixel), `table` a LineTable (load_lines()). Raises CalibrationError when no
    fit of `order` can be made."""
    if method not in _METHODS:
        raise InvalidValueError("method must be gaussian or centroid, not %r" % (method,))
    pixels = min(len(counts), len(wavelengths))
    spectrum, _ = _doubles(list(counts)[:pixels])
    current, _ = _doubles(list(wavelengths)[:pixels])
    references = list(table.lines) if isinstance(table, LineTable) else []
    line_nm, line_count = _doubles([line.nm for line in references])
    intensity, _ = _doubles([line.intensity for line in references])
    labels = (ctypes.c_char_p * max(1, line_count))(*[line.label.encode("utf-8") for line in references])
    try:
        whole_order = operator.index(order)
    except TypeError:
        raise CalibrationError("the order of the polynomial is 1 to 5, not %r" % (order,), "out_of_range") from None
    options = _FitOptions(whole_order, _METHODS[method], float(saturation_counts),
                          float(max_shift_nm), float(max_stretch))
    made = _Fit()
    results = (_LineResult * max(1, line_count))()
    peaks = (_Peak * max(1, pixels))()
    unmatched = (ctypes.c_int * max(1, pixels))()
    name = table.name if isinstance(table, LineTable) else "the table"
    try:
        _call("kavri_session_fit_spectrum", spectrum, current, pixels, line_nm, intensity, labels, line_count,
              name.encode("utf-8"), ctypes.byref(options), ctypes.byref(made), results, peaks, unmatched,
              max(1, pixels))
    except _Failed as failed:
        raise CalibrationError(_python_text(str(failed)), failed.reason) from None
    found = [_peak(peaks[k]) for k in range(made.peak_count)]
    lines = []
    for reference, result in zip(references, results):
        fate = _session().kavri_session_line_fate_name(result.fate).decode()
        line = LineResult(reference.nm, reference.label, fate)
        if fate in ("used", "saturated"):
            line.pixel, line.fitted_nm, line.before_nm = result.pixel, result.fitted_nm, result.before_nm
        if fate == "used":
            line.residual_nm = result.residual_nm
        lines.append(line)
    return Fit(order=made.order, fifth_order_form=bool(made.fifth_order_form), coefficients=list(made.coefficients),
               lines=lines, peaks=found, unmatched=[found[unmatched[k]] for k in range(made.unmatched_count)],
               used=made.used, rms_nm=made.rms_nm, worst_nm=made.worst_nm, median_fwhm_nm=made.median_fwhm_nm)


def _fit_lines(fit: Fit):
    """What the library's judgements look at of a fit: its polynomial and the lines used."""
    used = [line for line in fit.lines if line.fate == "used"]
    pixels, _ = _doubles([line.pixel for line in used])
    nm, _ = _doubles([line.reference_nm for line in used])
    given = _FitLines(fit.order, int(fit.fifth_order_form), _coefficients(fit.coefficients), fit.rms_nm, fit.worst_nm,
                      len(used), pixels, nm)
    given._keep = (pixels, nm)  # the arrays live as long as the struct that points at them
    return given


# The library names the options as kavri calibrate spells them ("--max-rms"); Python's
# texts name the keyword of kavri.calibrate() instead ("max_rms_nm"), both from
# field_limits.json.
_PYTHON_OPTION = {entry["cli"]: entry["python"] for entry in _limits._CALIBRATE.values()}
_CLI_OPTION = re.compile(r"(?<![\w-])--[a-z][a-z-]*(?![\w-])")


def _python_text(text: str) -> str:
    return _CLI_OPTION.sub(lambda option: _PYTHON_OPTION.get(option.group(0), option.group(0)), text)


def _python_words(text: str) -> List[str]:
    return _lines(_python_text(text))


def threshold_failures(fit: Fit, pixel_count: int, max_rms_nm: float = 0.1, max_residual_nm: float = 0.25,
                       min_lines: int = 0, min_spread: float = 0.6) -> List[str]:
    """What the fit misses of the thresholds, one text each (as `kavri calibrate` says it)."""
    thresholds = _Thresholds(float(max_rms_nm), float(max_residual_nm), int(min_lines), float(min_spread))
    try:
        text = _text("kavri_session_threshold_failures", ctypes.byref(_fit_lines(fit)), ctypes.byref(thresholds),
                     int(pixel_count))
    except _Failed as failed:
        raise CalibrationError(str(failed), failed.reason) from None
    return _python_words(text)


# --- the whole range ---------------------------------------------------------------------

PLAUSIBLE_LOW_NM = 100.0
PLAUSIBLE_HIGH_NM = 3000.0


def strict_coefficient(text: str) -> Optional[float]:
    """A coefficient text read strictly: the whole text a finite decimal number (as the
    library's atof reads it), else None ("banana", "", "nan", "1x", " 5")."""
    if not isinstance(text, str) or "\0" in text:
        return None
    encoded = text.encode("utf-8")
    value = ctypes.c_double(0.0)
    if not _session().kavri_session_strict_coefficient(encoded, len(encoded), ctypes.byref(value)):
        return None
    return value.value


def table_unusable(nm: Sequence[float]) -> Optional[str]:
    """Why a table cannot stand for an instrument's pixels (finite, rising, within the
    plausible range), or None when it can: the words of `kavri calibrate`."""
    values, count = _doubles(nm)
    unusable = ctypes.c_int(0)
    why = _text("kavri_session_table_unusable", values, count, ctypes.byref(unusable))
    return why if unusable.value else None


@dataclass
class RangeJudgement:
    """The new table judged on every pixel against the one it replaces (as `kavri
    calibrate` judges it): beyond the lines used it may not bend away from the old table's
    shape (the old table shifted and stretched onto the lines) by more than the residual
    threshold; the next lower order's fit is measured and reported too."""
    span_first: int
    span_last: int
    shift_nm: List[float]
    largest_shift_nm: float
    largest_shift_pixel: int
    old_shape_nm: List[float]
    bend_from_old_shape_nm: float
    bend_from_old_shape_pixel: int
    has_lower_order: bool
    bend_from_lower_order_nm: float
    bend_from_lower_order_pixel: int
    unusable: Optional[str]


def judge_range(fit: "Fit", before_nm: Sequence[float]) -> RangeJudgement:
    """The judgement of `kavri calibrate`, by the session library."""
    before, pixels = _doubles(before_nm)
    judged = _RangeJudgement()
    shift = (ctypes.c_double * max(1, pixels))()
    shape = (ctypes.c_double * max(1, pixels))()
    try:
        _call("kavri_session_judge_range", ctypes.byref(_fit_lines(fit)), before, pixels, ctypes.byref(judged),
              shift, shape)
    except _Failed as failed:
        raise CalibrationError(str(failed), failed.reason) from None
    return RangeJudgement(judged.span_first, judged.span_last, shift[:pixels], judged.largest_shift_nm,
                          judged.largest_shift_pixel, shape[:pixels], judged.bend_from_old_shape_nm,
                          judged.bend_from_old_shape_pixel, bool(judged.has_lower_order),
                          judged.bend_from_lower_order_nm, judged.bend_from_lower_order_pixel,
                          judged.unusable_why.decode("utf-8", "replace") if judged.unusable else None)


def range_failures(judged: RangeJudgement, max_bend_nm: float, max_shift_nm: float) -> List[str]:
    """What the judgement refuses, one text each (as `kavri calibrate` says it)."""
    given = _RangeJudgement(judged.span_first, judged.span_last, judged.largest_shift_nm, judged.largest_shift_pixel,
                            judged.bend_from_old_shape_nm, judged.bend_from_old_shape_pixel,
                            int(judged.has_lower_order), judged.bend_from_lower_order_nm,
                            judged.bend_from_lower_order_pixel, int(judged.unusable is not None),
                            (judged.unusable or "").encode("utf-8")[:1023])
    text = _text("kavri_session_range_failures", ctypes.byref(given), float(max_bend_nm), float(max_shift_nm))
    return _python_words(text)


# --- the instrument -------------------------------------------------------------------------

def _slot_line(slot, data):
    text = data.split(b"\0")[0]
    if data and data == text and all(0x20 <= byte < 0x7F for byte in data) and not data.startswith(b"hex"):
        return "slot %d: %s" % (slot, data.decode("ascii"))
    return "slot %d: hex %s" % (slot, " ".join("%02x" % byte for byte in (data or b"\0")))


def _store(spectrometer, slots):
    for slot, data in slots.items():
        spectrometer.write_eeprom_slot(slot, data)
    if _facts.family(spectrometer.family)["eeprom_flush_after_write"]:
        spectrometer.flush_eeprom()
    for slot, data in slots.items():
        stored = spectrometer.read_eeprom_slot(slot)
        if stored != data.rstrip(b"\0"):
            raise CalibrationError("%s: slot %d does not read back what was written (%r)"
                                   % (spectrometer.serial_number, slot, stored), "transfer_failed")
    spectrometer.reconnect(force=True)


def _checked_options(count, order, kind, method, max_shift_nm, max_stretch, max_rms_nm, max_residual_nm, min_lines,
                     min_spread, backup):
    """Every option read and checked before the lamp is measured (field_limits.json's
    "calibrate" part, as `kavri calibrate` reads it)."""
    checked = {name: _limits.calibrate_option(name, value) for name, value in (
        ("count", count), ("order", order), ("max_shift_nm", max_shift_nm), ("max_stretch", max_stretch),
        ("max_rms_nm", max_rms_nm), ("max_residual_nm", max_residual_nm), ("min_lines", min_lines),
        ("min_spread", min_spread))}
    if kind not in ("raw", "reduced", "processed"):
        raise InvalidValueError("kind must be raw, reduced or processed, not %r" % (kind,))
    if method not in ("gaussian", "centroid"):
        raise InvalidValueError("method must be gaussian or centroid, not %r" % (method,))
    if backup is not None and (not isinstance(backup, (str, os.PathLike)) or not os.fspath(backup)):
        raise InvalidValueError("backup must be a file name, not %r" % (backup,))
    return checked


def calibrate(spectrometer: Spectrometer, lamp: Optional[str] = None, lines: Optional[str] = None, order: int = 3, *,
              count: int = 4, kind: str = "raw", method: str = "gaussian", max_shift_nm: float = 10.0,
              max_stretch: float = 0.02, write: bool = False, backup: Optional[str] = None, force: bool = False,
              max_rms_nm: float = 0.1, max_residual_nm: float = 0.25, min_lines: int = 0,
              min_spread: float = 0.6) -> Fit:
    """Takes `count` spectra of `kind` with the spectrometer's settings, fits the calibration
    to the lamp's lines (lamp=NAME of a built-in table, or lines=FILE) and answers the Fit.

    Every option is checked first (InvalidValueError, InvalidTypeError or OutOfRangeError,
    all KavriError with a reason), before the lamp is measured. The new table is judged on
    every pixel (fit.range): beyond the lines used it may not bend away from the old
    table's shape by more than max_residual_nm, nor anywhere be more than max_shift_nm
    from the old table; what it misses is in fit.threshold_failures.

    With write=True, and only when the fit meets the thresholds (or force=True; a table
    that is not finite and rising, within 100-3000 nm, is never written), the old
    coefficient slots are saved to `backup` (default calibration-SERIAL-TIME.eeprom, the
    format of `kavri eeprom dump`; `kavri calibrate --restore FILE` writes them back), the
    new texts written, read back and the instrument re-opened; when its table then
    differs from the fit by more than 1e-9 nm the saved slots are written back and
    CalibrationError says so. A saturated peak is never used."""
    o = _checked_options(count, order, kind, method, max_shift_nm, max_stretch, max_rms_nm, max_residual_nm,
                         min_lines, min_spread, backup)
    table = load_lines(lamp, lines)
    wavelengths = [float(v) for v in spectrometer.wavelengths()]
    # Averaged as kavri calibrate averages: summed in order, then divided once.
    total: List[float] = []
    for _ in range(o["count"]):
        values = [float(v) for v in spectrometer.spectrum(kind)]
        total = values if not total else [a + b for a, b in zip(total, values)]
    fit = fit_spectrum([v / o["count"] for v in total], wavelengths, table, o["order"], method, o["max_shift_nm"],
                       o["max_stretch"])
    fit.threshold_failures = threshold_failures(fit, len(wavelengths), o["max_rms_nm"], o["max_residual_nm"],
                                                o["min_lines"], o["min_spread"])
    fit.range = judge_range(fit, wavelengths)
    fit.threshold_failures += range_failures(fit.range, o["max_residual_nm"], o["max_shift_nm"])
    if not write:
        return fit
    advice = "; a lower order, or a lamp with lines further out, may give a fit that holds"
    if fit.range.unusable:
        raise CalibrationError("REFUSED, not written: the new table %s%s" % (fit.range.unusable, advice),
                               "out_of_range", fit)
    if fit.threshold_failures and not force:
        raise CalibrationError("REFUSED, not written: the fit misses the thresholds (%s); force=True writes it all "
                               "the same%s" % ("; ".join(fit.threshold_failures), advice), "out_of_range", fit)

    family = spectrometer.family
    slots = COEFFICIENT_SLOTS[family]
    saved = {slot: spectrometer.read_eeprom_slot(slot) for slot in slots}
    texts = {}
    for k, slot in enumerate(slots):
        text = "" if k == 5 and not fit.fifth_order_form else coefficient_text(fit.coefficients[k])
        if text and strict_coefficient(text) != fit.coefficients[k]:
            raise CalibrationError("the text %s does not read back as the coefficient fitted" % text, "internal")
        texts[slot] = text.encode("ascii") + b"\0"
    # The serial number comes from the instrument: only its plain characters go into a file name.
    serial = "".join(ch if ch.isascii() and (ch.isalnum() or ch in "-_") else "_" for ch in spectrometer.serial_number)
    backup = backup or "calibration-%s-%s.eeprom" % (serial, time.strftime("%Y%m%dT%H%M%SZ", time.gmtime()))
    with open(backup, "w") as file:
        file.write("# Wavelength calibration slots of %s, saved by kavri.calibrate() before writing.\n"
                   "# kavri calibrate --restore THIS-FILE writes them back.\n# serial: %s\n"
                   % (spectrometer.serial_number, spectrometer.serial_number))
        for slot, data in saved.items():
            file.write(_slot_line(slot, data) + "\n")
    fit.backup = backup
    try:
        _store(spectrometer, texts)
        now = [float(v) for v in spectrometer.wavelengths()]
        expected = [float(v) for v in fit.wavelengths(len(wavelengths))]
        if len(now) != len(expected) or not all(abs(a - b) <= 1e-9 for a, b in zip(now, expected)):
            raise CalibrationError("the instrument's table differs from the fitted one", "transfer_failed")
    except Exception as error:
        limit = _limits.bounds("eeprom_write_bytes", family)[1]
        old = {slot: (data + b"\0" if data[:1] != b"\xff" else data)[:limit] for slot, data in saved.items()}
        try:
            _store(spectrometer, old)
        except Exception as again:
            raise CalibrationError("writing the calibration failed (%s), and restoring the saved slots failed too "
                                   "(%s): they are in %s" % (error, again, backup), "transfer_failed", fit)
        raise CalibrationError("writing the calibration failed (%s); the saved slots were restored from %s"
                               % (error, backup), "transfer_failed", fit)
    fit.written = True
    return fit
