"""The wavelength calibration fitted from a lamp spectrum: kavri.calibrate().

The same steps as `kavri calibrate` (session/calibration/fit.cpp), one for one, in numpy;
the tests fit one spectrum with both and compare. In short: peaks refined by a Gaussian
fit (or centroid), reference lines that blend with a neighbour left out, a RANSAC search
for the linear correction of the current calibration under which most peaks fall on a
line, then the polynomial in the pixel index fitted and the peaks matched again until the
matches stay. docs/calibrate.md tells the whole of it.

    import kavri
    with kavri.Spectrometer(0) as spectrometer:
        fit = kavri.calibrate(spectrometer, lamp="hg-ar", order=3)
        print(fit.rms_nm, fit.coefficients)
        for line in fit.lines:
            print(line.reference_nm, line.fate, line.residual_nm)
        kavri.calibrate(spectrometer, lamp="hg-ar", write=True, backup="saved.eeprom")
"""

from __future__ import annotations

import bisect
import math
import os
import time
from dataclasses import dataclass, field
from typing import List, Optional, Sequence, Union

from . import _facts, _limits
from ._errors import InvalidValueError, KavriError, NotSupportedError
from ._records import Values
from ._spectrometer import Spectrometer

try:
    import numpy as np
except ImportError:  # the package works without numpy; the fit needs it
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


# --- tables -------------------------------------------------------------------------------

def lamp_names() -> List[str]:
    return sorted(name[:-6] for name in os.listdir(LAMP_DIRECTORY) if name.endswith(".lines"))


def parse_line_table(text: str, name: str) -> LineTable:
    """A table in the lines format (docs/calibrate.md): a wavelength in nm per line, then
    optionally a relative intensity and a label; '#' comments. ValueError names the line."""
    table = LineTable(name=name, source="", lines=[])
    header = True
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.lstrip(" \t")
        if header and stripped.startswith("#"):
            table.source += line[line.index("#") + 2:] + "\n"
            continue
        words = line.split("#")[0].split()
        if not words:
            continue
        header = False
        try:
            nm = float(words[0])
        except ValueError:
            nm = float("nan")
        if not math.isfinite(nm) or nm <= 0 or words[0].lower().lstrip("+-") in ("inf", "infinity", "nan"):
            raise ValueError('line %d: "%s" is not a wavelength in nm' % (number, words[0]))
        intensity, label = 0.0, words[1:]
        if label:
            try:
                intensity = float(label[0])
                label = label[1:]
                if not math.isfinite(intensity) or intensity < 0:
                    raise ValueError("line %d: the intensity %s is not a number of 0 or more" % (number, words[1]))
            except ValueError as error:
                if "intensity" in str(error):
                    raise
                intensity = 0.0
        table.lines.append(ReferenceLine(nm, intensity, " ".join(label)))
    if not table.lines:
        raise ValueError("no reference line in " + name)
    table.lines.sort(key=lambda line: line.nm)
    return table


def load_lines(lamp: Optional[str] = None, lines: Optional[str] = None) -> LineTable:
    """The built-in lamp `lamp` ("hg-ar", "ne", "xe", "kr") or the table in the file `lines`."""
    if (lamp is None) == (lines is None):
        raise ValueError("name the lamp's lines: lamp=NAME or lines=FILE (one of them)")
    if lamp is not None:
        key = lamp.lower()
        key = "hg-ar" if key == "hgar" else key
        if key not in lamp_names():
            raise ValueError("no built-in lamp %s (known: %s)" % (lamp, ", ".join(lamp_names())))
        lines, name = os.path.join(LAMP_DIRECTORY, key + ".lines"), key
    else:
        name = lines
    with open(lines) as table:
        return parse_line_table(table.read(), name)


# --- the library's arithmetic --------------------------------------------------------------

def library_wavelength(c: Sequence[float], fifth_order: bool, x: Union[float, Values]) -> Union[float, Values]:
    """As the library evaluates its table (numpy float64 arrays or floats, same rounding)."""
    s = (x * c[1]) + c[0]
    s = ((x * c[2]) * x) + s
    s = s + (((x * c[3]) * x) * x)
    s = s + ((((x * c[4]) * x) * x) * x)
    if fifth_order:
        s = s + (((((x * c[5]) * x) * x) * x) * x)
    return s


