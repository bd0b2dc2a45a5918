"""The exceptions and warnings of the package, and libusb's error names."""

from ._reasons import libusb_error_name

LIBUSB_ERROR_ACCESS = -3
LIBUSB_ERROR_NO_DEVICE = -4
LIBUSB_ERROR_BUSY = -6


class KavriError(Exception):
    """A failed instrument operation.

    `status` is the libusb error code of the first failed transfer and `error_name` its
    name (for example "LIBUSB_ERROR_TIMEOUT"); both are None when no transfer failed,
    for example when there is no instrument at the index asked for.
    """

    def __init__(self, message, status=None, index=None):
        self.status = status
        self.index = index
        self.error_name = libusb_error_name(status) if status else None
        if self.error_name:
            message += ": %s (%d)" % (self.error_name, status)
        super().__init__(message)


class NotConnectedError(KavriError):
    """The instrument is not open: it was unplugged, or not found when the package last
    opened the instruments. Spectrometer.reconnect() looks for it again."""


class IncompleteSpectrumError(KavriError):
    """Fewer values arrived than the instrument has pixels. `record` holds what did
    arrive (the missing values are NaN)."""

    def __init__(self, message, record):
        super().__init__(message, index=record.index)
        self.record = record


class IncompleteSpectrumWarning(UserWarning):
    """As IncompleteSpectrumError, when the Spectrometer was told incomplete="warn"."""
