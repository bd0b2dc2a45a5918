"""Finding and loading libkavri, and the prototypes of the entry points used here.

The library is looked for in this order:
1. the path in KAVRI_LIBRARY (or given to set_library_path): when set, the only place
   looked at, so that a wrong setting fails loudly instead of finding another copy;
2. the package's own directory: libkavri.so.1, then libkavri.so (libkavri.dll on Windows);
3. Linux: the loader's search path: libkavri.so.1 through LD_LIBRARY_PATH, the loader's
   cache (built by ldconfig) and the system's library directories.
   Windows: libkavri.dll in the running program's directory (that of python.exe, or of
   the program Python is embedded in), then in each directory of PATH. Since Python 3.8
   a DLL named without its path is not looked for on PATH, so every one is loaded by its
   full path, with its directory added for the DLLs it needs (libusb-1.0.dll beside it).
A file of another architecture than this Python's (32-bit and 64-bit, x86 and ARM) is
named as such instead of loaded. When nothing loads, the error names every place tried
and why it did not serve.
"""

from __future__ import annotations

import ctypes
import ntpath
import os
import pathlib
import posixpath
import struct
import sys

ENVIRONMENT_VARIABLE = "KAVRI_LIBRARY"

_WINDOWS_NAME = "libkavri.dll"
_LINUX_NAMES = ("libkavri.so.1", "libkavri.so")
_SONAME = "libkavri.so.1"  # what the runtime package installs

_system = os.name  # "nt" on Windows
_library = None
_library_path = None
_dll_directories = []  # os.add_dll_directory handles, kept while the library is loaded


def _places(system=None, environ=None, executable=None, package_dir=None):
    """(place, file) pairs in the order they are tried; `system` is os.name's value."""
    system = _system if system is None else system
    environ = os.environ if environ is None else environ
    executable = sys.executable if executable is None else executable
    if package_dir is None:
        package_dir = str(pathlib.Path(__file__).resolve().parent)
    configured = environ.get(ENVIRONMENT_VARIABLE)
    if configured:
        return [(ENVIRONMENT_VARIABLE, configured)]
    if system != "nt":
        return ([("the package's directory", posixpath.join(package_dir, name)) for name in _LINUX_NAMES]
                + [("the loader's search path", _SONAME)])
    places = [("the package's directory", ntpath.join(package_dir, _WINDOWS_NAME))]
    if executable:
        places.append(("the program's directory", ntpath.join(ntpath.dirname(executable), _WINDOWS_NAME)))
    for directory in environ.get("PATH", "").split(";"):
        directory = directory.strip().strip('"')
        if directory:
            places.append(("PATH", ntpath.join(directory, _WINDOWS_NAME)))
    return places


# Machine numbers of the ELF and PE headers, for the messages.
_ELF_MACHINES = {3: "x86", 62: "x86-64", 40: "ARM", 183: "ARM64"}
_PE_MACHINES = {0x14C: (32, "x86"), 0x8664: (64, "x86-64"), 0x1C4: (32, "ARM"), 0xAA64: (64, "ARM64")}


def _architecture(path):
    """(bits, machine name) a library or program file is built for; None if unknown."""
    try:
        with open(path, "rb") as file:
            head = file.read(64)
            if head[:4] == b"\x7fELF" and len(head) >= 20:
                bits = {1: 32, 2: 64}.get(head[4])
                order = "<" if head[5] == 1 else ">"
                (machine,) = struct.unpack_from(order + "H", head, 18)
                return bits, _ELF_MACHINES.get(machine, "machine %d" % machine)
            if head[:2] == b"MZ" and len(head) >= 64:
                (offset,) = struct.unpack_from("<I", head, 0x3C)
                file.seek(offset)
                signature = file.read(6)
                if signature[:4] == b"PE\0\0" and len(signature) == 6:
                    (machine,) = struct.unpack_from("<H", signature, 4)
                    return _PE_MACHINES.get(machine, (None, "machine 0x%x" % machine))
    except OSError:
        pass
    return None


def _describe(architecture):
    bits, machine = architecture
    return ("%d-bit %s" % (bits, machine)) if bits else machine


def _own_architecture():
    """What this Python is built for: its own program file says."""
    return _architecture(sys.executable)


def _wrong_architecture(path):
    """Why the file at `path` cannot load into this Python, or None."""
    theirs = _architecture(path)
    ours = _own_architecture()
    if theirs is None or ours is None or theirs == ours:
        return None
    return "a %s library, not one for this %s Python (take the libkavri of its architecture)" % (
        _describe(theirs), _describe(ours))


def _is_path(candidate, system):
    return bool((ntpath if system == "nt" else posixpath).dirname(candidate))


