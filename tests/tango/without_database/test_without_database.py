"""kavri-tango without a Tango database (-nodb -port -dlist), one zelto and one
Ocean-compatible simulated instrument, and a device whose instrument is missing."""

import threading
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
    names = ["kavri/spectrometer/" + serial for serial in [s for s, _ in INSTRUMENTS] + [LATE, MISSING]]
    host.start("quick", "-nodb", "-ORBendPoint", rig.CHOSEN_PORT_ENDPOINT, "-dlist", *names, unplugged=[1])
    yield host, host.served_port()
    assert host.stop() == 0, host.server.log_text()


def device(server, serial):
    _, port = server
    return tango.DeviceProxy("tango://127.0.0.1:%d/kavri/spectrometer/%s#dbase=no" % (port, serial))


def test_what_a_client_sees_before_any_write(server):
    proxy = device(server, "ZT24A0117")
    assert proxy.status() == "ZT-UVN-2048 ZT24A0117: idle"  # model and serial: indices shift on a re-plug
    # Write values are the values in force.
    for name, value in [("IntegrationTime", 10000), ("Averages", 1), ("Boxcar", 0), ("TriggerMode", 0),
                        ("DarkCorrection", False)]:
        read = proxy.read_attribute(name)
        assert (read.value, read.w_value) == (value, value), name
    # What a GUI shows as it is.
    for name, label, unit in [("IntegrationTime", "Integration time", "us"), ("Boxcar", "Boxcar width", "pixels"),
                              ("CoolerSetPoint", "Cooler set point", "C"), ("Spectrum", "Spectrum", "counts")]:
        config = proxy.get_attribute_config(name)
        assert (config.label, config.unit) == (label, unit)
        assert config.description and "(%s)" % unit not in config.description and config.format.startswith("%")
    # Limits of this instrument: the cooler's physical range, a boxcar below the pixel count.
    cooler = proxy.get_attribute_config("CoolerSetPoint")
    assert (float(cooler.min_value), float(cooler.max_value)) == (-40.0, 40.0)
    assert proxy.get_attribute_config("Boxcar").max_value == "2047"
    assert rig.tango_error(lambda: proxy.write_attribute("Boxcar", 2048)).reason == "API_WAttrOutsideLimit"
    # The shutter is not reported by the instruments: unknown until set.
    assert proxy.read_attribute("ShutterOpen").quality == tango.AttrQuality.ATTR_INVALID
    proxy.ShutterOpen = True
    assert proxy.ShutterOpen
    assert (proxy.SpectrumSequence, proxy.SpectrumStarted, proxy.SaturatedPixels) == (0, "", 0)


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
    assert rig.tango_error(lambda: proxy.Model).reason == "no_such_instrument"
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


def memorized(proxy, name):
    return str(proxy.get_attribute_config_ex(name)[0].memorized)  # tango.AttrMemorizedType is not exported


@pytest.mark.parametrize("serial, family, highest", [("ZT24A0117", "zelto", 65535), ("S10432", "ocean", 2 ** 31 - 1)])
def test_the_laser_as_last_set_never_memorized(server, serial, family, highest):
    proxy = device(server, serial)
    # The instruments do not report their laser: unknown until set.
    for name in ("LaserOn", "LaserPower"):
        assert proxy.read_attribute(name).quality == tango.AttrQuality.ATTR_INVALID, name
        # Never memorized: a restart must not switch a light source on by itself.
        assert memorized(proxy, name) == "NONE", name
    assert memorized(proxy, "IntegrationTime") == "MEMORIZED_WRITE_INIT"
    config = proxy.get_attribute_config("LaserPower")
    assert (config.label, config.min_value, config.max_value) == ("Laser power", "0", str(highest))
    switched, powers = rig.Recorder(), rig.Recorder()
    subscriptions = [proxy.subscribe_event("LaserOn", tango.EventType.CHANGE_EVENT, switched),
                     proxy.subscribe_event("LaserPower", tango.EventType.CHANGE_EVENT, powers)]
    try:
        proxy.LaserPower = 300
        proxy.LaserOn = True
        rig.wait_until(lambda: True in switched.values and 300 in powers.values, 10, "the laser's change events")
        assert (proxy.LaserOn, proxy.LaserPower) == (True, 300)
        assert proxy.read_attribute("LaserOn").quality == tango.AttrQuality.ATTR_VALID
        error = rig.tango_error(lambda: proxy.write_attribute("LaserPower", highest + 1))
        assert error.reason in ("API_WAttrOutsideLimit", "API_IncompatibleAttrArgumentType")
        proxy.LaserOn = False
        rig.wait_until(lambda: not switched.values[-1], 10, "LaserOn False")
        assert proxy.LaserPower == 300
    finally:
        for subscription in subscriptions:
            proxy.unsubscribe_event(subscription)
    # Refused as every setting is where the instrument is missing.
    missing = device(server, MISSING)
    assert rig.tango_error(lambda: missing.write_attribute("LaserOn", True)).reason == "API_AttrNotAllowed"