def _need_numpy():
    if np is None:
        raise NotSupportedError("kavri.calibrate needs numpy (Debian: python3-numpy)")


def library_table(c: Sequence[float], fifth_order: bool, pixel_count: int) -> Values:
    _need_numpy()
    return library_wavelength([float(v) for v in c], fifth_order, np.arange(pixel_count, dtype=np.float64))


def coefficient_text(value: float) -> str:
    """The shortest text that reads back as exactly this double (repr is)."""
    text = repr(float(value))
    return text[:-2] if text.endswith(".0") and "e" not in text else text


# --- the fit --------------------------------------------------------------------------------

def _median(values):
    """The element at n/2 of the sorted values (the C++ nth_element median)."""
    values = np.asarray(values, dtype=np.float64)
    if values.size == 0:
        return 0.0
    return float(np.partition(values, values.size // 2)[values.size // 2])


def _wavelength_at(nm, pixel):
    last = float(len(nm) - 1)
    p = min(max(pixel, 0.0), last)
    below = min(int(p), len(nm) - 2)
    fraction = p - below
    step = nm[below + 1] - nm[below]
    return nm[below] + fraction * step + (pixel - p) * step


def _dispersion_at(nm, pixel):
    i = min(int(min(max(pixel, 0.0), float(len(nm) - 2))), len(nm) - 2)
    return abs(nm[i + 1] - nm[i])


def find_peaks(counts: Sequence[float], method: str = "gaussian",
               saturation_counts: float = SATURATION_COUNTS) -> List[Peak]:
    """Peaks of a spectrum, by pixel, as `kavri calibrate` finds them."""
    counts = [float(v) for v in counts]
    n = len(counts)
    finite = [v for v in counts if math.isfinite(v)]
    if n < 5 or len(finite) < 5:
        return []
    baseline = _median(finite)
    noise = max(1.4826 * _median([abs(v - baseline) for v in finite]), 1.0)
    highest = max(finite)
    threshold = baseline + max(8.0 * noise, 0.005 * (highest - baseline))

    def value(i):
        if i < 0 or i >= n or not math.isfinite(counts[i]):
            return baseline
        return counts[i]

    peaks = []
    i = 1
    while i + 1 < n:
        top = value(i)
        if not (top >= threshold and top > value(i - 1) and top >= value(i + 1)) or \
                any(value(j) > top for j in range(i - 2, i + 3) if j != i):
            i += 1
            continue

        def half_width(base, direction):
            half = base + 0.5 * (top - base)
            j = i
            while abs(j - i) < 200 and value(j + direction) > half:
                j += direction
            outer, inner = value(j + direction), value(j)
            fraction = (inner - half) / (inner - outer) if inner > outer else 0.5
            return abs(j - i) + fraction

        width = half_width(baseline, -1) + half_width(baseline, 1)
        reach = int(math.ceil(2.0 * width)) + 3

        def edge(at):
            return _median([value(j) for j in range(at - 2, at + 3)])

        local = min(edge(i - reach), edge(i + reach))
        height = top - local
        if height <= 0.0:
            i += 1
            continue
        width = half_width(local, -1) + half_width(local, 1)
        start, end = i, i
        while i - start < 200 and value(start - 1) - local > 0.25 * height and value(start - 1) <= value(start):
            start -= 1
        while end - i < 200 and value(end + 1) - local > 0.25 * height and value(end + 1) <= value(end):
            end += 1
        if start <= 0 or end >= n - 1:
            i += 1
            continue
        saturated = any(value(j) >= saturation_counts for j in range(start, end + 1))
        sw = sum(value(j) - local for j in range(start, end + 1))
        swt = sum((value(j) - local) * j for j in range(start, end + 1))
        centre = swt / sw
        if method == "gaussian" and end - start >= 2:
            s, r = [0.0] * 5, [0.0] * 3
            for j in range(start, end + 1):
                y = value(j) - local
                t = float(j - i)
                w, ly = y * y, math.log(y)
                tp = 1.0
                for k in range(5):
                    s[k] += w * tp
                    if k < 3:
                        r[k] += w * tp * ly
                    tp *= t
            m = np.array([[s[0], s[1], s[2]], [s[1], s[2], s[3]], [s[2], s[3], s[4]]])
            try:
                _, b, c = np.linalg.solve(m, np.array(r))
                shift = -b / (2.0 * c)
                if c < 0.0 and math.isfinite(shift) and abs(shift) <= max(1.0, width):
                    centre = i + shift
            except np.linalg.LinAlgError:
                pass
        if peaks and abs(peaks[-1].pixel - centre) < 1.0:
            i += 1
            continue
        peaks.append(Peak(float(centre), height, width, saturated))
        i = end + 1
    return peaks


def _least_squares(x, y, degree, scale):
    u = np.asarray(x, dtype=np.float64) / scale
    a = np.vander(u, degree + 1, increasing=True)
    d, *_ = np.linalg.lstsq(a, np.asarray(y, dtype=np.float64), rcond=None)
    c = [0.0] * 6
    for k in range(degree + 1):
        c[k] = float(d[k]) / scale ** k
    return c


def _match(predicted, lines_nm, tolerance):
    candidates = []
    for p, at in enumerate(predicted):
        k = bisect.bisect_left(lines_nm, at - tolerance)
        while k < len(lines_nm) and lines_nm[k] <= at + tolerance:
            candidates.append((abs(lines_nm[k] - at), p, k))
            k += 1
    candidates.sort(key=lambda c: c[0])
    peaks_taken, lines_taken, matches = set(), set(), []
    for _, p, k in candidates:
        if p in peaks_taken or k in lines_taken:
            continue
        peaks_taken.add(p)
        lines_taken.add(k)
        matches.append((p, k))
    return sorted(matches)


def fit_spectrum(counts: Sequence[float], wavelengths: Sequence[float], table: LineTable, order: int = 3,
                 method: str = "gaussian", max_shift_nm: float = 10.0, max_stretch: float = 0.02,
                 saturation_counts: float = SATURATION_COUNTS) -> Fit:
    """The calibration fitted to one spectrum: `wavelengths` is the current calibration
    (one per pixel), `table` a LineTable (load_lines()). Raises CalibrationError when no
    fit of `order` can be made."""
    _need_numpy()
    if not 1 <= order <= 5:
        raise CalibrationError("the order of the polynomial is 1 to 5", "out_of_range")
    pixels = min(len(counts), len(wavelengths))
    if pixels < 16:
        raise CalibrationError("the spectrum has too few pixels")
    current = [float(v) for v in wavelengths[:pixels]]
    if not all(math.isfinite(v) for v in current):
        raise CalibrationError("the current calibration is not a number at every pixel")
    counts = counts[:pixels]
    low_nm, high_nm = min(current[0], current[-1]), max(current[0], current[-1])
    fifth = order == 5
    peaks = find_peaks(counts, method, saturation_counts)
    median_fwhm = _median([p.fwhm_pixels * _dispersion_at(current, p.pixel) for p in peaks if not p.saturated])

    results = []
    for line in table.lines:
        reach = max_shift_nm + max_stretch * line.nm
        outside = line.nm < low_nm - reach or line.nm > high_nm + reach
        results.append(LineResult(line.nm, line.label, "outside the range" if outside else "not found"))
    for result, line in zip(results, table.lines):
        if result.fate != "not found":
            continue
        for other in table.lines:
            if other.nm == line.nm and other.label == line.label:
                continue
            close = abs(other.nm - line.nm) < 1.5 * median_fwhm
            strong = line.intensity <= 0.0 or other.intensity >= 0.1 * line.intensity
            if close and strong:
                result.fate = "blended"
    candidates = [k for k, r in enumerate(results) if r.fate == "not found"]
    lines_nm = [results[k].reference_nm for k in candidates]
    usable = [p for p, peak in enumerate(peaks) if not peak.saturated]
    before = [_wavelength_at(current, peaks[p].pixel) for p in usable]
    needed = order + 2
    if len(usable) < needed or len(lines_nm) < needed:
        raise CalibrationError("%d usable peaks and %d usable %s lines in the range: an order-%d fit needs %d of each"
                               % (len(usable), len(lines_nm), table.name, order, needed))

    dispersion = abs(current[-1] - current[0]) / (pixels - 1)
    tolerance = max(0.3, 1.5 * dispersion)
    pairs = [(u, nm) for u in range(len(usable)) for nm in lines_nm
             if abs(nm - before[u]) <= max_shift_nm + max_stretch * nm]
    hypotheses = [(0.0, 1.0)]
    min_separation = 0.2 * (high_nm - low_nm)
    for i in range(len(pairs)):
        for j in range(i + 1, len(pairs)):
            x1, x2 = before[pairs[i][0]], before[pairs[j][0]]
            if pairs[i][0] == pairs[j][0] or abs(x2 - x1) < min_separation:
                continue
            b = (pairs[j][1] - pairs[i][1]) / (x2 - x1)
            if not abs(b - 1.0) <= max_stretch:
                continue
            hypotheses.append((pairs[i][1] - b * x1, b))
    a = np.array([h[0] for h in hypotheses])
    b = np.array([h[1] for h in hypotheses])
    at = a[:, None] + b[:, None] * np.array(before)[None, :]
    sorted_lines = np.array(lines_nm)
    above = np.searchsorted(sorted_lines, at, side="left")
    upper = np.where(above < len(lines_nm), sorted_lines[np.minimum(above, len(lines_nm) - 1)] - at, np.inf)
    lower = np.where(above > 0, at - sorted_lines[np.maximum(above - 1, 0)], np.inf)
    nearest = np.minimum(upper, lower)
    inside = nearest <= tolerance
    count = inside.sum(axis=1)
    spread = np.where(inside, nearest * nearest, 0.0).sum(axis=1)
    best = int(np.lexsort((np.arange(len(hypotheses)), spread, -count))[0])
    if count[best] < needed:
        raise CalibrationError("only %d of %d peaks fall on %s lines under any shift up to %s nm: is it that lamp? "
                               "(max_shift_nm widens the search)" % (count[best], len(usable), table.name,
                                                                       coefficient_text(max_shift_nm)))

    predicted = [a[best] + b[best] * x for x in before]
    matches = _match(predicted, lines_nm, tolerance)
    scale = float(pixels - 1)
    for _ in range(30):
        x = [peaks[usable[p]].pixel for p, _k in matches]
        y = [lines_nm[k] for _p, k in matches]
        degree = min(order, max(1, len(x) - 2))
        c = _least_squares(x, y, degree, scale)
        residuals = [abs(library_wavelength(c, fifth, xi) - yi) for xi, yi in zip(x, y)]
        within = min(tolerance, max(5.0 * 1.4826 * _median(residuals), 0.1 * dispersion))
        predicted = [library_wavelength(c, fifth, peaks[u].pixel) for u in usable]
        following = _match(predicted, lines_nm, within)
        if len(following) < needed:
            break
        same = following == matches
        matches = following
        if same and degree == order:
            break
    if len(matches) < needed:
        raise CalibrationError("only %d lines matched: an order-%d fit needs %d" % (len(matches), order, needed))
    c = _least_squares([peaks[usable[p]].pixel for p, _k in matches], [lines_nm[k] for _p, k in matches], order, scale)

    fit = Fit(order=order, fifth_order_form=fifth, coefficients=c, lines=results, peaks=peaks, unmatched=[],
              median_fwhm_nm=median_fwhm)
    used_peaks, squares = set(), 0.0
    for p, k in matches:
        result, peak = results[candidates[k]], peaks[usable[p]]
        used_peaks.add(usable[p])
        result.fate, result.pixel = "used", peak.pixel
        result.fitted_nm = float(library_wavelength(c, fifth, peak.pixel))
        result.residual_nm = result.fitted_nm - result.reference_nm
        result.before_nm = before[p]
        squares += result.residual_nm ** 2
        fit.worst_nm = max(fit.worst_nm, abs(result.residual_nm))
        fit.used += 1
    fit.rms_nm = math.sqrt(squares / fit.used)
    ends = (library_wavelength(c, fifth, 0.0), library_wavelength(c, fifth, scale))
    for result in results:
        if result.fate != "used" and not min(ends) <= result.reference_nm <= max(ends):
            result.fate = "outside the range"
    for p, peak in enumerate(peaks):
        if p in used_peaks:
            continue
        at_nm = library_wavelength(c, fifth, peak.pixel)
        nearest = None
        for result in results:
            if result.fate in ("used", "outside the range") or abs(result.reference_nm - at_nm) > tolerance:
                continue
            if nearest is None or abs(result.reference_nm - at_nm) < abs(nearest.reference_nm - at_nm):
                nearest = result
        if peak.saturated and nearest is not None and nearest.fate == "not found":
            nearest.fate, nearest.pixel = "saturated", peak.pixel
            nearest.before_nm, nearest.fitted_nm = _wavelength_at(current, peak.pixel), float(at_nm)
        elif nearest is None:
            fit.unmatched.append(peak)
    return fit


def threshold_failures(fit: Fit, pixel_count: int, max_rms_nm: float = 0.1, max_residual_nm: float = 0.25,
                       min_lines: int = 0, min_spread: float = 0.6) -> List[str]:
    """What the fit misses of the thresholds, one text each (as `kavri calibrate` says it)."""
    failures = []
    min_lines = min_lines if min_lines > 0 else fit.order + 3
    if fit.used < min_lines:
        failures.append("%d lines used, fewer than %d (min_lines)" % (fit.used, min_lines))
    if not fit.rms_nm <= max_rms_nm:
        failures.append("RMS %.4f nm above %g nm (max_rms_nm)" % (fit.rms_nm, max_rms_nm))
    if not fit.worst_nm <= max_residual_nm:
        failures.append("worst residual %.4f nm above %g nm (max_residual_nm)" % (fit.worst_nm, max_residual_nm))
    used = [r.pixel for r in fit.lines if r.fate == "used"]
    spread = (max(used) - min(used)) / (pixel_count - 1) if len(used) > 1 and pixel_count > 1 else 0.0
    if spread < min_spread:
        failures.append("the lines used span %d%% of the pixels, less than %d%% (min_spread)"
                        % (round(spread * 100), round(min_spread * 100)))
    return failures


# --- the whole range ---------------------------------------------------------------------

PLAUSIBLE_LOW_NM = 100.0
PLAUSIBLE_HIGH_NM = 3000.0


def strict_coefficient(text: str) -> Optional[float]:
    """A coefficient text read strictly: the whole text a finite decimal number (as the
    library's atof reads it), else None ("banana", "", "nan", "1x", " 5")."""
    if not text or text != text.strip() or text.strip().lower().lstrip("+-") in ("inf", "infinity", "nan"):
        return None
    try:
        value = float(text)
    except ValueError:
        return None
    if "_" in text or "x" in text.lower() or not math.isfinite(value):
        return None
    return value


def table_unusable(nm: Sequence[float]) -> Optional[str]:
    """Why a table cannot stand for an instrument's pixels (finite, rising, within the
    plausible range), or None when it can: the words of `kavri calibrate`."""
    nm = [float(v) for v in nm]
    if not nm:
        return "has no pixels"
    for i, v in enumerate(nm):
        if not math.isfinite(v):
            return "is no number at pixel %d" % i
    for i in range(1, len(nm)):
        if not nm[i] > nm[i - 1]:
            return "does not rise at pixel %d (%.3f nm, then %.3f nm)" % (i, nm[i - 1], nm[i])
    if nm[0] < PLAUSIBLE_LOW_NM or nm[-1] > PLAUSIBLE_HIGH_NM:
        return "spans %.1f-%.1f nm, beyond the plausible %.0f-%.0f nm" % (nm[0], nm[-1], PLAUSIBLE_LOW_NM,
                                                                           PLAUSIBLE_HIGH_NM)
    return None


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
    """The judgement of `kavri calibrate` (session/calibration/fit.cpp judge_range)."""
    _need_numpy()
    before = [float(v) for v in before_nm]
    pixels = len(before)
    after = [float(v) for v in fit.wavelengths(pixels)]
    judged = RangeJudgement(0, 0, [], 0.0, 0, [], 0.0, 0, fit.order >= 2, 0.0, 0, table_unusable(after))
    for i in range(pixels):
        shift = after[i] - before[i]
        judged.shift_nm.append(shift)
        if not abs(shift) <= abs(judged.largest_shift_nm):
            judged.largest_shift_nm, judged.largest_shift_pixel = shift, i
    used = [r for r in fit.lines if r.fate == "used"]
    if len(used) < 2 or pixels < 2:
        judged.has_lower_order = False
        return judged
    x = [r.pixel for r in used]
    y = [r.reference_nm for r in used]
    first, last = min(x), max(x)
    judged.span_first, judged.span_last = int(math.floor(first)), int(math.ceil(last))
    linear = _least_squares([_wavelength_at(before, p) for p in x], y, 1, 1000.0)
    lower = _least_squares(x, y, fit.order - 1, float(pixels - 1)) if judged.has_lower_order else None
    for i in range(pixels):
        shape = linear[0] + linear[1] * before[i]
        judged.old_shape_nm.append(shape)
        if first <= i <= last:
            continue
        d = abs(after[i] - shape)
        if not d <= judged.bend_from_old_shape_nm:
            judged.bend_from_old_shape_nm, judged.bend_from_old_shape_pixel = d, i
        if lower is not None:
            d = abs(after[i] - library_wavelength(lower, False, float(i)))
            if not d <= judged.bend_from_lower_order_nm:
                judged.bend_from_lower_order_nm, judged.bend_from_lower_order_pixel = d, i
    return judged


def range_failures(judged: RangeJudgement, max_bend_nm: float, max_shift_nm: float) -> List[str]:
    """What the judgement refuses, one text each (as `kavri calibrate` says it)."""
    failures = []
    if judged.unusable:
        failures.append("the new table " + judged.unusable)
    if not abs(judged.largest_shift_nm) <= max_shift_nm:
        failures.append("the new table is %+.3f nm from the old at pixel %d, beyond %.3f nm (max_shift_nm)"
                        % (judged.largest_shift_nm, judged.largest_shift_pixel, max_shift_nm))
    if not judged.bend_from_old_shape_nm <= max_bend_nm:
        text = ("beyond the lines used (pixels %d-%d) the new table bends %.3f nm away from the old table's shape "
                "(at pixel %d)" % (judged.span_first, judged.span_last, judged.bend_from_old_shape_nm,
                                   judged.bend_from_old_shape_pixel))
        if judged.has_lower_order:
            text += " and %.3f nm from the lower order's fit (at pixel %d)" % (judged.bend_from_lower_order_nm,
                                                                             judged.bend_from_lower_order_pixel)
        failures.append(text + ", more than %.3f nm (max_residual_nm)" % max_bend_nm)
    return failures


# --- the instrument -------------------------------------------------------------------------

def _slot_line(slot, data):
    text = data.split(b"\0")[0]
    if data and data == text and all(0x20 <= byte < 0x7F for byte in data) and not data.startswith(b"hex"):
        return "slot %d: %s" % (slot, data.decode("ascii"))
    return "slot %d: hex %s" % (slot, " ".join("%02x" % byte for byte in (data or b"\0")))


def _store(spectrometer, slots):
    for slot, data in slots.items():
        spectrometer.write_eeprom_slot(slot, data)
    if spectrometer.family == "zelto":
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
    _need_numpy()
    o = _checked_options(count, order, kind, method, max_shift_nm, max_stretch, max_rms_nm, max_residual_nm,
                         min_lines, min_spread, backup)
    table = load_lines(lamp, lines)
    wavelengths = [float(v) for v in spectrometer.wavelengths()]
    total = None
    for _ in range(o["count"]):
        values = np.asarray(spectrometer.spectrum(kind), dtype=np.float64)
        total = values if total is None else total + values
    fit = fit_spectrum(total / o["count"], wavelengths, table, o["order"], method, o["max_shift_nm"],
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
        now = np.asarray(spectrometer.wavelengths(), dtype=np.float64)
        expected = fit.wavelengths(len(wavelengths))
        if now.shape != expected.shape or not np.all(np.abs(now - expected) <= 1e-9):
            raise CalibrationError("the instrument's table differs from the fitted one", "transfer_failed")
    except Exception as error:
        limit = 61 if family == "zelto" else 62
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
