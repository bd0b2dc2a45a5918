"""Finding and loading libkavri, and the prototypes of the entry points used here."""

import ctypes
import ctypes.util
import os
import pathlib

ENVIRONMENT_VARIABLE = "KAVRI_LIBRARY"

_library = None
_library_path = None


def _candidates():
    """Where libkavri is looked for, in order."""
    configured = os.environ.get(ENVIRONMENT_VARIABLE)
    if configured:
        # An explicit setting is the only place looked at: a wrong one must not be
        # papered over by some other copy of the library.
        return [configured]
    here = pathlib.Path(__file__).resolve().parent
    beside = [str(here / name) for name in ("libkavri.so", "libkavri.so.0", "libkavri.dll")]
    found = ctypes.util.find_library("kavri")
    return beside + (["libkavri.so", found] if found else ["libkavri.so"])


def set_library_path(path):
    """Uses the library at `path`; call before the first instrument is opened."""
    global _library, _library_path
    if _library is not None and path != _library_path:
        raise RuntimeError("libkavri is already loaded from " + str(_library_path))
    _library_path = path


def library():
    """The loaded library, loaded on first use."""
    global _library, _library_path
    if _library is not None:
        return _library
    candidates = [_library_path] if _library_path else _candidates()
    errors = []
    for candidate in candidates:
        if os.sep in candidate and not os.path.exists(candidate):
            errors.append(candidate + ": no such file")
            continue
        try:
            loaded = ctypes.CDLL(candidate)
        except OSError as error:
            errors.append(str(error))
            continue
        _declare(loaded)
        _library, _library_path = loaded, candidate
        return loaded
    raise OSError(
        "libkavri not found (set " + ENVIRONMENT_VARIABLE + " to its path); tried: " + "; ".join(errors)
    )


_INT = ctypes.c_int
_STATUS = ctypes.POINTER(ctypes.c_int)
_DOUBLES = ctypes.POINTER(ctypes.c_double)

_PROTOTYPES = {
    "libkavri_open_all_spectrometers": (_INT, [_INT, _INT, _INT]),
    "libzelto_close_all_spectrometers": (_INT, [_INT]),
    "libbrevon_close_all_spectrometers": (_INT, [_INT]),
    "libkavri_get_model": (_INT, [_INT, _STATUS, ctypes.c_char_p, _INT]),
    "libkavri_get_serial_number": (_INT, [_INT, _STATUS, ctypes.c_char_p, _INT]),
    "libkavri_get_raw_spectrum_length": (_INT, [_INT, _STATUS]),
    "libkavri_get_wavelengths": (_INT, [_INT, _STATUS, _DOUBLES, _INT]),
    "libkavri_get_raw_spectrum": (_INT, [_INT, _STATUS, _DOUBLES, _INT]),
    "libkavri_get_reduced_spectrum": (_INT, [_INT, _STATUS, _DOUBLES, _INT]),
    "libkavri_get_processed_spectrum": (_INT, [_INT, _STATUS, _DOUBLES, _INT]),
    "libkavri_set_integration_time_microsec": (_INT, [_INT, _STATUS, _INT]),
    "libkavri_set_average": (_INT, [_INT, _STATUS, _INT]),
    "libkavri_set_boxcar": (_INT, [_INT, _STATUS, _INT]),
    "libkavri_set_trigger_mode": (_INT, [_INT, _STATUS, _INT]),
    "libkavri_set_external_trigger_timeout": (_INT, [_INT, _STATUS, _INT]),
    "libkavri_set_external_trigger_parameter": (_INT, [_INT, _STATUS, _INT, _INT]),
    "libkavri_set_tec_temperature": (_INT, [_INT, _STATUS, ctypes.c_double]),
    "libkavri_read_tec_set_point": (ctypes.c_double, [_INT, _STATUS]),
    "libkavri_read_tec_current_temperature": (ctypes.c_double, [_INT, _STATUS]),
    "libkavri_set_laser_switch": (_INT, [_INT, _STATUS, _INT, _INT]),
    "libkavri_set_laser_power": (_INT, [_INT, _STATUS, _INT, _INT]),
    "libkavri_set_shutter_open": (_INT, [_INT, _STATUS, _INT]),
    "libkavri_set_gpiox": (_INT, [_INT, _STATUS, _INT, _INT]),
    "libkavri_read_gpio_input": (_INT, [_INT, _STATUS, _INT]),
    "libkavri_get_stm32_version": (_INT, [_INT, _STATUS, ctypes.c_char_p, _INT]),
    "libkavri_get_fpga_version": (_INT, [_INT, _STATUS, ctypes.c_char_p, _INT]),
    "libkavri_read_eeprom_slot": (_INT, [_INT, _STATUS, _INT, ctypes.c_char_p, _INT]),
    "libkavri_write_eeprom_slot": (_INT, [_INT, _STATUS, _INT, ctypes.c_char_p, _INT]),
    "libkavri_flush_all_eeprom": (_INT, [_INT, _STATUS]),
}


def _declare(loaded):
    for name, (result, arguments) in _PROTOTYPES.items():
        function = getattr(loaded, name)
        function.restype = result
        function.argtypes = arguments
