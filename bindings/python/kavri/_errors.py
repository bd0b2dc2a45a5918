"""The exceptions and warnings of the package, and libusb's error names."""

# libusb's error codes, as the library reports them in `status`.
_LIBUSB_ERROR_NAMES = {
    -1: "LIBUSB_ERROR_IO",
    -2: "LIBUSB_ERROR_INVALID_PARAM",
    -3: "LIBUSB_ERROR_ACCESS",
    -4: "LIBUSB_ERROR_NO_DEVICE",
    -5: "LIBUSB_ERROR_NOT_FOUND",
    -6: "LIBUSB_ERROR_BUSY",
    -7: "LIBUSB_ERROR_TIMEOUT",
    -8: "LIBUSB_ERROR_OVERFLOW",
    -9: "LIBUSB_ERROR_PIPE",
    -10: "LIBUSB_ERROR_INTERRUPTED",
    -11: "LIBUSB_ERROR_NO_MEM",
    -12: "LIBUSB_ERROR_NOT_SUPPORTED",
    -99: "LIBUSB_ERROR_OTHER",
}
LIBUSB_ERROR_ACCESS = -3
LIBUSB_ERROR_NO_DEVICE = -4
LIBUSB_ERROR_BUSY = -6


def libusb_error_name(status):
    return _LIBUSB_ERROR_NAMES.get(status, "LIBUSB_ERROR_OTHER")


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
