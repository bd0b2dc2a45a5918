"""kavri-tango without a Tango database (-nodb -port -dlist), one zelto and one
Ocean-compatible simulated instrument, and a device whose instrument is missing."""

import subprocess
import time

import numpy
import pytest
import tango

import rig

MERCURY_GREEN_NM = 546.07   # the simulated lamp's strongest line
INSTRUMENTS = [("ZT24A0117", "zelto"), ("S10432", "ocean")]
LATE = "ZT24A0118"          # unplugged (simulation index 1) when the server starts
MISSING = "ZT99Z9999"       # never there


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    host = rig.Host("quick", tmp_path_factory.mktemp("nodb"), ["--zelto", "2", "--ocean", "1"])
    port = rig.free_port()
    names = ["kavri/spectrometer/" + serial for serial in [s for s, _ in INSTRUMENTS] + [LATE, MISSING]]
    host.start("quick", "-nodb", "-port", str(port), "-dlist", *names, unplugged=[1])
    yield host, port
    assert host.stop() == 0, host.server.log_text()


def device(server, serial):
    _, port = server
    return tango.DeviceProxy("tango://127.0.0.1:%d/kavri/spectrometer/%s#dbase=no" % (port, serial))


@pytest.mark.parametrize("serial, family", INSTRUMENTS)
def test_a_device_serves_the_instrument_its_name_ends_in(server, serial, family):
    proxy = device(server, serial)
    assert proxy.state() == tango.DevState.ON, proxy.status()
    assert (proxy.SerialNumber, proxy.Family, proxy.PixelCount) == (serial, family, 2048)
    assert proxy.Model
    wavelengths = proxy.Wavelengths
    assert wavelengths.shape == (2048,) and numpy.all(numpy.diff(wavelengths) > 0)
    counts = proxy.Acquire()
    assert counts.shape == (2048,)
    assert wavelengths[numpy.argmax(counts)] == pytest.approx(MERCURY_GREEN_NM, abs=1.0)
    assert numpy.array_equal(proxy.Spectrum, counts)
    # Only Ocean-compatible instruments measure the temperature their cooler reached.
    attributes = set(proxy.get_attribute_list())
    assert "CoolerSetPoint" in attributes
    assert ("CoolerTemperature" in attributes) == (family == "ocean")


def test_a_missing_instrument_is_a_fault_that_says_so(server):
    proxy = device(server, MISSING)
    assert proxy.state() == tango.DevState.FAULT
    assert "no instrument with serial number" in proxy.status() and MISSING in proxy.status()
    assert rig.tango_error(lambda: proxy.Model).reason == "KAVRI_NO_INSTRUMENT"
    assert rig.tango_error(proxy.Acquire).reason == "API_CommandNotAllowed"
    assert proxy.SerialNumber == MISSING


def test_an_instrument_plugged_in_after_the_start_is_found(server):
    host, _ = server
    proxy = device(server, LATE)
    assert proxy.state() == tango.DevState.FAULT
    assert "no instrument with serial number" in proxy.status()
    host.sim_control("replug", 1)
    rig.wait_for_state(proxy, tango.DevState.ON)
    assert proxy.Model and proxy.Acquire().shape == (2048,)
    assert device(server, MISSING).state() == tango.DevState.FAULT


@pytest.mark.parametrize("serial, family", INSTRUMENTS)
def test_settings_are_applied_and_writes_outside_the_fields_refused(server, serial, family):
    proxy = device(server, serial)
    config = proxy.get_attribute_config("IntegrationTime")
    assert (config.unit, config.min_value, config.max_value) == ("us", "1", "2147483647")

    proxy.IntegrationTime = 4000
    short = proxy.Acquire().max()
    proxy.IntegrationTime = 16000
    assert proxy.IntegrationTime == 16000
    assert proxy.Acquire().max() > 2 * short
    proxy.Averages, proxy.Boxcar = 2, 1
    assert (proxy.Averages, proxy.Boxcar) == (2, 1)

    for name, value in [("IntegrationTime", 0), ("IntegrationTime", 2 ** 31), ("Averages", 0),
                        ("Averages", 65536), ("Boxcar", -1), ("Boxcar", 65536)]:
        error = rig.tango_error(lambda: proxy.write_attribute(name, value))
        assert error.reason in ("API_WAttrOutsideLimit", "API_IncompatibleAttrArgumentType"), (name, value)
    assert (proxy.IntegrationTime, proxy.Averages, proxy.Boxcar) == (16000, 2, 1)


