"""Spectra with fewer values than pixels are reported, never passed on as whole (the
ctest runs this directory under kavri-sim --zelto 1 --ocean 1 --short-reply 0=4096
--short-reply 1=4096: every reply is cut to 4096 bytes, so a 2048-pixel reduced or
Ocean-compatible spectrum misses its trailing byte and its last value; the zelto raw
readout, 2 bytes per pixel without a trailer, still holds every pixel)."""

import math
import warnings

import numpy
import pytest

import kavri

SHORT = [(0, "reduced"), (0, "processed"), (1, "raw")]


@pytest.mark.parametrize("index, kind", SHORT)
def test_incomplete_spectrum_is_an_error(index, kind):
    with kavri.Spectrometer(index) as spectrometer:
        with pytest.raises(kavri.IncompleteSpectrumError, match="spectrum is incomplete: 2047 of 2048 values"):
            spectrometer.spectrum(kind)
        with pytest.raises(kavri.IncompleteSpectrumError) as caught:
            list(spectrometer.stream(count=3, kind=kind))
        record = caught.value.record
        assert not record.complete and record.sequence == 0
        assert math.isnan(record.values[-1]) and not numpy.isnan(record.values[:-1]).any()


@pytest.mark.parametrize("index, kind", SHORT)
def test_incomplete_spectrum_is_a_warning_when_asked(index, kind):
    with kavri.Spectrometer(index, incomplete="warn") as spectrometer:
        with pytest.warns(kavri.IncompleteSpectrumWarning, match="2047 of 2048 values arrived"):
            values = spectrometer.spectrum(kind)
        assert math.isnan(values[-1]) and values.shape == (2048,)
        with pytest.warns(kavri.IncompleteSpectrumWarning):
            records = list(spectrometer.stream(count=2, kind=kind))
        assert [r.complete for r in records] == [False, False]
        assert records[0].to_dict()["values"][-1] is None
        with pytest.raises(kavri.IncompleteSpectrumError):
            spectrometer.take_dark(kind)  # a dark with a hole would spoil every spectrum after it
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # refused, not warned about as well
            with pytest.raises(kavri.IncompleteSpectrumError):
                spectrometer.take_reference(kind)


def test_whole_spectra_pass():
    with kavri.Spectrometer(0) as zelto:
        assert not numpy.isnan(zelto.spectrum("raw")).any()
