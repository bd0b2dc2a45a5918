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
        opened.integration_time_us = 10_000  # settings stay from test to test
        opened.averages = 1
        opened.boxcar = 0
        yield opened


def test_list_spectrometers():
    found = kavri.list_spectrometers()
    assert [(s.index, s.family) for s in found] == [(0, "zelto"), (1, "ocean")]
    assert found.failed == []
    assert found[1].model == "QS2018" and found[1].serial_number == "S10432"
    for info in found:
        assert info.pixel_count == 2048
        assert 150 < info.wavelength_min_nm < info.wavelength_max_nm < 1200


def test_identity(spectrometer):
    info = kavri.list_spectrometers()[spectrometer.index]
    assert (spectrometer.model, spectrometer.serial_number, spectrometer.pixel_count) == (
        info.model, info.serial_number, info.pixel_count)
    assert spectrometer.connected
    versions = spectrometer.firmware_versions()
    assert versions["controller"] and versions["fpga"]


def test_wavelengths_and_spectrum_are_numpy_arrays(spectrometer):
    wavelengths = spectrometer.wavelengths()
    assert isinstance(wavelengths, numpy.ndarray) and wavelengths.shape == (2048,)
    assert numpy.all(numpy.diff(wavelengths) > 0)
    wavelengths[0] = -1  # a copy: the instrument's table stays as it is
    assert spectrometer.wavelengths()[0] > 0
    for kind in kavri.SPECTRUM_KINDS:
        counts = spectrometer.spectrum(kind)
        assert isinstance(counts, numpy.ndarray) and counts.shape == (2048,)
        assert 0 <= counts.min() and counts.max() <= 65535
    counts = spectrometer.spectrum()
    assert spectrometer.wavelengths()[numpy.argmax(counts)] == pytest.approx(MERCURY_GREEN_NM, abs=1.0)


def test_settings_read_their_defaults_until_set():
    # In a process of its own: this one has set them already.
    output = run_python(
        "import kavri\n"
        "for index in (0, 1):\n"
        "    with kavri.Spectrometer(index) as s:\n"
        "        print(s.family, s.integration_time_us, s.averages, s.average, s.boxcar, s.trigger_mode)\n"
        "        print(s.external_trigger_timeout if s.family == 'zelto' else '-')\n")
    defaults = kavri.SETTING_DEFAULTS
    expected = []
    for family in ("zelto", "ocean"):
        expected += [family] + [str(defaults[name][family]) for name in
                                ("integration_time_us", "averages", "averages", "boxcar", "trigger_mode")]
        expected.append(str(defaults["external_trigger_timeout"][family]) if family == "zelto" else "-")
    assert output.split() == expected


def test_settings_are_sent_and_remembered(spectrometer):
    spectrometer.integration_time_us = 10_000
    short = spectrometer.spectrum().max()
    spectrometer.integration_time_us = 40_000
    long = spectrometer.spectrum().max()
    assert spectrometer.integration_time_us == 40_000
    assert long > 1.5 * short
    spectrometer.averages = 3
    spectrometer.boxcar = 2
    spectrometer.trigger_mode = 1
    with kavri.Spectrometer(spectrometer.index) as other:
        assert (other.averages, other.boxcar, other.trigger_mode) == (3, 2, 1)
    spectrometer.trigger_mode = 0


def test_zelto_only_settings():
    with kavri.Spectrometer(0) as zelto, kavri.Spectrometer(1) as ocean:
        zelto.external_trigger_timeout = 500
        zelto.set_external_trigger_parameter(1, 2)
        assert zelto.external_trigger_timeout == 500
        for attempt in (lambda: ocean.external_trigger_timeout, lambda: ocean.set_external_trigger_parameter(1, 2)):
            with pytest.raises(kavri.KavriError, match=r"instrument 1 \(QS2018, S10432\) has no") as caught:
                attempt()
            assert caught.value.status is None and caught.value.error_name is None


def test_unknown_spectrum_kind(spectrometer):
    with pytest.raises(ValueError, match="raw, reduced, processed"):
        spectrometer.spectrum("sideways")


def test_cooler(spectrometer):
    spectrometer.set_cooler_temperature(12.5)
    assert spectrometer.cooler_set_point() == pytest.approx(12.5)
    assert isinstance(spectrometer.cooler_temperature(), float)


def test_the_shutter_blocks_the_lamp_on_both_families():
    with kavri.Spectrometer(0) as zelto, kavri.Spectrometer(1) as ocean:
        for spectrometer in (zelto, ocean):
            spectrometer.integration_time_us = 20_000
            spectrometer.set_shutter(False)
            closed = spectrometer.spectrum()
            spectrometer.set_shutter(True)
            lit = spectrometer.spectrum()
            assert closed.max() < 0.5 * lit.max(), spectrometer.family