def test_dark_correction_needs_a_dark_and_subtracts_it(server):
    proxy = device(server, "ZT24A0117")
    proxy.IntegrationTime = 8000
    error = rig.tango_error(lambda: proxy.write_attribute("DarkCorrection", True))
    assert error.reason == "wrong_state" and "TakeDark" in error.desc
    assert not proxy.DarkCorrection
    raw = proxy.Acquire()
    proxy.ShutterOpen = False
    shut = proxy.Acquire()  # what the detector gives without light
    proxy.ShutterOpen = True
    # The dark is taken with the shutter closed (and opened again after): a corrected
    # spectrum is the lamp alone, the raw one less the closed-shutter counts.
    proxy.TakeDark()
    proxy.DarkCorrection = True
    changed = rig.tango_error(lambda: proxy.write_attribute("IntegrationTime", 9000))
    assert changed.reason == "wrong_state"
    corrected = proxy.Acquire()
    proxy.DarkCorrection = False
    assert abs(corrected.mean() - (raw.mean() - shut.mean())) < 0.05 * raw.mean()
    assert abs((raw - shut).max() - corrected.max()) < 0.2 * raw.max()


@pytest.mark.parametrize("serial, _", INSTRUMENTS)
def test_start_pushes_change_and_data_ready_events_until_stop(server, serial, _):
    proxy = device(server, serial)
    proxy.IntegrationTime = 1000
    spectra = rig.EventCounter()
    counters = rig.Counters()
    change = proxy.subscribe_event("Spectrum", tango.EventType.CHANGE_EVENT, spectra)
    ready = proxy.subscribe_event("Spectrum", tango.EventType.DATA_READY_EVENT, counters)
    try:
        first = proxy.SpectrumSequence + 1
        proxy.Start()
        assert proxy.state() == tango.DevState.RUNNING
        assert rig.tango_error(proxy.Acquire).reason == "API_CommandNotAllowed"
        counters.wait_for(first + 4)
        proxy.Averages = 2  # taken between two spectra; the stream goes on
        after_write = proxy.SpectrumSequence
        counters.wait_for(after_write + 2)
        proxy.Stop()
        assert proxy.state() == tango.DevState.ON
        last = proxy.SpectrumSequence
        counters.wait_for(last)
        # One more spectrum as the signal that every event before it is in: a spectrum
        # published after Stop returned would come between.
        proxy.Acquire()
        counters.wait_for(last + 1)
        proxy.Averages = 1
    finally:
        proxy.unsubscribe_event(change)
        proxy.unsubscribe_event(ready)
    assert not spectra.errors
    assert all(s.shape == (2048,) for s in spectra.spectra)
    seen = [c for c in counters.received if c >= first]
    assert seen == list(range(first, last + 2)), "spectra missed, doubled or published after Stop"


def test_a_silent_instrument_is_a_fault_until_it_answers_again(server):
    host, _ = server
    proxy = device(server, "S10432")
    proxy.IntegrationTime = 1000
    host.sim_control("silence", 2)
    try:
        error = rig.tango_error(proxy.Acquire)
        assert error.reason == "transfer_failed" and "LIBUSB_ERROR_TIMEOUT" in error.desc
        assert proxy.state() == tango.DevState.FAULT
        assert "LIBUSB_ERROR_TIMEOUT" in proxy.status()
        assert device(server, "ZT24A0117").Acquire().shape == (2048,)
    finally:
        host.sim_control("wake", 2)
    rig.wait_for_state(proxy, tango.DevState.ON)
    assert proxy.IntegrationTime == 1000 and proxy.Acquire().shape == (2048,)


def test_init_while_running_starts_the_device_afresh(server):
    proxy = device(server, "S10432")
    counters = rig.Counters()
    subscription = proxy.subscribe_event("Spectrum", tango.EventType.DATA_READY_EVENT, counters)
    try:
        proxy.IntegrationTime = 2000
        proxy.Start()
        counters.wait_for(proxy.SpectrumSequence + 2)
        proxy.Init()
        assert proxy.state() == tango.DevState.ON, proxy.status()
        # The device starts afresh: its spectra are numbered from 1 again. Two of them
        # in a row show that nothing of the acquisition before Init came after them.
        assert proxy.SpectrumSequence == 0
        assert proxy.IntegrationTime == 2000 and proxy.Acquire().shape == (2048,)
        proxy.Acquire()
        counters.wait_for(2)
        assert counters.received[-2:] == [1, 2], "the acquisition before Init went on"
    finally:
        proxy.unsubscribe_event(subscription)


