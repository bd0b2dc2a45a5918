"""What each setting accepts, from field_limits.json (the table the kavri CLI compiles in),
and the checks every setter makes before anything is sent."""

import json
import math
import numbers
import operator
import pathlib

from ._errors import InvalidTypeError, InvalidValueError, OutOfRangeError

_TABLE = json.loads((pathlib.Path(__file__).resolve().parent / "field_limits.json").read_text())
_FIELDS = _TABLE["fields"]
_CALIBRATE = {name: entry for name, entry in _TABLE["calibrate"].items() if not name.startswith("_")}


def what(field):
    """The field's name for messages, for example "integration time"."""
    return _FIELDS[field]["what"]


def bounds(field, family):
    """[lowest, highest] of a field for a family; None when the family has no such setting."""
    return _FIELDS[field].get(family)


def whole_number(value, name):
    """value as an int. Takes every integral type (int, numpy integers) and floats with a
    whole value (1e6); refuses with InvalidValueError (a ValueError) strings, booleans
    (True is a slip, not a count), non-integral and non-finite floats; with
    InvalidTypeError (a TypeError too) anything else."""
    if isinstance(value, (str, bytes, bytearray)):
        raise InvalidValueError("%s must be a number, not the text %r" % (name, value))
    if isinstance(value, bool) or getattr(getattr(value, "dtype", None), "kind", None) == "b":
        raise InvalidValueError("%s must be a number, not %r" % (name, value))
    try:
        return operator.index(value)
    except TypeError:
        pass
    if not isinstance(value, numbers.Real):
        raise InvalidTypeError("%s must be a whole number, not %s" % (name, type(value).__name__))
    real = float(value)
    if not math.isfinite(real):
        raise InvalidValueError("%s must be a finite number, not %r" % (name, value))
    if not real.is_integer():
        raise InvalidValueError("%s must be a whole number, not %r" % (name, value))
    return int(real)


def finite_number(value, name):
    """value as a float; refuses texts, booleans, NaN and infinities with InvalidValueError."""
    if isinstance(value, (str, bytes, bytearray)) or isinstance(value, bool):
        raise InvalidValueError("%s must be a number, not %r" % (name, value))
    if not isinstance(value, numbers.Real):
        raise InvalidTypeError("%s must be a number, not %s" % (name, type(value).__name__))
    real = float(value)
    if not math.isfinite(real):
        raise InvalidValueError("%s must be a finite number, not %r" % (name, value))
    return real


def _range_text(field, low, high):
    unit = _FIELDS[field]["unit"]
    return "%s to %s%s" % (low, high, " " + unit if unit else "")


def checked(field, family, value):
    """value converted and checked against the field's range for the family
    (OutOfRangeError, a ValueError, outside it). The caller has made sure that the family
    has the field."""
    low, high = _FIELDS[field][family]
    name = what(field)
    number = finite_number(value, name) if isinstance(low, float) else whole_number(value, name)
    if not low <= number <= high:
        raise OutOfRangeError("%s must be %s on %s instruments, not %r"
                         % (name, _range_text(field, low, high), family, value))
    return number


def calibrate_option(name, value):
    """An option of kavri.calibrate() converted and checked against the table's
    "calibrate" limits (the same kavri calibrate uses): InvalidValueError for NaN, texts and
    booleans, InvalidTypeError for other types, OutOfRangeError outside the range."""
    entry = _CALIBRATE[name]
    label = "%s (%s)" % (entry["python"], entry["what"])
    number = whole_number(value, label) if entry["whole"] else finite_number(value, label)
    low, high = entry["range"]
    if not low <= number <= high:
        unit = " " + entry["unit"] if entry["unit"] else ""
        raise OutOfRangeError("%s must be %s to %s%s, not %r" % (label, low, high, unit, value))
    return number
