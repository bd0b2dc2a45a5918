"""The kavri package against one simulated zelto and one Ocean-compatible instrument
(the ctest runs this directory under kavri-sim --zelto 1 --ocean 1)."""

import os
import subprocess
import sys

import numpy
import pytest

import kavri

MERCURY_GREEN_NM = 546.07  # the simulated lamp's strongest line


@pytest.fixture(params=[0, 1], ids=["zelto", "ocean"])
def spectrometer(request):
    with kavri.Spectrometer(request.param) as opened:
        yield opened


def test_list_spectrometers():
    found = kavri.list_spectrometers()
    assert [(s.index, s.family) for s in found] == [(0, "zelto"), (1, "ocean")]
    assert found[1].model == "QS2018" and found[1].serial_number == "S10432"
    for info in found:
        assert info.pixel_count == 2048
        assert 150 < info.wavelength_min_nm < info.wavelength_max_nm < 1200


def test_identity(spectrometer):
    info = kavri.list_spectrometers()[spectrometer.index]
    assert (spectrometer.model, spectrometer.serial_number, spectrometer.pixel_count) == (
        info.model, info.serial_number, info.pixel_count)
    versions = spectrometer.firmware_versions()
    assert versions["controller"] and versions["fpga"]


def test_wavelengths_and_spectrum_are_numpy_arrays(spectrometer):
    wavelengths = spectrometer.wavelengths()
    assert isinstance(wavelengths, numpy.ndarray) and wavelengths.shape == (2048,)
    assert numpy.all(numpy.diff(wavelengths) > 0)
    for kind in kavri.SPECTRUM_KINDS:
        counts = spectrometer.spectrum(kind)
        assert isinstance(counts, numpy.ndarray) and counts.shape == (2048,)
        assert 0 <= counts.min() and counts.max() <= 65535
    counts = spectrometer.spectrum()
    assert wavelengths[numpy.argmax(counts)] == pytest.approx(MERCURY_GREEN_NM, abs=1.0)


def test_settings_are_sent_and_remembered(spectrometer):
    assert spectrometer.integration_time_us is None
    spectrometer.integration_time_us = 10_000
    short = spectrometer.spectrum().max()
    spectrometer.integration_time_us = 40_000
    long = spectrometer.spectrum().max()
    assert spectrometer.integration_time_us == 40_000
    assert long > 1.5 * short
    spectrometer.average = 3
    spectrometer.boxcar = 2
    assert (spectrometer.average, spectrometer.boxcar) == (3, 2)


@pytest.mark.parametrize("attribute, value", [
    ("integration_time_us", 0), ("integration_time_us", 2**31), ("average", 0), ("average", 65536),
    ("boxcar", -1), ("boxcar", 65536)])
def test_settings_out_of_range_are_refused(spectrometer, attribute, value):
    with pytest.raises(ValueError):
        setattr(spectrometer, attribute, value)


def test_unknown_spectrum_kind(spectrometer):
    with pytest.raises(ValueError, match="raw, reduced, processed"):
        spectrometer.spectrum("sideways")


def test_cooler(spectrometer):
    spectrometer.set_cooler_temperature(12.5)
    assert spectrometer.cooler_set_point() == pytest.approx(12.5)
    assert isinstance(spectrometer.cooler_temperature(), float)


def test_accessories():
    with kavri.Spectrometer(0) as zelto, kavri.Spectrometer(1) as ocean:
        zelto.set_shutter(True)
        zelto.set_gpio(2, 1)
        zelto.set_laser(True, power=100)
        ocean.set_laser(False, power=300)
        assert isinstance(zelto.read_gpio(0), int)
        with pytest.raises(kavri.KavriError, match=r"instrument 1 \(ocean\) has no shutter") as caught:
            ocean.set_shutter(False)
        assert caught.value.status is None and caught.value.error_name is None


def test_eeprom_slot(spectrometer):
    expected = b"AQS~S10432" if spectrometer.family == "ocean" else spectrometer.serial_number.encode()
    assert spectrometer.read_eeprom_slot(0) == expected
    with pytest.raises(ValueError):
        spectrometer.read_eeprom_slot(70000)


def test_by_serial_number():
    with kavri.Spectrometer(serial_number="S10432") as found:
        assert found.index == 1
    with pytest.raises(kavri.KavriError, match="no instrument with serial number 'nope'"):
        kavri.Spectrometer(serial_number="nope")


def test_bad_index():
    with pytest.raises(kavri.KavriError, match=r"no instrument at index 2 \(2 found\)") as caught:
        kavri.Spectrometer(2)
    assert caught.value.status is None


def test_closed_spectrometer_refuses_calls():
    spectrometer = kavri.Spectrometer(0)
    spectrometer.close()
    spectrometer.close()  # closing twice is harmless
    with pytest.raises(kavri.KavriError, match="closed"):
        spectrometer.spectrum()
    # Everything was closed with it; the instruments open again for the next user.
    with kavri.Spectrometer(1) as again:
        assert again.spectrum().shape == (2048,)


def test_lists_without_numpy():
    script = (
        "import sys; sys.modules['numpy'] = None\n"
        "import kavri\n"
        "with kavri.Spectrometer(1) as s:\n"
        "    w, c = s.wavelengths(), s.spectrum()\n"
        "    print(type(w).__name__, type(c).__name__, len(w), len(c))\n")
    result = subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=os.environ, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["list", "list", "2048", "2048"]
