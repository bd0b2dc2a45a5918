"""Instruments on the bus that cannot be opened are named with the reason (the ctest
runs this directory under kavri-sim --zelto 2 --ocean 1 --refuse-open 0 --busy 2: the
first zelto instrument cannot be opened, the Ocean-compatible one is claimed elsewhere)."""

import pytest

import kavri


def test_listing_carries_the_refusals():
    found = kavri.list_spectrometers()
    assert [(info.index, info.serial_number) for info in found] == [(0, "ZT24A0118")]
    refusals = sorted((f.family, f.index, str(f.error)) for f in found.failed)
    assert [(family, index) for family, index, _ in refusals] == [("ocean", None), ("zelto", None)]
    ocean, zelto = refusals
    assert "a ocean instrument refused: busy, LIBUSB_ERROR_BUSY (-6): another program" in ocean[2]
    assert "a zelto instrument refused: the open failed, LIBUSB_ERROR_" in zelto[2]
    # Each with the class and reason of its libusb error, as a failed transfer would be.
    errors = {f.family: f.error for f in found.failed}
    assert isinstance(errors["ocean"], kavri.BusyError)
    assert (errors["ocean"].reason, errors["ocean"].status, errors["ocean"].error_name) == (
        "busy", -6, "LIBUSB_ERROR_BUSY")
    # The refused open (its device node made unopenable) is neither busy nor access.
    assert isinstance(errors["zelto"], kavri.TransferError)
    assert errors["zelto"].reason == "transfer_failed" and errors["zelto"].error_name in zelto[2]


def test_no_instrument_says_why():
    with pytest.raises(kavri.KavriError) as caught:
        kavri.Spectrometer.from_serial_number("S10432")
    assert "no instrument with serial number 'S10432' (1 found)" in str(caught.value)
    with kavri.Spectrometer(0) as zelto:
        assert zelto.serial_number == "ZT24A0118"
    assert len(kavri.bus_devices()) == 3


@pytest.mark.parametrize("status, words", [
    (-3, "permission denied, LIBUSB_ERROR_ACCESS (-3): give your user access to the instruments: install "
         "60-kavri.rules"),
    (-6, "busy, LIBUSB_ERROR_BUSY (-6): another program"),
    (-1, "the open failed, LIBUSB_ERROR_IO (-1)")])
def test_refusal_texts(status, words):
    from kavri import _bus
    assert _bus.refusal_text(status).startswith(words)