def test_accessories():
    with kavri.Spectrometer(0) as zelto, kavri.Spectrometer(1) as ocean:
        zelto.set_shutter(True)
        zelto.set_gpio(2, 1)
        zelto.set_laser(True, power=100)
        ocean.set_laser(False, power=300)
        zelto.set_laser_power(200, channel=3)
        ocean.set_laser_power(2_000_000)
        ocean.set_gpio(255, 255)
        assert isinstance(zelto.read_gpio(0), int)
        assert isinstance(ocean.read_gpio(), int)


def test_eeprom_slot(spectrometer):
    expected = b"AQS~S10432" if spectrometer.family == "ocean" else spectrometer.serial_number.encode()
    assert spectrometer.read_eeprom_slot(0) == expected


def test_eeprom_write(spectrometer):
    slot = 12  # unused by either family
    spectrometer.write_eeprom_slot(slot, b"\x01\x02kavri")
    assert spectrometer.read_eeprom_slot(slot) == b"\x01\x02kavri"
    spectrometer.write_eeprom_slot(slot, "text")  # texts are stored with their zero byte
    assert spectrometer.read_eeprom_slot(slot) == b"text"
    with pytest.raises(ValueError, match="EEPROM texts must be ASCII"):
        spectrometer.write_eeprom_slot(slot, "\u00b5m")
    with pytest.raises(TypeError):
        spectrometer.write_eeprom_slot(slot, 5)  # not five zero bytes


def test_an_eeprom_write_the_library_refuses_is_out_of_range(spectrometer, monkeypatch):
    # A length the package's table would let through but the library's frame cannot hold.
    from kavri import _limits
    low, high = _limits.bounds("eeprom_write_bytes", spectrometer.family)
    real_bounds = _limits.bounds
    monkeypatch.setattr(_limits, "bounds", lambda field, family: (
        (low, high + 1) if field == "eeprom_write_bytes" else real_bounds(field, family)))
    with pytest.raises(kavri.OutOfRangeError, match="refused the write of %d bytes to EEPROM slot 12" % (high + 1)) \
            as caught:
        spectrometer.write_eeprom_slot(12, b"x" * (high + 1))
    assert caught.value.reason == "out_of_range" and isinstance(caught.value, ValueError)


def test_writing_the_serial_number_rebinds_the_spectrometer():
    with kavri.Spectrometer(0) as zelto:
        try:
            zelto.write_eeprom_slot(0, "ZT99X0001")
            assert zelto.serial_number == "ZT99X0001"
            assert zelto.spectrum().shape == (2048,)
            with kavri.Spectrometer.from_serial_number("ZT99X0001") as found:
                assert found.index == 0
        finally:
            zelto.write_eeprom_slot(0, "ZT24A0117")
        assert zelto.serial_number == "ZT24A0117"


def test_eeprom_flush():
    with kavri.Spectrometer(0) as zelto, kavri.Spectrometer(1) as ocean:
        zelto.flush_eeprom()
        with pytest.raises(kavri.KavriError, match="has no EEPROM flush command"):
            ocean.flush_eeprom()


def test_by_serial_number():
    with kavri.Spectrometer.from_serial_number("S10432") as found:
        assert found.index == 1
    with kavri.Spectrometer(serial_number="ZT24A0117") as found:
        assert found.index == 0
    with pytest.raises(kavri.KavriError, match=r"no instrument with serial number 'nope' \(2 found\)"):
        kavri.Spectrometer.from_serial_number("nope")


def test_bad_index():
    with pytest.raises(kavri.KavriError, match=r"no instrument at index 2 \(2 found\)") as caught:
        kavri.Spectrometer(2)
    assert caught.value.status is None
    # As the kavri tool says it.
    with pytest.raises(ValueError, match=r"^instrument index -1 is negative: indices count from 0$"):
        kavri.Spectrometer(-1)


@pytest.mark.parametrize("others_open", [False, True], ids=["alone", "while_another_keeps_them_open"])
def test_closed_spectrometer_refuses_calls(others_open):
    other = kavri.Spectrometer(1) if others_open else None
    try:
        spectrometer = kavri.Spectrometer(0)
        assert spectrometer.connected
        spectrometer.close()
        spectrometer.close()  # closing twice is harmless
        assert spectrometer.connected is False
        for call in (spectrometer.spectrum, lambda: setattr(spectrometer, "integration_time_us", 1000),
                     spectrometer.firmware_versions):
            with pytest.raises(kavri.NotConnectedError, match=r"^instrument 0 \(ZT-UVN-2048, ZT24A0117\): the Spectrometer "
                                                             r"is closed") as caught:
                call()
            assert caught.value.index == 0
        with kavri.Spectrometer(0) as again:
            assert again.spectrum().shape == (2048,)
    finally:
        if other is not None:
            other.close()


