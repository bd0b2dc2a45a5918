"""kavri-tango registered in a real Tango database, stopped and restarted as a facility
does: DevRestart of a device that is streaming, SIGTERM while streaming at the shortest
integration time (as systemd stops it), what is kept over a restart, and --register
beside a device named by hand."""

import contextlib

import pytest
import tango

import rig

DEVICE = "kavri/spectrometer/"
INSTANCE = "life"
ZELTO, OCEAN = "ZT24A0117", "S10432"
HAND_NAMED = "lab/hand/ocean"    # serves the Ocean-compatible instrument by its SerialNumber
ROUNDS = 20
CLOSED = "stopped, instrument closed"


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    directory = tmp_path_factory.mktemp("life")
    with contextlib.ExitStack() as running:
        database = rig.running_database(running, directory)
        hand = tango.DbDevInfo()
        hand.name, hand._class, hand.server = HAND_NAMED, "KavriSpectrometer", "kavri-tango/" + INSTANCE
        tango.Database().add_device(hand)
        tango.Database().put_device_property(HAND_NAMED, {"SerialNumber": [OCEAN]})
        site = rig.Host(INSTANCE, directory, ["--zelto", "1", "--ocean", "1"], database.tango_host)
        registered = site.run("--register", INSTANCE)
        assert registered.returncode == 0, registered.stderr
        assert "already served by device %s" % HAND_NAMED in registered.stdout
        running.callback(site.stop)
        site.database = database
        yield site


def streaming(serial, proxy=None):
    """The device of serial, streaming at the shortest integration time once it
    published a spectrum."""
    proxy = proxy or tango.DeviceProxy(serial if "/" in serial else DEVICE + serial)
    proxy.IntegrationTime = 1
    first = proxy.SpectrumSequence + 1
    proxy.Start()
    rig.wait_until(lambda: proxy.SpectrumSequence >= first, 20, "a spectrum from " + serial)
    return proxy


def test_register_leaves_an_instrument_served_by_a_hand_named_device_alone(host):
    names = tango.Database().get_device_name("kavri-tango/" + INSTANCE, "KavriSpectrometer")
    assert sorted(names) == sorted([DEVICE + ZELTO, HAND_NAMED])


def test_sigterm_while_streaming_stops_cleanly(host):
    for round in range(ROUNDS):
        host.start(INSTANCE)
        streaming(ZELTO)
        streaming(HAND_NAMED)
        status = host.terminate()
        log = host.server.log_text()
        assert status == 0, "round %d: exit status %s\n%s" % (round, status, log)
        # Both devices' threads ended and let their instruments go before the exit.
        assert log.count(CLOSED) == 2, "round %d:\n%s" % (round, log)


def test_devrestart_of_a_running_device(host):
    host.start(INSTANCE)
    admin = tango.DeviceProxy("dserver/kavri-tango/" + INSTANCE)
    neighbour = streaming(HAND_NAMED)
    for round in range(ROUNDS):
        device = streaming(ZELTO)
        admin.DevRestart(DEVICE + ZELTO)
        host.server.check_alive()
        rig.wait_for_state(device, tango.DevState.ON)
        assert device.SpectrumSequence == 0, "round %d: the device did not start afresh" % round
    # The other device of the server streamed all along.
    assert neighbour.state() == tango.DevState.RUNNING
    neighbour.Stop()
    assert host.server.log_text().count(CLOSED) == ROUNDS
    assert host.terminate() == 0, host.server.log_text()


def test_settings_and_narrowed_limits_survive_a_restart(host):
    host.start(INSTANCE)
    device = tango.DeviceProxy(DEVICE + ZELTO)
    device.IntegrationTime, device.Averages, device.TriggerMode = 7000, 3, 0
    device.CoolerSetPoint = -5.5
    config = device.get_attribute_config("IntegrationTime")
    config.max_value = "500000"
    device.set_attribute_config(config)
    assert host.terminate() == 0, host.server.log_text()
    host.start(INSTANCE)
    device = tango.DeviceProxy(DEVICE + ZELTO)
    assert (device.IntegrationTime, device.Averages, device.CoolerSetPoint) == (7000, 3, -5.5)
    assert device.read_attribute("IntegrationTime").w_value == 7000
    assert device.get_attribute_config("IntegrationTime").max_value == "500000"
    error = rig.tango_error(lambda: device.write_attribute("IntegrationTime", 600000))
    assert error.reason == "API_WAttrOutsideLimit"
    assert host.terminate() == 0, host.server.log_text()


def test_a_memorized_write_is_refused_while_the_database_is_away(host):
    # DataBaseds stopped: the write is refused before it reaches the instrument (reason
    # unavailable): the value in force and the value read back stay as they were, and no
    # change event says otherwise. (Last of the module: DataBaseds stays stopped.)
    host.start(INSTANCE)
    device = tango.DeviceProxy(DEVICE + ZELTO)
    device.IntegrationTime = 8000
    changes = rig.Recorder()
    subscription = device.subscribe_event("IntegrationTime", tango.EventType.CHANGE_EVENT, changes)
    host.database.stop()
    error = rig.tango_error(lambda: device.write_attribute("IntegrationTime", 20000))
    assert error.reason == "unavailable" and "IntegrationTime" in error.desc, error
    assert device.IntegrationTime == 8000
    assert device.Acquire().shape == (2048,)
    assert 8000 in changes.values and 20000 not in changes.values
    # A setting that is not memorized still applies.
    device.ShutterOpen = True
    device.unsubscribe_event(subscription)
    assert host.terminate() == 0, host.server.log_text()
