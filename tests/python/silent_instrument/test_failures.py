"""Failures reach Python as KavriError with the libusb error name, and one failing
instrument leaves the others usable (the ctest runs this directory under kavri-sim
--zelto 1 --ocean 1 --silent 1: the Ocean-compatible instrument never answers)."""

import pytest

import kavri


def test_silent_instrument_raises_with_the_libusb_error_name():
    with pytest.raises(kavri.KavriError) as caught:
        kavri.Spectrometer(1)
    error = caught.value
    assert error.status == -7 and error.error_name == "LIBUSB_ERROR_TIMEOUT" and error.index == 1
    assert str(error) == "instrument 1 (ocean): reading the model failed: LIBUSB_ERROR_TIMEOUT (-7)"


def test_the_other_instrument_still_works():
    with kavri.Spectrometer(0) as zelto:
        assert zelto.spectrum().shape == (zelto.pixel_count,)
        # The silent one may be it: its failure is the one said, as kavri says it.
        with pytest.raises(kavri.TransferError, match=r"no instrument with serial number 'S10432' answered; "
                           r"instrument 1 \(ocean\): reading the model failed: LIBUSB_ERROR_TIMEOUT") as caught:
            kavri.Spectrometer.from_serial_number("S10432")
        assert caught.value.reason == "transfer_failed"
        assert zelto.spectrum().shape == (zelto.pixel_count,)


def test_listing_returns_the_healthy_instrument_and_carries_the_silent_one():
    found = kavri.list_spectrometers()
    assert [(info.index, info.family, info.serial_number) for info in found] == [(0, "zelto", "ZT24A0117")]
    [failed] = found.failed
    assert (failed.index, failed.family, failed.serial_number) == (1, "ocean", None)
    assert failed.error.error_name == "LIBUSB_ERROR_TIMEOUT"
    assert "instrument 1 (ocean): reading the model failed" in str(failed.error)
