"""The package's one session of the session library (include/kavri_session.h), shared by
every Spectrometer: opened by the first that needs it, closed when the last one goes.

The session binds each instrument to its serial number, reads its identity, holds the
gate that lets calls in and makes a re-open or a close wait for the calls in flight,
re-opens lost instruments and restores their settings, checks settings against the field
limits, and keeps the corrections with the settings they were taken with. This module
keeps the handle, calls libkavri through the session's pass-through for the entry points
it has no function of its own for, and turns the session's failures into the package's
exceptions.

`_lock` guards only the handle and the count of its holders; it is never held during a
call on an instrument, so calls on different instruments run in parallel (ctypes
releases the interpreter during each call).
"""

import contextlib
import ctypes
import threading

from . import _library
from ._errors import error_for_reason

_lock = threading.RLock()  # a collector may drop a Spectrometer inside hold() on this thread
_handle = None
_holders = 0
_MESSAGE_SIZE = 1024


def function(name):
    return _library.session_function(name)


def text(raw):
    """A text field of the session's, as str."""
    return raw.decode("utf-8", "replace")


def failure(reason, index=None):
    """The exception for a session call that answered `reason`, with the calling thread's
    last failure: its sentence and libusb status."""
    message, status = ctypes.create_string_buffer(_MESSAGE_SIZE), ctypes.c_int(0)
    function("kavri_session_last_error")(message, _MESSAGE_SIZE, ctypes.byref(status))
    word = function("kavri_session_reason_word")(reason)
    return error_for_reason(text(word) if word else "internal", text(message.value), status.value, index)


def check(reason, index=None):
    if reason:
        raise failure(reason, index)


def hold():
    """The session, opened if no one holds it; every hold() has its release()."""
    global _handle, _holders
    with _lock:
        _holders += 1  # first: a release run by the collector meanwhile closes nothing
        if _handle is None:
            handle = ctypes.c_void_p()
            try:
                check(function("kavri_session_open")(ctypes.byref(handle)))
            except BaseException:
                _holders -= 1
                raise
            _handle = handle
        return _handle


def release():
    """The last holder's release closes the session (and every instrument)."""
    global _handle, _holders
    with _lock:
        _holders -= 1
        if _holders == 0 and _handle is not None:
            handle, _handle = _handle, None
            function("kavri_session_close")(handle)


def is_open():
    return _handle is not None


@contextlib.contextmanager
def held():
    handle = hold()
    try:
        yield handle
    finally:
        release()


def count(handle):
    answer = ctypes.c_int(0)
    check(function("kavri_session_instrument_count")(handle, ctypes.byref(answer)))
    return answer.value


def info(handle, number):
    answer = _library.SessionInstrument()
    check(function("kavri_session_instrument_info")(handle, number, ctypes.byref(answer)))
    return answer


def device_index(handle, number):
    """The instrument's device index now; None while it is not open."""
    index = ctypes.c_int(-1)
    if function("kavri_session_enter")(handle, number, ctypes.byref(index)):
        return None
    function("kavri_session_leave")(handle, number, b"looking up the device index", 0)
    return index.value


def call(handle, number, operation, entry_point, *arguments):
    """libkavri's `entry_point` on the instrument's device index, between the session's
    enter and leave (no re-open moves the index meanwhile); the failure of a transfer
    raised in the session's words. Answers what the entry point answers."""
    index, status = ctypes.c_int(-1), ctypes.c_int(0)
    check(function("kavri_session_enter")(handle, number, ctypes.byref(index)))
    reason = 0
    try:
        result = entry_point(index.value, ctypes.byref(status), *arguments)
    finally:
        reason = function("kavri_session_leave")(handle, number, operation.encode("utf-8"), status.value)
    check(reason, index.value)
    return result


def wavelengths(handle, number, pixel_count):
    table = (ctypes.c_double * pixel_count)()
    check(function("kavri_session_wavelengths")(handle, number, table, pixel_count))
    return table


def find_serial(handle, serial_number):
    """The session's number of the instrument with this serial number; None when none."""
    number = ctypes.c_int(-1)
    reason = function("kavri_session_find_serial")(handle, serial_number.encode("utf-8"), 0, ctypes.byref(number))
    return None if reason else number.value


def came_back(handle, number):
    answer = ctypes.c_int(0)
    check(function("kavri_session_came_back")(handle, number, ctypes.byref(answer)))
    return bool(answer.value)


def bus_gained(handle):
    """Whether more spectrometers are on the bus than at the last (re-)open."""
    answer = ctypes.c_int(0)
    check(function("kavri_session_bus_gained")(handle, ctypes.byref(answer)))
    return bool(answer.value)


def refresh_identity(handle, number):
    """The instrument's identity read again (after an EEPROM write)."""
    check(function("kavri_session_refresh_identity")(handle, number))


def reopen(handle):
    opened = ctypes.c_int(0)
    check(function("kavri_session_reopen")(handle, ctypes.byref(opened)))
    return opened.value


def reopen_for(handle, number):
    connected = ctypes.c_int(0)
    check(function("kavri_session_reopen_for")(handle, number, ctypes.byref(connected)))
    return bool(connected.value)


def opening_problems(handle):
    answer = ctypes.create_string_buffer(4096)
    check(function("kavri_session_opening_problems")(handle, answer, len(answer)))
    return text(answer.value)


def setting(handle, number, code):
    """The value last set through the session; None when none was."""
    value, known = ctypes.c_int(0), ctypes.c_int(0)
    check(function("kavri_session_get")(handle, number, code, ctypes.byref(value), ctypes.byref(known)))
    return value.value if known.value else None


def lost_came_back(handle):
    """Whether a device came onto the bus after one of the session's instruments was lost,
    or one the session does not hold was plugged in (a re-open adopts it)."""
    return bus_gained(handle) or any(came_back(handle, number) for number in range(count(handle))
                                     if not info(handle, number).connected)