def test_dark_correction_needs_a_dark_and_subtracts_it(server):
    proxy = device(server, "ZT24A0117")
    proxy.IntegrationTime = 8000
    error = rig.tango_error(lambda: proxy.write_attribute("DarkCorrection", True))
    assert error.reason == "KAVRI_NO_DARK" and "TakeDark" in error.desc
    assert not proxy.DarkCorrection
    raw = proxy.Acquire()
    # The simulated lamp never goes dark: a corrected spectrum is noise around zero.
    proxy.TakeDark()
    proxy.DarkCorrection = True
    corrected = proxy.Acquire()
    proxy.DarkCorrection = False
    assert abs(corrected.mean()) < 0.05 * raw.mean()
    assert numpy.abs(corrected).max() < 0.2 * raw.max()


@pytest.mark.parametrize("serial, _", INSTRUMENTS)
def test_start_pushes_change_and_data_ready_events_until_stop(server, serial, _):
    proxy = device(server, serial)
    proxy.IntegrationTime = 1000
    spectra = rig.EventCounter()
    counters = []
    change = proxy.subscribe_event("Spectrum", tango.EventType.CHANGE_EVENT, spectra)
    ready = proxy.subscribe_event("Spectrum", tango.EventType.DATA_READY_EVENT,
                                  lambda event: counters.append(event.ctr))
    try:
        proxy.Start()
        assert proxy.state() == tango.DevState.RUNNING
        assert rig.tango_error(proxy.Acquire).reason == "API_CommandNotAllowed"
        rig.wait_until(lambda: len(spectra.spectra) >= 5 and len(counters) >= 5, 20, "5 spectra")
        proxy.Stop()
        assert proxy.state() == tango.DevState.ON
        latest = proxy.Spectrum  # the last one published; events may still be on their way
        time.sleep(0.5)
        # The simulated spectra are noisy: no two are equal.
        assert numpy.array_equal(spectra.spectra[-1], latest), "a spectrum published after Stop returned"
        received = len(spectra.spectra)
        time.sleep(0.3)
        assert len(spectra.spectra) == received
    finally:
        proxy.unsubscribe_event(change)
        proxy.unsubscribe_event(ready)
    assert not spectra.errors
    assert all(s.shape == (2048,) for s in spectra.spectra)
    assert counters == sorted(counters) and len(set(counters)) == len(counters)


def test_a_silent_instrument_is_a_fault_until_it_answers_again(server):
    host, _ = server
    proxy = device(server, "S10432")
    proxy.IntegrationTime = 1000
    host.sim_control("silence", 2)
    try:
        assert rig.tango_error(proxy.Acquire).reason == "LIBUSB_ERROR_TIMEOUT"
        assert proxy.state() == tango.DevState.FAULT
        assert "LIBUSB_ERROR_TIMEOUT" in proxy.status()
        assert device(server, "ZT24A0117").Acquire().shape == (2048,)
    finally:
        host.sim_control("wake", 2)
    rig.wait_for_state(proxy, tango.DevState.ON)
    assert proxy.IntegrationTime == 1000 and proxy.Acquire().shape == (2048,)


def test_init_while_running_starts_the_device_afresh(server):
    proxy = device(server, "S10432")
    spectra = rig.EventCounter()
    subscription = proxy.subscribe_event("Spectrum", tango.EventType.CHANGE_EVENT, spectra)
    try:
        proxy.IntegrationTime = 2000
        proxy.Start()
        rig.wait_until(lambda: len(spectra.spectra) >= 2, 20, "spectra before Init")
        proxy.Init()
        assert proxy.state() == tango.DevState.ON, proxy.status()
        time.sleep(0.3)  # for the events already on their way
        received = len(spectra.spectra)
        time.sleep(0.3)
        assert len(spectra.spectra) == received, "the acquisition before Init went on"
        assert proxy.IntegrationTime == 2000 and proxy.Acquire().shape == (2048,)
    finally:
        proxy.unsubscribe_event(subscription)


def test_serves_on_loopback_unless_told_otherwise(server):
    _, port = server
    listening = []
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            local, state = line.split()[1], line.split()[3]
            address, local_port = local.split(":")
            if state == "0A" and int(local_port, 16) == port:  # LISTEN
                listening.append(address)
    assert listening == ["0100007F"]  # 127.0.0.1


@pytest.mark.parametrize("arguments, code, message", [
    ([], 2, "usage: kavri-tango"),
    (["--register"], 2, "--register takes one INSTANCE"),
    (["bad/name"], 2, "INSTANCE must be"),
    (["--register", "quick"], 1, "TANGO_HOST"),
])
def test_command_line_mistakes_are_explained(tmp_path, arguments, code, message):
    host = rig.Host("cli", tmp_path, ["--zelto", "1", "--ocean", "0"])
    result = host.run(*arguments)
    assert result.returncode == code, result.stderr
    assert message in result.stderr
    assert "Traceback" not in result.stderr
