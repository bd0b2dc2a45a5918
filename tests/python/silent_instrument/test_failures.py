"""Failures reach Python as KavriError with the libusb error name (the ctest runs this
directory under kavri-sim --zelto 1 --ocean 1 --silent 1: the Ocean-compatible instrument
never answers)."""

import pytest

import kavri


def test_silent_instrument_raises_with_the_libusb_error_name():
    with pytest.raises(kavri.KavriError) as caught:
        kavri.Spectrometer(1)
    error = caught.value
    assert error.status == -7 and error.error_name == "LIBUSB_ERROR_TIMEOUT" and error.index == 1
    assert str(error) == "instrument 1: reading the model failed: LIBUSB_ERROR_TIMEOUT (-7)"


def test_the_other_instrument_still_works():
    with kavri.Spectrometer(0) as zelto:
        assert zelto.spectrum().shape == (zelto.pixel_count,)


def test_listing_reports_the_silent_instrument():
    with pytest.raises(kavri.KavriError, match="LIBUSB_ERROR_TIMEOUT"):
        kavri.list_spectrometers()