def _load(candidate, system):
    """Loads one candidate; raises OSError with the reason it does not serve."""
    if _is_path(candidate, system):
        if not os.path.exists(candidate):
            raise OSError("no such file")
        wrong = _wrong_architecture(candidate)
        if wrong:
            raise OSError(wrong)
    directory = None
    if system == "nt" and hasattr(os, "add_dll_directory"):
        directory = os.add_dll_directory(os.path.dirname(os.path.abspath(candidate)))
    try:
        loaded = ctypes.CDLL(candidate)
        _declare(loaded)
    except OSError:
        if directory is not None:
            directory.close()
        raise
    if directory is not None:
        _dll_directories.append(directory)
    return loaded


def set_library_path(path: str) -> None:
    """Uses the library at `path`; call before the first instrument is opened."""
    global _library, _library_path
    if _library is not None and path != _library_path:
        raise RuntimeError("libkavri is already loaded from " + str(_library_path))
    _library_path = path


def library() -> ctypes.CDLL:
    """The loaded library, loaded on first use."""
    global _library, _library_path
    if _library is not None:
        return _library
    places = [("set_library_path", _library_path)] if _library_path else _places()
    errors = []
    for place, candidate in places:
        try:
            loaded = _load(candidate, _system)
        except OSError as error:
            reason = str(error)
            # ctypes' own message names the file already; the checks above do not.
            if candidate not in reason:
                reason = candidate + ": " + reason
            errors.append(place + ": " + reason)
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


# --- the session library ---------------------------------------------------------------

SESSION_ENVIRONMENT_VARIABLE = "KAVRI_SESSION_LIBRARY"
_SESSION_WINDOWS_NAME = "libkavri_session.dll"
_SESSION_LINUX_NAMES = ("libkavri_session.so.0", "libkavri_session.so")
_SESSION_SONAME = "libkavri_session.so.0"
_session_library = None


def _session_places(system=None, environ=None, package_dir=None):
    """Where the session library is looked for: KAVRI_SESSION_LIBRARY alone when set, else
    the package's directory, then beside libkavri (the kits install them together), then
    the loader's search path (Linux) or PATH (Windows)."""
    system = _system if system is None else system
    environ = os.environ if environ is None else environ
    if package_dir is None:
        package_dir = str(pathlib.Path(__file__).resolve().parent)
    configured = environ.get(SESSION_ENVIRONMENT_VARIABLE)
    if configured:
        return [(SESSION_ENVIRONMENT_VARIABLE, configured)]
    join = ntpath.join if system == "nt" else posixpath.join
    names = (_SESSION_WINDOWS_NAME,) if system == "nt" else _SESSION_LINUX_NAMES
    places = [("the package's directory", join(package_dir, name)) for name in names]
    beside = environ.get(ENVIRONMENT_VARIABLE) or _library_path
    if beside and _is_path(beside, system):
        directory = (ntpath if system == "nt" else posixpath).dirname(beside)
        places += [("beside libkavri", join(directory, name)) for name in names]
    if system == "nt":
        for directory in environ.get("PATH", "").split(";"):
            directory = directory.strip().strip('"')
            if directory:
                places.append(("PATH", ntpath.join(directory, _SESSION_WINDOWS_NAME)))
    else:
        places.append(("the loader's search path", _SESSION_SONAME))
    return places


def session_library() -> ctypes.CDLL:
    """The session library (libkavri_session), loaded on first use; its prototypes are set
    by the modules that call it."""
    global _session_library
    if _session_library is not None:
        return _session_library
    errors = []
    for place, candidate in _session_places():
        if _is_path(candidate, _system) and not os.path.exists(candidate):
            errors.append("%s: %s: no such file" % (place, candidate))
            continue
        wrong = _wrong_architecture(candidate) if _is_path(candidate, _system) else None
        if wrong:
            errors.append("%s: %s: %s" % (place, candidate, wrong))
            continue
        directory = None
        if _system == "nt" and hasattr(os, "add_dll_directory"):
            directory = os.add_dll_directory(os.path.dirname(os.path.abspath(candidate)))
        try:
            loaded = ctypes.CDLL(candidate)
        except OSError as error:
            if directory is not None:
                directory.close()
            reason = str(error)
            errors.append(place + ": " + (reason if candidate in reason else candidate + ": " + reason))
            continue
        if directory is not None:
            _dll_directories.append(directory)
        _session_library = loaded
        return loaded
    raise OSError("libkavri_session not found (set " + SESSION_ENVIRONMENT_VARIABLE + " to its path); tried: "
                  + "; ".join(errors))
