"""Two kavri-tango servers as two hosts (each under its own kavri-sim with its own
instruments), registered in a real Tango database (DataBaseds over MariaDB), and one
client that finds and drives every device through the database."""

import contextlib

import numpy
import pytest
import tango

import rig

MERCURY_GREEN_NM = 546.07   # the simulated lamp's strongest line
DEVICE = "kavri/spectrometer/"
# Host a: a zelto instrument (simulation index 0) and an Ocean-compatible one; host b: a
# zelto instrument with a serial number of its own.
HOSTS = {
    "a": (["--zelto", "1", "--ocean", "1"], ["ZT24A0117", "S10432"]),
    "b": (["--zelto", "1", "--ocean", "0", "--eeprom", "0={b_eeprom}"], ["ZT24B0001"]),
}


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    directory = tmp_path_factory.mktemp("site")
    b_eeprom = directory / "b.eeprom"
    b_eeprom.write_text("slot 0: ZT24B0001\n")
    with contextlib.ExitStack() as running:
        database = rig.running_database(running, directory)
        hosts = {}
        for name, (options, _) in HOSTS.items():
            host = rig.Host(name, directory, [o.format(b_eeprom=b_eeprom) for o in options],
                            database.tango_host)
            registered = host.run("--register", name)
            assert registered.returncode == 0, registered.stderr
            host.start(name)
            running.callback(host.stop)
            hosts[name] = host
        yield hosts
        for host in hosts.values():
            assert host.stop() == 0, host.server.log_text()


def proxy(serial):
    return tango.DeviceProxy(DEVICE + serial)


def test_registration_puts_each_hosts_instruments_in_its_server(site):
    database = tango.Database()
    for name, (_, serials) in HOSTS.items():
        names = database.get_device_name("kavri-tango/" + name, "KavriSpectrometer")
        assert sorted(names) == sorted(DEVICE + s for s in serials)
        for serial in serials:
            assert list(database.get_device_property(DEVICE + serial, "SerialNumber")["SerialNumber"]) == [serial]
    # Registering again changes nothing.
    again = site["a"].run("--register", "a")
    assert again.returncode == 0, again.stderr
    assert len(database.get_device_name("kavri-tango/a", "KavriSpectrometer")) == 2


def test_one_client_reads_every_device_of_both_servers(site):
    exported = sorted(tango.Database().get_device_exported(DEVICE + "*"))
    assert exported == sorted(DEVICE + s for _, serials in HOSTS.values() for s in serials)
    for name, (_, serials) in HOSTS.items():
        for serial in serials:
            device = proxy(serial)
            assert device.info().server_id == "kavri-tango/" + name
            assert device.state() == tango.DevState.ON, device.status()
            wavelengths = device.Wavelengths
            counts = device.Acquire()
            assert wavelengths.shape == counts.shape == (device.PixelCount,)
            assert numpy.array_equal(device.Spectrum, counts)
            assert wavelengths[numpy.argmax(counts)] == pytest.approx(MERCURY_GREEN_NM, abs=1.0)


def test_settings_written_through_the_database_and_refusals(site):
    device = proxy("ZT24B0001")
    device.IntegrationTime = 5000
    assert device.IntegrationTime == 5000
    # Memorized in the database, so a restarted server applies it again.
    stored = tango.Database().get_device_attribute_property(DEVICE + "ZT24B0001", "IntegrationTime")
    assert list(stored["IntegrationTime"]["__value"]) == ["5000"]
    below = rig.tango_error(lambda: device.write_attribute("IntegrationTime", 0))
    assert below.reason == "API_WAttrOutsideLimit" and "minimum" in below.desc
    no_dark = rig.tango_error(lambda: device.write_attribute("DarkCorrection", True))
    assert no_dark.reason == "wrong_state"
    # A restarted server gives the instrument (powered up afresh) the memorized value,
    # also when the instrument is plugged in only after the start.
    host = site["b"]
    for unplugged in ([], [0]):
        assert host.stop() == 0
        host.start("b", unplugged=unplugged)
        if unplugged:
            assert proxy("ZT24B0001").state() == tango.DevState.FAULT
            host.sim_control("replug", 0)
            rig.wait_for_state(proxy("ZT24B0001"), tango.DevState.ON)
        assert proxy("ZT24B0001").IntegrationTime == 5000


