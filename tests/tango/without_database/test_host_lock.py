"""The host-wide lock of an instrument (kavri_tango.device.take_host_lock): one holder at
a time, its pid for the others, let go with its descriptor; a serial number never names
a file outside the lock directory."""

import os

import pytest

from kavri_tango import device


@pytest.fixture
def lock_dir(tmp_path, monkeypatch):
    monkeypatch.setenv(device.LOCK_DIR_VARIABLE, str(tmp_path))
    return tmp_path


def test_one_holder_at_a_time_until_it_lets_go(lock_dir):
    held, _ = device.take_host_lock("ZT24A0117")
    try:
        assert held is not None
        # flock holds per open file: a second take, in this process too, is refused
        # and names the holder.
        assert device.take_host_lock("ZT24A0117") == (None, "pid %d" % os.getpid())
        other, elsewhere = device.take_host_lock("S10432")
        assert other is not None and elsewhere is None
        os.close(other)
    finally:
        os.close(held)
    again, elsewhere = device.take_host_lock("ZT24A0117")
    assert again is not None and elsewhere is None
    os.close(again)


@pytest.mark.parametrize("serial", ["ZT24A0117", "../../etc/passwd", "a/b", "..", "", "S 10432\n", "\u00e9"])
def test_a_serial_number_names_a_file_in_the_lock_directory(lock_dir, serial):
    path = device.lock_path(serial)
    assert os.path.dirname(path) == str(lock_dir)
    assert os.path.basename(path).startswith("kavri-spectrometer-") and "/" not in os.path.basename(path)
    assert os.path.basename(path) not in (".", "..")
