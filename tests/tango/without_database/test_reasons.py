"""The reason of every DevFailed the server raises for a package failure is the word the
package's exception carries (reasons.json), whatever its class or message says: a
failure raised through the server's own refusal path, caught as a Tango client sees it."""

import types

import pytest
import tango

import kavri
from kavri_tango import device

# (the package's exception, the word a client must see). Texts that once decided the
# word ("has no", a ValueError) stand in messages of other words.
CASES = [
    (kavri.NoSuchInstrumentError("no instrument with serial number ZT99Z9999"), "no_such_instrument"),
    (kavri.NotConnectedError("instrument 1 (zelto ZT24A0117): not connected"), "not_connected"),
    (kavri.OutOfRangeError("boxcar must be 0 to 2047, not 3000"), "out_of_range"),
    (kavri.InvalidValueError("integration time must be a whole number, not 1.5"), "invalid_value"),
    (kavri.NotSupportedError("zelto instruments have no GPIO"), "not_supported"),
    (kavri.WrongStateError("the instrument has no dark spectrum taken"), "wrong_state"),
    (kavri.SettingsMismatchError("the dark spectrum was taken with other settings"), "settings_mismatch"),
    (kavri.TransferError("reading raw spectrum 3 failed", -7), "transfer_failed"),
    (kavri.BusyError("the instrument is taken by another program"), "busy"),
    (kavri.PermissionDeniedError("opening the instrument was refused"), "permission_denied"),
    (kavri.UnavailableError("the database cannot be reached"), "unavailable"),
    # A failure of the base class takes its word from the libusb status.
    (kavri.KavriError("reading raw spectrum 3 failed", -4), "not_connected"),
    (kavri.KavriError("reading raw spectrum 3 failed", -1), "transfer_failed"),
    (RuntimeError("a fault of the server itself"), "internal"),
]


@pytest.mark.parametrize("error, word", CASES, ids=[word for _, word in CASES])
def test_a_package_failure_reaches_the_client_with_the_packages_word(error, word):
    # The link's failure path with only what it reads of the link.
    link = types.SimpleNamespace(origin="KavriSpectrometer test", name="ZT-UVN-2048 ZT24A0117",
                                 describe=device.InstrumentLink.describe)
    with pytest.raises(tango.DevFailed) as raised:
        device.InstrumentLink.failure(link, "reading a spectrum", error)
    assert raised.value.args[0].reason == word
    assert word in kavri.REASONS
