"""kavri: USB spectrometers from Python, through libkavri (plain ctypes).

    import kavri
    for info in kavri.list_spectrometers():
        print(info.index, info.model, info.serial_number)
    with kavri.Spectrometer(0) as spectrometer:
        spectrometer.integration_time_us = 100_000
        wavelengths = spectrometer.wavelengths()
        counts = spectrometer.spectrum()
        for record in spectrometer.stream(count=10):
            print(record.sequence, record.started_iso, record.values.max())

libkavri is found through the KAVRI_LIBRARY environment variable (a path), then beside
this package, then on the system's library path; kavri.set_library_path() sets it too.
Arrays are numpy arrays when numpy is installed, lists otherwise. docs/python.md tells
the whole interface.
"""

from __future__ import annotations

import ctypes as _ctypes
import pathlib as _pathlib
from typing import Optional as _Optional, Tuple as _Tuple, Union as _Union

from . import _limits, _session

from ._bus import BusDevice, bus_devices
from .calibrate import CalibrationError, calibrate
from ._errors import (
    BusyError,
    IncompleteSpectrumError,
    IncompleteSpectrumWarning,
    InvalidTypeError,
    InvalidValueError,
    KavriError,
    NoSuchInstrumentError,
    NotConnectedError,
    NotSupportedError,
    OutOfRangeError,
    PermissionDeniedError,
    TransferError,
    UnavailableError,
    WrongStateError,
    SettingsMismatchError,
)
from ._reasons import REASONS, libusb_error_name
from ._facts import FACTS
from ._library import ENVIRONMENT_VARIABLE, set_library_path
from ._records import SpectrumRecord
from ._spectrometer import (
    OUTPUTS,
    SETTING_DEFAULTS,
    SPECTRUM_KINDS,
    FailedSpectrometer,
    Spectrometer,
    SpectrometerInfo,
    SpectrometerList,
    bus_changed,
    list_spectrometers,
    reopen,
)

__all__ = [
    "BusDevice",
    "BusyError",
    "CalibrationError",
    "ENVIRONMENT_VARIABLE",
    "FACTS",
    "FailedSpectrometer",
    "IncompleteSpectrumError",
    "IncompleteSpectrumWarning",
    "InvalidTypeError",
    "InvalidValueError",
    "KavriError",
    "NoSuchInstrumentError",
    "NotConnectedError",
    "NotSupportedError",
    "OutOfRangeError",
    "PermissionDeniedError",
    "REASONS",
    "TransferError",
    "UnavailableError",
    "WrongStateError",
    "SettingsMismatchError",
    "OUTPUTS",
    "SETTING_DEFAULTS",
    "SPECTRUM_KINDS",
    "Spectrometer",
    "SpectrometerInfo",
    "SpectrometerList",
    "SpectrumRecord",
    "bus_changed",
    "bus_devices",
    "calibrate",
    "correction_mismatch",
    "field_limits",
    "libusb_error_name",
    "list_spectrometers",
    "reopen",
    "set_library_path",
]


def field_limits(field: str, family: str) -> _Optional[_Tuple[_Union[int, float], _Union[int, float]]]:
    """(lowest, highest) that setting `field` ("integration_time_us", "boxcar", "laser_power",
    ... as in field_limits.json, the table the kavri tool compiles in) takes on instruments
    of `family` ("zelto" or "ocean"); None when the family has no such setting."""
    found = _limits.bounds(field, family)
    return None if found is None else (found[0], found[1])


def correction_mismatch(what: str, taken: _Tuple[int, int, int], spectra: _Tuple[int, int, int]) -> str:
    """Why a `what` ("dark" or "reference") spectrum taken at settings `taken` (integration
    time in us, averages, boxcar) does not hold for spectra taken at `spectra`, in the words
    of the kavri tool and the live view (the session library's rule); "" when it holds."""
    if what not in ("dark", "reference"):
        raise InvalidValueError("what must be 'dark' or 'reference', not %r" % (what,))
    text = _ctypes.create_string_buffer(1024)
    _session.check(_session.function("kavri_session_correction_mismatch")(
        0 if what == "dark" else 1, *(int(v) for v in taken), *(int(v) for v in spectra), text, len(text)))
    return text.value.decode("ascii", "replace")


# The project's one version (VERSION beside this file: a link to the repository's in the
# source tree, a copy once installed).
__version__: str = (_pathlib.Path(__file__).with_name("VERSION")).read_text(encoding="ascii").strip()