def test_change_events_from_both_servers(site):
    devices = [proxy("ZT24A0117"), proxy("ZT24B0001")]
    counters = [rig.EventCounter() for _ in devices]
    subscriptions = [d.subscribe_event("Spectrum", tango.EventType.CHANGE_EVENT, c)
                     for d, c in zip(devices, counters)]
    try:
        for device in devices:
            device.IntegrationTime = 1000
            device.Start()
        rig.wait_until(lambda: all(len(c.spectra) >= 5 for c in counters), 30, "5 spectra from each host")
    finally:
        for device, subscription in zip(devices, subscriptions):
            device.Stop()
            device.unsubscribe_event(subscription)
    for device, counter in zip(devices, counters):
        assert not counter.errors
        assert all(s.shape == (2048,) for s in counter.spectra)
        assert device.state() == tango.DevState.ON


def test_unplug_is_a_fault_naming_the_libusb_error_and_replug_recovers(site):
    host = site["a"]
    zelto, neighbour = proxy("ZT24A0117"), proxy("S10432")
    zelto.IntegrationTime = 2000
    zelto.Start()
    host.sim_control("unplug", 0)
    rig.wait_for_state(zelto, tango.DevState.FAULT)
    assert "LIBUSB_ERROR_NO_DEVICE" in zelto.status()
    assert rig.tango_error(zelto.Acquire).reason == "API_CommandNotAllowed"
    # The other instrument of the same server keeps working.
    assert neighbour.state() == tango.DevState.ON
    assert neighbour.Acquire().shape == (2048,)

    host.sim_control("replug", 0)
    rig.wait_for_state(zelto, tango.DevState.ON)
    # The re-plugged instrument got the device's settings back.
    assert zelto.IntegrationTime == 2000
    counter = rig.EventCounter()
    subscription = zelto.subscribe_event("Spectrum", tango.EventType.CHANGE_EVENT, counter)
    try:
        zelto.Start()
        rig.wait_until(lambda: len(counter.spectra) >= 3, 20, "spectra after the re-plug")
    finally:
        zelto.Stop()
        zelto.unsubscribe_event(subscription)
    assert neighbour.Acquire().shape == (2048,)


def test_a_mixed_load_with_event_subscribers_answers_every_call_in_time(site):
    # Client processes of their own through the database, on both hosts: change-event
    # subscribers beside an Init loop and writes on one device, an Acquire loop beside
    # attribute reads (pushes and reads of Spectrum at once) on another, a subscriber
    # and a state() reader on the second host. No call over the client timeout, no
    # refusal the states do not explain, and every subscriber gets spectra.
    import loads
    for serial in ("S10432", "ZT24A0117", "ZT24B0001"):
        proxy(serial).IntegrationTime = 1000
    plan = [("stream", "S10432"), ("init", "S10432"), ("writes", "S10432"), ("acquire", "ZT24A0117"),
            ("reads", "ZT24A0117"), ("stream", "ZT24B0001"), ("state", "ZT24B0001")]
    try:
        reports = loads.run_processes([(kind, DEVICE + serial) for kind, serial in plan], 15)
    finally:
        for serial in ("S10432", "ZT24B0001"):
            proxy(serial).Stop()
    for report in reports:
        assert report["calls"] > 5 and report["slowest_s"] < loads.CALL_LIMIT_S, report
        assert set(report["reasons"]) <= loads.EXPLAINED, report
    assert reports[6]["reasons"] == {}
    assert reports[0]["spectra"] > 0 and reports[5]["spectra"] > 0, reports
    for name, host in site.items():
        host.server.check_alive()
    for serial in ("S10432", "ZT24A0117", "ZT24B0001"):
        assert proxy(serial).state() == tango.DevState.ON