def test_an_idle_device_sees_an_unplug_by_itself(server):
    host, _ = server
    proxy = device(server, "ZT24A0117")
    states, spectra = rig.Recorder(), rig.Recorder()
    subscriptions = [proxy.subscribe_event("State", tango.EventType.CHANGE_EVENT, states),
                     proxy.subscribe_event("Spectrum", tango.EventType.CHANGE_EVENT, spectra)]
    try:
        proxy.ShutterOpen, proxy.LaserOn = True, False
        proxy.Acquire()
        rig.wait_until(lambda: states.values and len(spectra.values) >= 2, 10, "the first events")
        host.sim_control("unplug", 0)
        unplugged = time.monotonic()
        rig.wait_until(lambda: tango.DevState.FAULT in states.values, 5, "a State event saying FAULT")
        noticed = time.monotonic() - unplugged
        assert noticed < 1.0, "FAULT %.2f s after the unplug" % noticed
        status = proxy.status()
        # Whichever saw it first: this device's question to the instrument, or another
        # device's re-open of the instruments after the bus changed.
        assert status.startswith("ZT-UVN-2048 ZT24A0117: ")
        assert "LIBUSB_ERROR_NO_DEVICE" in status or "not connected" in status
        assert "instrument 0" not in status and "reconnect()" not in status
        rig.wait_until(lambda: "not_connected" in spectra.errors, 5, "an error event on Spectrum")
        # The last spectrum is still there, but not valid.
        assert proxy.read_attribute("Spectrum").quality == tango.AttrQuality.ATTR_INVALID
        host.sim_control("replug", 0)
        rig.wait_until(lambda: states.values[-1] == tango.DevState.ON, 15, "a State event saying ON")
        assert proxy.read_attribute("Spectrum").quality == tango.AttrQuality.ATTR_VALID
        # The re-plugged instrument's shutter and laser are at their power-on state: unknown.
        for name in ("ShutterOpen", "LaserOn", "LaserPower"):
            assert proxy.read_attribute(name).quality == tango.AttrQuality.ATTR_INVALID, name
    finally:
        for subscription in subscriptions:
            proxy.unsubscribe_event(subscription)


def test_a_saturated_spectrum_is_an_alarm(server):
    proxy = device(server, "ZT24A0117")
    proxy.IntegrationTime = 400000  # the simulated lamp's lines go past full scale
    try:
        counts = proxy.Acquire()
        read = proxy.read_attribute("Spectrum")
        assert read.quality == tango.AttrQuality.ATTR_ALARM
        assert proxy.SaturatedPixels == int(numpy.count_nonzero(counts >= 65000)) > 0
    finally:
        proxy.IntegrationTime = 10000
    proxy.Acquire()
    assert proxy.read_attribute("Spectrum").quality == tango.AttrQuality.ATTR_VALID
    assert proxy.SaturatedPixels == 0


def test_start_acquire_returns_at_once_and_publishes_the_spectrum(server):
    proxy = device(server, "S10432")
    proxy.IntegrationTime = 300000
    counters = rig.Counters()
    subscription = proxy.subscribe_event("Spectrum", tango.EventType.DATA_READY_EVENT, counters)
    try:
        expected = proxy.SpectrumSequence + 1
        proxy.StartAcquire()
        assert proxy.state() == tango.DevState.RUNNING
        counters.wait_for(expected)
        rig.wait_for_state(proxy, tango.DevState.ON)
    finally:
        proxy.unsubscribe_event(subscription)
    assert proxy.SpectrumSequence == expected
    started, ended = proxy.SpectrumStarted, proxy.SpectrumEnded
    assert started < ended and ended.endswith("Z")
    # Stamped with the time it was taken, not the time it is read.
    taken = proxy.read_attribute("Spectrum").time.totime()
    assert time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(taken)) == ended[:19]


def test_reads_answer_during_a_long_acquisition_and_stop_abandons_it(server):
    proxy = device(server, "S10432")
    proxy.IntegrationTime = 8_000_000
    before = proxy.SpectrumSequence
    acquirer = device(server, "S10432")
    acquirer.set_timeout_millis(30000)
    outcome = []

    def acquire():
        try:
            outcome.append(acquirer.Acquire())
        except tango.DevFailed as failure:
            outcome.append(failure.args[0].reason)

    thread = threading.Thread(target=acquire)
    thread.start()
    try:
        reader = device(server, "S10432")
        reader.set_timeout_millis(100)  # every read below answers within 100 ms, or fails
        rig.wait_until(lambda: reader.state() == tango.DevState.RUNNING, 10, "the acquisition to start")
        for _ in range(10):
            assert reader.state() == tango.DevState.RUNNING
            assert "acquiring" in reader.status()
            assert reader.IntegrationTime == 8_000_000
            assert (reader.SpectrumSequence, reader.Model) == (before, "QS2018")
            reader.read_attribute("Spectrum")
            time.sleep(0.1)
        reader.Stop()
        assert reader.state() == tango.DevState.ON
    finally:
        thread.join(30)
    assert outcome == ["interrupted"]
    # A write waits for the spectrum the library is still reading; it is not published.
    acquirer.IntegrationTime = 1000
    assert proxy.SpectrumSequence == before
    proxy.Acquire()
    assert proxy.SpectrumSequence == before + 1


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
