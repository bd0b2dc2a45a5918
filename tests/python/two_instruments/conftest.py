import pytest

import kavri


@pytest.fixture(scope="session", autouse=True)
def instruments_stay_open():
    """Keeps the instruments open for the whole run: each test's Spectrometers then bind
    to prepared instruments instead of opening and preparing them again."""
    with kavri.Spectrometer(0), kavri.Spectrometer(1):
        yield
