"""The rule every front end applies to a dark or reference spectrum: it holds for spectra
taken with the settings it was taken with, and a refusal names each setting that
differs, in the words of the kavri tool and the live view (session/acquisition/corrections.cpp).

The package's own darks and references are the session library's, which applies the rule
itself; this copy is left only for kavri-tango's own dark check, and goes with it."""

import math

from ._errors import SettingsMismatchError

# The settings compared, in the order the refusal names them, with how each is written.
_SETTINGS = (("integration time", "integration_time_us", "%d us"), ("averages", "averages", "%d"),
             ("boxcar", "boxcar", "%d"), ("kind", "kind", "%s"))


def taken_with(serial_number, pixel_count, integration_time_us, averages, boxcar, kind, wavelengths=None):
    """The settings of a spectrum (or of the spectra to come) as the rule compares them."""
    return {"serial_number": serial_number, "pixel_count": pixel_count, "integration_time_us": integration_time_us,
            "averages": averages, "boxcar": boxcar, "kind": kind,
            "wavelengths_nm": list(wavelengths) if wavelengths is not None else []}


def _nm(value):
    return repr(float(value)).removesuffix(".0")


def mismatch(what, taken, spectra, file=None):
    """Why the dark or reference (`what`) taken with `taken` does not hold for spectra taken
    with `spectra`; "" when it holds. A setting None in `taken` is not known (and refused),
    one None in `spectra` is not compared."""
    name = "the %s spectrum%s" % (what, " (%s)" % file if file else "")
    advice = "; take it again with the spectra's settings"
    differences, unknown = [], []

    def differ(label, theirs, ours):
        if theirs != ours:
            differences.append("%s %s, here %s" % (label, theirs, ours))

    differ("serial number", taken["serial_number"], spectra["serial_number"])
    differ("pixel count", taken["pixel_count"], spectra["pixel_count"])
    for label, key, form in _SETTINGS:
        if taken.get(key) is None:
            unknown.append(label)
        elif spectra.get(key) is not None:
            differ(label, form % taken[key], form % spectra[key])
    ours, theirs = spectra.get("wavelengths_nm") or [], taken.get("wavelengths_nm") or []
    if what == "reference" and ours and len(ours) == len(theirs):
        for pixel, (a, b) in enumerate(zip(theirs, ours)):
            if not math.isclose(a, b, rel_tol=1e-9, abs_tol=0.0):
                differences.append("wavelength at pixel %d %s nm, here %s nm" % (pixel, _nm(a), _nm(b)))
                break
    if differences:
        return name + " was taken with other settings: " + "; ".join(differences) + advice
    if unknown:
        return name + " does not say its " + ", ".join(unknown) + " (a file written by an older kavri)" + advice
    return ""


def check(label, what, taken, spectra):
    """Raises SettingsMismatchError, "LABEL: " before the rule's words, when it does not hold."""
    refusal = mismatch(what, taken, spectra)
    if refusal:
        raise SettingsMismatchError("%s: %s" % (label, refusal))
