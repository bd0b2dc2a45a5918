"""kavri: USB spectrometers from Python, through libkavri (plain ctypes).

    import kavri
    for info in kavri.list_spectrometers():
        print(info.index, info.model, info.serial_number)
    with kavri.Spectrometer(0) as spectrometer:
        spectrometer.integration_time_us = 100_000
        wavelengths = spectrometer.wavelengths()
        counts = spectrometer.spectrum()

libkavri is found through the KAVRI_LIBRARY environment variable (a path), then beside
this package, then on the system's library path; kavri.set_library_path() sets it too.
Arrays are numpy arrays when numpy is installed, lists otherwise.
"""

from ._library import ENVIRONMENT_VARIABLE, set_library_path
from ._spectrometer import (
    SPECTRUM_KINDS,
    KavriError,
    Spectrometer,
    SpectrometerInfo,
    libusb_error_name,
    list_spectrometers,
)

__all__ = [
    "ENVIRONMENT_VARIABLE",
    "KavriError",
    "SPECTRUM_KINDS",
    "Spectrometer",
    "SpectrometerInfo",
    "libusb_error_name",
    "list_spectrometers",
    "set_library_path",
]
__version__ = "0.1.0"