def test_every_public_member_has_a_docstring():
    import inspect
    missing = [name for name, member in inspect.getmembers(kavri.Spectrometer)
               if not name.startswith("_") and not (getattr(member, "__doc__", None) or "").strip()]
    assert missing == []


def test_reopen_keeps_every_spectrometer_bound():
    with kavri.Spectrometer(0) as zelto, kavri.Spectrometer(1) as ocean:
        zelto.integration_time_us = 20_000
        ocean.integration_time_us = 30_000
        kavri.reopen()
        assert (zelto.index, ocean.index) == (0, 1)
        assert (zelto.integration_time_us, ocean.integration_time_us) == (20_000, 30_000)
        assert zelto.spectrum().shape == ocean.spectrum().shape == (2048,)
        # Nothing was plugged or unplugged: reconnecting looks at the bus and stays.
        assert not kavri.bus_changed()
        assert zelto.reconnect() and ocean.reconnect(force=True)


def test_bus_devices():
    devices = kavri.bus_devices()
    assert [(d.family, d.vendor_id) for d in devices] == [("zelto", 0x088D), ("ocean", 0x2F4B)]
    assert len({(d.bus_number, d.address) for d in devices}) == 2
    assert all(d.product_id and d.bus_number and d.address for d in devices)


def test_the_package_loads_no_libusb_of_its_own():
    # Every library the package loads through ctypes, over everything that looks at the
    # bus or drives an instrument (libusb itself is in the process: libkavri needs it).
    output = run_python(
        "import ctypes\n"
        "loaded = []\n"
        "class Recording(ctypes.CDLL):\n"
        "    def __init__(self, name, *arguments, **options):\n"
        "        loaded.append(str(name)); super().__init__(name, *arguments, **options)\n"
        "ctypes.CDLL = Recording\n"
        "ctypes.cdll = ctypes.LibraryLoader(Recording)\n"
        "import kavri\n"
        "kavri.bus_devices(); kavri.list_spectrometers(); kavri.bus_changed()\n"
        "with kavri.Spectrometer(1) as s:\n"
        "    s.spectrum(); list(s.stream(count=2)); s.reconnect(force=True)\n"
        "print('\\n'.join(loaded))\n"
        "print('mapped', any('libusb' in line for line in open('/proc/self/maps')))\n")
    *loaded, mapped = output.splitlines()
    assert mapped == "mapped True"  # all the same, through libkavri: only the loads tell who loaded it
    assert [os.path.basename(name).split(".so")[0] for name in loaded] == ["libkavri", "libkavri_session"]


def run_python(script):
    result = subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=os.environ, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_lists_without_numpy():
    output = run_python(
        "import sys; sys.modules['numpy'] = None\n"
        "import kavri\n"
        "with kavri.Spectrometer(1) as s:\n"
        "    w, c = s.wavelengths(), s.spectrum()\n"
        "    print(type(w).__name__, type(c).__name__, len(w), len(c))\n"
        "    s.take_dark(); s.take_reference()\n"
        "    record = next(s.stream(count=1, output='absorbance'))\n"
        "    print(type(record.values).__name__, len(record.values), record.kind)\n")
    assert output.split() == ["list", "list", "2048", "2048", "list", "2048", "absorbance"]


def test_instruments_close_when_the_last_spectrometer_is_dropped():
    # libusb keeps a thread per open USB context: a count of the process's threads shows
    # whether the instruments are still open.
    output = run_python(
        "import gc, os, kavri\n"
        "def threads(): return len(os.listdir('/proc/self/task'))\n"
        "before = threads()\n"
        "zelto, ocean = kavri.Spectrometer(0), kavri.Spectrometer(1)\n"
        "opened = threads()\n"
        "del zelto\n"
        "still = threads()\n"
        "del ocean\n"
        "print(before, opened, still, threads())\n"
        "a = kavri.Spectrometer(0); a.cycle = a; del a; gc.collect()\n"  # in a reference cycle
        "print(threads())\n")
    before, opened, still, after, after_cycle = map(int, output.split())
    assert opened > before
    assert still == opened
    assert after == before and after_cycle == before
