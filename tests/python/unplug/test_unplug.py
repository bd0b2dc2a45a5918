"""An instrument unplugged while a process uses several (the ctest runs this directory
under kavri-sim --zelto 1 --ocean 1 --unplug-after 0=70: the zelto instrument unplugs
itself partway through its first stream)."""

import threading

import pytest

import kavri


def test_the_other_instrument_goes_on_when_one_is_unplugged():
    zelto, ocean = kavri.Spectrometer(0), kavri.Spectrometer(1)
    zelto.integration_time_us = ocean.integration_time_us = 1000
    ocean_sequences = []
    streaming = threading.Thread(target=lambda: ocean_sequences.extend(r.sequence for r in ocean.stream(count=40)))
    streaming.start()

    records = []
    with pytest.raises(kavri.KavriError) as caught:
        for record in zelto.stream(count=1000):
            records.append(record)
    error = caught.value
    assert records and [r.sequence for r in records] == list(range(len(records)))
    assert error.error_name == "LIBUSB_ERROR_NO_DEVICE" and error.sequence == len(records)
    assert "(ZT-UVN-2048, ZT24A0117): reading raw spectrum %d failed" % len(records) in str(error)
    assert not zelto.connected
    with pytest.raises(kavri.NotConnectedError, match=r"\(ZT-UVN-2048, ZT24A0117\): reading a raw spectrum failed: the instrument is not connected"):
        zelto.spectrum()

    # An instrument that unplugged itself stays listed on the bus: nothing new to look
    # for, so reconnecting answers at once. Forced, it re-opens all: the zelto instrument
    # is gone, the Ocean-compatible one moves to index 0 and keeps streaming.
    assert not zelto.reconnect()
    assert not zelto.reconnect(force=True)
    assert ocean.index == 0 and ocean.connected
    streaming.join(120)
    assert ocean_sequences == list(range(40))
    assert ocean.spectrum().shape == (2048,)
    found = kavri.list_spectrometers()
    assert [(info.index, info.serial_number) for info in found] == [(0, "S10432")]
    with pytest.raises(kavri.NotConnectedError, match=r"ZT24A0117\): setting the integration time failed: the instrument is not connected"):
        zelto.integration_time_us = 2000
    zelto.close()
    ocean.close()
