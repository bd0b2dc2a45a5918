"""Finding and loading libkavri, and the prototypes of the entry points used here.

The library is looked for in this order:
1. the path in KAVRI_LIBRARY (or given to set_library_path): when set, the only place
   looked at, so that a wrong setting fails loudly instead of finding another copy;
2. the package's own directory: libkavri.so.1, then libkavri.so (libkavri.dll on Windows);
3. the loader's search path: libkavri.so.1 through LD_LIBRARY_PATH, the loader's cache
   (built by ldconfig) and the system's library directories; libkavri.dll on Windows.
"""

import ctypes
import os
import pathlib

ENVIRONMENT_VARIABLE = "KAVRI_LIBRARY"

if os.name == "nt":
    _FILE_NAMES = ("libkavri.dll",)
    _SYSTEM_NAME = "libkavri.dll"
else:
    _FILE_NAMES = ("libkavri.so.1", "libkavri.so")
    _SYSTEM_NAME = "libkavri.so.1"  # the SONAME: what the runtime package installs

_library = None
_library_path = None


def _candidates():
    """Where libkavri is looked for, in order."""
    configured = os.environ.get(ENVIRONMENT_VARIABLE)
    if configured:
        return [configured]
    here = pathlib.Path(__file__).resolve().parent
    return [str(here / name) for name in _FILE_NAMES] + [_SYSTEM_NAME]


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
            _declare(loaded)
        except OSError as error:
            errors.append(str(error))
            continue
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
    "libbrevon_set_shutter_open": (_INT, [_INT, _STATUS, _INT]),
    "libkavri_set_gpiox": (_INT, [_INT, _STATUS, _INT, _INT]),
    "libkavri_read_gpio_input": (_INT, [_INT, _STATUS, _INT]),
    "libkavri_get_stm32_version": (_INT, [_INT, _STATUS, ctypes.c_char_p, _INT]),
    "libkavri_get_fpga_version": (_INT, [_INT, _STATUS, ctypes.c_char_p, _INT]),
    "libkavri_read_eeprom_slot": (_INT, [_INT, _STATUS, _INT, ctypes.c_char_p, _INT]),
    "libkavri_write_eeprom_slot": (_INT, [_INT, _STATUS, _INT, ctypes.c_char_p, _INT]),
    "libkavri_flush_all_eeprom": (_INT, [_INT, _STATUS]),
}


def _declare(loaded):
    """Sets the prototypes; a library without one of the entry points is not libkavri."""
    for name, (result, arguments) in _PROTOTYPES.items():
        try:
            function = getattr(loaded, name)
        except AttributeError:
            raise OSError("%s: not libkavri (it has no %s)" % (loaded._name, name)) from None
        function.restype = result
        function.argtypes = arguments
