"""Finding and loading libkavri and the session library (libkavri_session), and the
prototypes of the entry points used here.

libkavri is looked for in this order:
1. the path in KAVRI_LIBRARY (or given to set_library_path): when set, the only place
   looked at, so that a wrong setting fails loudly instead of finding another copy;
2. the package's own directory: libkavri.so.1, then libkavri.so (libkavri.dll on Windows);
3. Linux: the loader's search path: libkavri.so.1 through LD_LIBRARY_PATH, the loader's
   cache (built by ldconfig) and the system's library directories.
   Windows: libkavri.dll in the running program's directory (that of python.exe, or of
   the program Python is embedded in), then in each directory of PATH. Since Python 3.8
   a DLL named without its path is not looked for on PATH, so every one is loaded by its
   full path, with its directory added for the DLLs it needs (libusb-1.0.dll beside it).
The session library is looked for in the same places, with KAVRI_SESSION_LIBRARY for
KAVRI_LIBRARY and libkavri_session.so.0, libkavri_session.so (libkavri_session.dll) for
the names, and first beside the libkavri loaded (installed and in the kits the two lie
side by side), then in session/ below it (where a build tree makes it).
libkavri is always loaded first, so that the session library's own need of libkavri is
met by that very copy (the loader matches it by its SONAME, Windows by its name): the
device indices the session hands out are those of the libkavri this package calls.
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
SESSION_ENVIRONMENT_VARIABLE = "KAVRI_SESSION_LIBRARY"


class _Names:
    """How one of the two libraries is named and configured."""

    def __init__(self, title, variable, windows, linux):
        self.title, self.variable, self.windows, self.linux = title, variable, windows, linux
        self.soname = linux[0]  # what the runtime package installs


_KAVRI = _Names("libkavri", ENVIRONMENT_VARIABLE, "libkavri.dll", ("libkavri.so.1", "libkavri.so"))
_SESSION = _Names("libkavri_session", SESSION_ENVIRONMENT_VARIABLE, "libkavri_session.dll",
                  ("libkavri_session.so.0", "libkavri_session.so"))

_system = os.name  # "nt" on Windows
_library = None
_library_path = None
_session = None
_session_path = None
_dll_directories = []  # os.add_dll_directory handles, kept while the library is loaded


def _places(system=None, environ=None, executable=None, package_dir=None, names=_KAVRI, beside=None):
    """(place, file) pairs in the order they are tried; `system` is os.name's value;
    `beside`: the file of the libkavri loaded, whose directory is looked at first."""
    system = _system if system is None else system
    environ = os.environ if environ is None else environ
    executable = sys.executable if executable is None else executable
    if package_dir is None:
        package_dir = str(pathlib.Path(__file__).resolve().parent)
    configured = environ.get(names.variable)
    if configured:
        return [(names.variable, configured)]
    path = ntpath if system == "nt" else posixpath
    files = (names.windows,) if system == "nt" else names.linux
    places = []
    if beside and path.dirname(beside):
        # Installed and in the kits, the two lie side by side; a build tree makes the
        # session library in session/ below libkavri's directory.
        directory = path.dirname(beside)
        places += [("beside libkavri", path.join(directory, name)) for name in files]
        places += [("the build tree", path.join(directory, "session", name)) for name in files]
    places += [("the package's directory", path.join(package_dir, name)) for name in files]
    if system != "nt":
        return places + [("the loader's search path", names.soname)]
    if executable:
        places.append(("the program's directory", ntpath.join(ntpath.dirname(executable), names.windows)))
    for directory in environ.get("PATH", "").split(";"):
        directory = directory.strip().strip('"')
        if directory:
            places.append(("PATH", ntpath.join(directory, names.windows)))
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


def _wrong_architecture(path, title="libkavri"):
    """Why the file at `path` cannot load into this Python, or None."""
    theirs = _architecture(path)
    ours = _own_architecture()
    if theirs is None or ours is None or theirs == ours:
        return None
    return "a %s library, not one for this %s Python (take the %s of its architecture)" % (
        _describe(theirs), _describe(ours), title)


def _is_path(candidate, system):
    return bool((ntpath if system == "nt" else posixpath).dirname(candidate))


def _load(candidate, system, declare=None, title="libkavri"):
    """Loads one candidate; raises OSError with the reason it does not serve."""
    if _is_path(candidate, system):
        if not os.path.exists(candidate):
            raise OSError("no such file")
        wrong = _wrong_architecture(candidate, title)
        if wrong:
            raise OSError(wrong)
    directory = None
    if system == "nt" and hasattr(os, "add_dll_directory"):
        directory = os.add_dll_directory(os.path.dirname(os.path.abspath(candidate)))
    try:
        loaded = ctypes.CDLL(candidate)
        (declare or _declare)(loaded)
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


def _first_that_loads(places, names, declare):
    """(library, file) of the first place that serves; OSError naming every place tried."""
    errors = []
    for place, candidate in places:
        try:
            return _load(candidate, _system, declare, names.title), candidate
        except OSError as error:
            reason = str(error)
            # ctypes' own message names the file already; the checks above do not.
            if candidate not in reason:
                reason = candidate + ": " + reason
            errors.append(place + ": " + reason)
    raise OSError("%s not found (set %s to its path); tried: %s" % (names.title, names.variable, "; ".join(errors)))


def library() -> ctypes.CDLL:
    """The loaded library, loaded on first use."""
    global _library, _library_path
    if _library is not None:
        return _library
    places = [("set_library_path", _library_path)] if _library_path else _places()
    _library, _library_path = _first_that_loads(places, _KAVRI, _declare)
    return _library


def session_library() -> ctypes.CDLL:
    """The session library, loaded on first use, after libkavri (see above)."""
    global _session, _session_path
    if _session is not None:
        return _session
    library()
    places = _places(names=_SESSION, beside=_library_path)
    _session, _session_path = _first_that_loads(places, _SESSION, _declare_session)
    return _session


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


# ---- The session library (include/kavri_session.h) ----------------------------------

_CHARS = ctypes.c_char_p
_SIZE = ctypes.c_size_t
_VOID = ctypes.c_void_p  # kavri_session*, kavri_session_stream*


class SessionInstrument(ctypes.Structure):
    """kavri_session_instrument."""
    _fields_ = [("family", _INT), ("connected", _INT), ("pixel_count", _INT), ("ordinal", _INT),
                ("identity_reason", _INT), ("identity_status", _INT), ("family_name", ctypes.c_char * 16),
                ("model", ctypes.c_char * 64), ("serial_number", ctypes.c_char * 64), ("label", ctypes.c_char * 160),
                ("identity_error", ctypes.c_char * 256), ("calibration_problem", ctypes.c_char * 256)]


class SessionRecord(ctypes.Structure):
    """kavri_session_record."""
    _fields_ = [("sequence", ctypes.c_uint64), ("started_ns", ctypes.c_int64), ("ended_ns", ctypes.c_int64),
                ("integration_time_us", _INT), ("averages", _INT), ("boxcar", _INT), ("status", _INT),
                ("complete", _INT), ("value_count", _INT), ("kind", ctypes.c_char * 32),
                ("dark_left_out", ctypes.c_char * 256), ("reference_left_out", ctypes.c_char * 256)]


class StreamPlan(ctypes.Structure):
    """kavri_session_stream_plan."""
    _fields_ = [("count", ctypes.c_uint64), ("interval_s", ctypes.c_double), ("kind", _INT),
                ("subtract_dark", _INT), ("output", _INT), ("keep_incomplete", _INT), ("recover", _INT)]


class StreamItem(ctypes.Structure):
    """kavri_session_stream_item."""
    _fields_ = [("type", _INT), ("event", _INT), ("reason", _INT), ("status", _INT), ("sequence", ctypes.c_uint64),
                ("event_name", ctypes.c_char * 32), ("message", ctypes.c_char * 512)]


class BusDevice(ctypes.Structure):
    """kavri_session_bus_device."""
    _fields_ = [("family", _INT), ("vendor_id", _INT), ("product_id", _INT), ("bus_number", _INT),
                ("address", _INT), ("port_count", _INT), ("port_numbers", ctypes.c_uint8 * 8)]


class Refusal(ctypes.Structure):
    """kavri_session_refusal."""
    _fields_ = [("family", _INT), ("vendor_id", _INT), ("product_id", _INT), ("status", _INT), ("reason", _INT)]


# The header's numbers.
ZELTO, OCEAN = 0, 1
INTEGRATION_TIME_US, AVERAGES, BOXCAR, TRIGGER_MODE = 0, 1, 2, 3
KINDS = {"raw": 0, "reduced": 1, "processed": 2}
OUTPUT_CODES = {"counts": 0, "transmittance": 1, "absorbance": 2}
DARK, REFERENCE = 0, 1
NOTHING, SPECTRUM, EVENT, END = 0, 1, 2, 3

_P = ctypes.POINTER
_INSTRUMENT = (_VOID, _INT)  # every instrument call starts (session, instrument)

_SESSION_PROTOTYPES = {
    "kavri_session_version": (_CHARS, []),
    "kavri_session_reason_count": (_INT, []),
    "kavri_session_reason_word": (_CHARS, [_INT]),
    "kavri_session_reason_exit_code": (_INT, [_INT]),
    "kavri_session_reason_http_status": (_INT, [_INT]),
    "kavri_session_reason_means": (_CHARS, [_INT]),
    "kavri_session_reason_for_libusb_status": (_INT, [_INT]),
    "kavri_session_last_error": (_INT, [ctypes.c_char_p, _SIZE, _STATUS]),
    "kavri_session_open": (_INT, [_P(_VOID)]),
    "kavri_session_close": (None, [_VOID]),
    "kavri_session_instrument_count": (_INT, [_VOID, _STATUS]),
    "kavri_session_opening_problems": (_INT, [_VOID, ctypes.c_char_p, _SIZE]),
    "kavri_session_instrument_info": (_INT, [*_INSTRUMENT, _P(SessionInstrument)]),
    "kavri_session_wavelengths": (_INT, [*_INSTRUMENT, _DOUBLES, _INT]),
    "kavri_session_find_serial": (_INT, [_VOID, _CHARS, _INT, _STATUS]),
    "kavri_session_bus_devices": (_INT, [_P(BusDevice), _INT, _STATUS]),
    "kavri_session_refused_opens": (_INT, [_P(Refusal), _INT, _STATUS]),
    "kavri_session_came_back": (_INT, [*_INSTRUMENT, _STATUS]),
    "kavri_session_reopen": (_INT, [_VOID, _STATUS]),
    "kavri_session_reopen_for": (_INT, [*_INSTRUMENT, _STATUS]),
    "kavri_session_bus_gained": (_INT, [_VOID, _STATUS]),
    "kavri_session_refresh_identity": (_INT, [*_INSTRUMENT]),
    "kavri_session_enter": (_INT, [*_INSTRUMENT, _STATUS]),
    "kavri_session_leave": (_INT, [*_INSTRUMENT, _CHARS, _INT]),
    "kavri_session_set": (_INT, [*_INSTRUMENT, _INT, _INT]),
    "kavri_session_get": (_INT, [*_INSTRUMENT, _INT, _STATUS, _STATUS]),
    "kavri_session_set_shutter": (_INT, [*_INSTRUMENT, _INT, _STATUS]),
    "kavri_session_read_spectrum": (_INT, [*_INSTRUMENT, _INT, _INT, _DOUBLES, _INT, _P(SessionRecord)]),
    "kavri_session_take_correction": (_INT, [*_INSTRUMENT, _INT, _INT, _DOUBLES, _INT, _P(SessionRecord)]),
    "kavri_session_clear_correction": (_INT, [*_INSTRUMENT, _INT]),
    "kavri_session_check_corrections": (_INT, [*_INSTRUMENT, _INT, _INT, _INT]),
    "kavri_session_correction_mismatch": (_INT, [_INT, _INT, _INT, _INT, _INT, _INT, _INT, ctypes.c_char_p, _SIZE]),
    "kavri_session_measure": (_INT, [*_INSTRUMENT, _INT, _INT, _INT, _INT, _DOUBLES, _INT, _P(SessionRecord)]),
    "kavri_session_stream_start": (_INT, [*_INSTRUMENT, _P(StreamPlan), _P(_VOID)]),
    "kavri_session_stream_next": (_INT, [_VOID, _INT, _P(StreamItem), _DOUBLES, _INT, _P(SessionRecord)]),
    "kavri_session_stream_stop": (_INT, [_VOID]),
    "kavri_session_stream_free": (None, [_VOID]),
}


def _declare_session(loaded):
    """The session library's prototypes. A library without kavri_session_version is not
    the session library; one without another entry point is an older one: it loads, and
    the call that needs the missing entry point says so (session_function())."""
    if not _has(loaded, "kavri_session_version"):
        raise OSError("%s: not libkavri_session (it has no kavri_session_version)" % loaded._name)
    for name, (result, arguments) in _SESSION_PROTOTYPES.items():
        if _has(loaded, name):
            function = getattr(loaded, name)
            function.restype = result
            function.argtypes = arguments


def _has(loaded, name):
    try:
        getattr(loaded, name)
    except AttributeError:
        return False
    return True


def session_function(name):
    """The session library's entry point `name`; OSError naming the file when it lacks it."""
    loaded = session_library()
    if name not in _SESSION_PROTOTYPES or not _has(loaded, name):
        raise OSError("%s: this libkavri_session has no %s (an older one than the package)" % (_session_path, name))
    return getattr(loaded, name)
