"""The exceptions and warnings of the package. Each exception carries `reason`, the word
of reasons.json that the kavri tool, the live view and the Tango server report for the
same failure; the class follows the reason (the table's "python" column)."""

from __future__ import annotations

from typing import Dict, Optional, Type

from ._reasons import libusb_error_name, reason_for_status
from ._records import SpectrumRecord

LIBUSB_ERROR_ACCESS = -3
LIBUSB_ERROR_NO_DEVICE = -4
LIBUSB_ERROR_BUSY = -6
LIBUSB_ERROR_NOT_SUPPORTED = -12


class KavriError(Exception):
    """A failed instrument operation.

    `reason` is the word of the failure ("transfer_failed", "out_of_range", ...).
    `status` is the libusb error code of the first failed transfer and `error_name` its
    name (for example "LIBUSB_ERROR_TIMEOUT"); both are None when no transfer failed,
    for example when there is no instrument at the index asked for.
    """

    reason: str = "internal"
    status: Optional[int]
    index: Optional[int]
    error_name: Optional[str]

    def __init__(self, message: str, status: Optional[int] = None, index: Optional[int] = None) -> None:
        self.status = status
        self.index = index
        self.error_name = libusb_error_name(status) if status else None
        if self.error_name:
            message += ": %s (%d)" % (self.error_name, status)
            if type(self) is KavriError:
                self.reason = reason_for_status(status)
        super().__init__(message)


class NoSuchInstrumentError(KavriError):
    """Nothing at the index or with the serial number asked for."""

    reason = "no_such_instrument"


class NotConnectedError(KavriError):
    """The instrument is not open: it was unplugged, or not found when the package last
    opened the instruments. Spectrometer.reconnect() looks for it again."""

    reason = "not_connected"


class OutOfRangeError(KavriError, ValueError):
    """A value outside what the setting or the instrument takes."""

    reason = "out_of_range"


class InvalidValueError(KavriError, ValueError):
    """A value that is empty, malformed or not a number where one is needed."""

    reason = "invalid_value"


class InvalidTypeError(InvalidValueError, TypeError):
    """A value of a type the setting cannot take (an InvalidValueError that is also the
    TypeError callers caught before)."""


class NotSupportedError(KavriError):
    """The instrument's family has no such setting or operation."""

    reason = "not_supported"


class WrongStateError(KavriError):
    """The request does not fit what is in force: no dark or reference spectrum taken, or
    one taken with other settings."""

    reason = "wrong_state"


class SettingsMismatchError(WrongStateError):
    """A dark or reference spectrum taken with other settings (integration time, averages,
    boxcar, kind) than the spectrum it would correct; the message says what differs. A
    WrongStateError, as such a refusal was before it had a reason of its own."""

    reason = "settings_mismatch"


class IncompleteSpectrumError(KavriError):
    """Fewer values arrived than the instrument has pixels. `record` holds what did
    arrive (the missing values are NaN)."""

    reason = "incomplete_spectrum"

    def __init__(self, message: str, record: SpectrumRecord) -> None:
        super().__init__(message, index=record.index)
        self.record = record


class TransferError(KavriError):
    """A USB transfer failed; `error_name` says how."""

    reason = "transfer_failed"


class BusyError(KavriError):
    """The instrument is taken by another program (or a kernel driver)."""

    reason = "busy"


class PermissionDeniedError(KavriError):
    """The operating system refused access to the instrument (its permissions, or another program holds it)."""

    reason = "permission_denied"


class UnavailableError(KavriError):
    """A service the request needs cannot be reached (the Tango server's database, for a
    memorized setting); nothing was changed."""

    reason = "unavailable"


_CLASSES: Dict[str, Type[KavriError]] = {cls.reason: cls for cls in (
    KavriError, NoSuchInstrumentError, NotConnectedError, OutOfRangeError, InvalidValueError,
    NotSupportedError, WrongStateError, SettingsMismatchError, IncompleteSpectrumError, TransferError, BusyError,
    PermissionDeniedError, UnavailableError)}


def refusal_error(message: str, status: int) -> KavriError:
    """The exception for a device that refused to be opened (the class of its libusb status),
    when `message` already names the libusb error: `status` and `error_name` are set, the
    message left as it is."""
    error = _CLASSES[reason_for_status(status)](message)
    error.status, error.error_name = status, libusb_error_name(status)
    return error


class IncompleteSpectrumWarning(UserWarning):
    """As IncompleteSpectrumError, when the Spectrometer was told incomplete="warn"."""


def error_for_reason(reason: str, message: str, status: int = 0, index: Optional[int] = None) -> KavriError:
    """The exception for a failure the session library reports: the class of its reason
    word, its sentence as it stands (it names the libusb error where a transfer failed),
    `status` and `error_name` set from the libusb status (None when none failed)."""
    cls = _CLASSES.get(reason, KavriError)
    error = cls.__new__(cls)
    Exception.__init__(error, message)
    error.status = status or None
    error.index = index
    error.error_name = libusb_error_name(status) if status else None
    if cls is KavriError:
        error.reason = reason
    return error
