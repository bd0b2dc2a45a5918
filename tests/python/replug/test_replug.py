"""One process, two instruments, one of them unplugged and re-plugged while the other
streams (the ctest runs this directory under kavri-sim --zelto 1 --ocean 1; KAVRI_SIM
names kavri-sim, whose `ctl` pulls and puts back the simulated cable)."""

import os
import subprocess
import threading

import pytest

import kavri


def cable(verb, index):
    subprocess.run([os.environ["KAVRI_SIM"], "ctl", verb, str(index)], check=True, timeout=60)


def test_unplugged_instrument_comes_back_with_its_settings():
    zelto, ocean = kavri.Spectrometer(0), kavri.Spectrometer(1)
    zelto.integration_time_us = 2_000  # a fifth of what the instrument starts with
    ocean.integration_time_us = 1_000
    before = zelto.spectrum().max()
    ocean_sequences = []
    streaming = threading.Thread(target=lambda: ocean_sequences.extend(r.sequence for r in ocean.stream(count=60)))
    streaming.start()

    cable("unplug", 0)
    with pytest.raises(kavri.KavriError) as caught:
        zelto.spectrum()
    assert caught.value.error_name == "LIBUSB_ERROR_NO_DEVICE"
    assert not zelto.connected
    # Nothing came onto the bus after it left: reconnecting only looks at the bus, and
    # the other instrument keeps its index.
    assert not kavri.bus_changed() and not zelto.reconnect()
    assert ocean.index == 1 and ocean.connected
    with pytest.raises(kavri.NotConnectedError):
        zelto.spectrum()

    cable("replug", 0)
    assert kavri.bus_changed()
    assert zelto.reconnect()
    assert (zelto.index, ocean.index) == (0, 1)
    assert zelto.integration_time_us == 2_000
    # The re-plugged instrument started from its own defaults; the package sent 2 ms
    # again (at 10 ms its counts would be five times as high).
    assert zelto.spectrum().max() == pytest.approx(before, rel=0.25)

    streaming.join(120)
    assert ocean_sequences == list(range(60))
    zelto.close()
    ocean.close()


def test_a_new_spectrometer_finds_a_replugged_instrument_by_serial_number():
    with kavri.Spectrometer(1) as ocean:  # keeps the instruments open meanwhile
        cable("unplug", 0)
        with pytest.raises(kavri.KavriError, match="no instrument with serial number 'ZT24A0117'"):
            kavri.Spectrometer.from_serial_number("ZT24A0117")
        cable("replug", 0)
        with kavri.Spectrometer.from_serial_number("ZT24A0117") as zelto:
            assert zelto.spectrum().shape == (2048,)
        assert ocean.spectrum().shape == (2048,)
