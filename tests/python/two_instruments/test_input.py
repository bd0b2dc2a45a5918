"""Mistaken input is refused before anything is sent, saying what and why; every setter's
range comes from field_limits.json (the table the CLI compiles in)."""

import json
import math
import pathlib

import numpy
import pytest

import kavri

LIMITS = json.loads((pathlib.Path(kavri.__file__).parent / "field_limits.json").read_text())["fields"]
INDEX = {"zelto": 0, "ocean": 1}

# How each field is set from Python, given the value to try in that field.
SETTERS = {
    "integration_time_us": lambda s, v: setattr(s, "integration_time_us", v),
    "averages": lambda s, v: setattr(s, "averages", v),
    "boxcar": lambda s, v: setattr(s, "boxcar", v),
    "trigger_mode": lambda s, v: setattr(s, "trigger_mode", v),
    "external_trigger_timeout": lambda s, v: setattr(s, "external_trigger_timeout", v),
    "external_trigger_parameter": lambda s, v: s.set_external_trigger_parameter(v, 0),
    "gpio_line": lambda s, v: s.set_gpio(v, 0),
    "gpio_value": lambda s, v: s.set_gpio(0, v),
    "gpio_selector": lambda s, v: s.read_gpio(v),
    "laser_channel": lambda s, v: s.set_laser(False, channel=v),
    "laser_power": lambda s, v: s.set_laser_power(v),
    "shutter": lambda s, v: s.set_shutter(v),
    "cooler_celsius": lambda s, v: s.set_cooler_temperature(v),
    "eeprom_slot": lambda s, v: s.read_eeprom_slot(v),
    "eeprom_write_bytes": lambda s, v: s.write_eeprom_slot(30, b"\x00" * v),
}


@pytest.fixture(scope="module")
def opened():
    with kavri.Spectrometer(0) as zelto, kavri.Spectrometer(1) as ocean:
        yield {"zelto": zelto, "ocean": ocean}


def test_every_field_has_a_setter():
    assert set(SETTERS) == set(LIMITS)


def field_cases():
    for field, entry in LIMITS.items():
        for family in INDEX:
            if family in entry:
                yield pytest.param(field, family, id="%s-%s" % (field, family))


@pytest.mark.parametrize("field, family", list(field_cases()))
def test_limits_from_the_shared_table(opened, field, family):
    spectrometer = opened[family]
    low, high = LIMITS[field][family]
    if field == "boxcar":
        high = spectrometer.pixel_count - 1  # below the instrument's pixel count as well
    step = 0.1 if isinstance(low, float) else 1
    for value in (high, low):  # low last: an integration time of 35 minutes would stay set
        SETTERS[field](spectrometer, value)
    if field == "shutter":
        SETTERS[field](spectrometer, high)  # open again: the later tests need the lamp
    for value in (low - step, high + step):
        if field == "eeprom_write_bytes" and value < 0:
            continue  # no data shorter than none
        with pytest.raises(ValueError, match=LIMITS[field]["what"]):
            SETTERS[field](spectrometer, value)


def test_index_from_any_integral_type():
    for index in (1, numpy.int64(1), numpy.uint8(1), 1.0):
        with kavri.Spectrometer(index) as spectrometer:
            assert spectrometer.index == 1


@pytest.mark.parametrize("index", ["0", b"0", 1.5, float("nan"), float("inf"), True])
def test_index_refused(index):
    with pytest.raises(ValueError, match="instrument index must be"):
        kavri.Spectrometer(index)


def test_index_of_another_type():
    with pytest.raises(TypeError, match="instrument index must be a whole number, not NoneType"):
        kavri.Spectrometer(None)


@pytest.mark.parametrize("value, message", [
    (1.9, "must be a whole number, not 1.9"), (math.inf, "must be a finite number, not inf"),
    (math.nan, "must be a finite number, not nan"), ("100", "must be a number, not the text '100'"),
    (2**31, "must be 1 to 2147483647 us"), (0, "0 us is out of range for (zelto|ocean) instruments: 1 us to 2147483647 us"),
    (False, "must be a number")])
def test_integration_time_refused(opened, value, message):
    for spectrometer in opened.values():
        before = spectrometer.integration_time_us
        with pytest.raises(ValueError, match="integration time " + message):
            spectrometer.integration_time_us = value
        assert spectrometer.integration_time_us == before


def test_integration_time_from_integral_numbers(opened):
    spectrometer = opened["zelto"]
    for value, expected in ((2e4, 20_000), (numpy.int32(15_000), 15_000), (numpy.float64(12_000.0), 12_000)):
        spectrometer.integration_time_us = value
        assert spectrometer.integration_time_us == expected and type(spectrometer.integration_time_us) is int


@pytest.mark.parametrize("celsius", [math.nan, math.inf, -math.inf, 5000, 1e308, -3276.9])
def test_cooler_temperature_refused_with_the_reason(opened, celsius):
    for family, spectrometer in opened.items():
        spectrometer.set_cooler_temperature(20.0)
        with pytest.raises(ValueError) as caught:
            spectrometer.set_cooler_temperature(celsius)
        assert "cooler temperature must be" in str(caught.value)
        assert "no cooler" not in str(caught.value)
        assert spectrometer.cooler_set_point() == pytest.approx(20.0)  # nothing was sent


@pytest.mark.parametrize("family, line, value", [
    ("ocean", 256, 7), ("ocean", -1, 0), ("ocean", 2**40, 0), ("ocean", 0, 256),
    ("zelto", 65536, 0), ("zelto", -1, 0), ("zelto", 0, 2**40)])
def test_gpio_values_wider_than_their_field(opened, family, line, value):
    with pytest.raises(ValueError, match="GPIO (line|value) must be 0 to (255|65535) on %s" % family):
        opened[family].set_gpio(line, value)


def test_switches(opened):
    zelto = opened["zelto"]
    for value in (True, False, 1, 0, numpy.int8(1)):
        zelto.set_shutter(value)
    for value in (2, "open", 0.5):
        with pytest.raises(ValueError, match="shutter state must be"):
            zelto.set_shutter(value)
    with pytest.raises(ValueError, match="laser channel must be 0 on ocean instruments"):
        opened["ocean"].set_laser(False, channel=1)


@pytest.mark.parametrize("arguments, error", [
    (dict(count=-1), ValueError), (dict(count=1.5), ValueError), (dict(count="3"), ValueError),
    (dict(interval_s=-0.1), ValueError), (dict(interval_s=math.nan), ValueError),
    (dict(kind="sideways"), ValueError), (dict(output="colour"), ValueError)])
def test_stream_arguments(opened, arguments, error):
    with pytest.raises(error):
        opened["zelto"].stream(**arguments)


def test_incomplete_policy_is_checked():
    with pytest.raises(ValueError, match="incomplete must be one of error, warn"):
        kavri.Spectrometer(0, incomplete="ignore")


@pytest.mark.parametrize("family, call, refused", [
    ("ocean", lambda s: s.set_laser_power(10, channel=1), kavri.OutOfRangeError),   # one laser only
    ("ocean", lambda s: s.set_laser(True, channel=1), kavri.OutOfRangeError),
    ("zelto", lambda s: s.set_laser(2), kavri.InvalidValueError),                   # not a switch
    ("zelto", lambda s: s.set_laser(True, power=70000), kavri.OutOfRangeError),    # checked before switching
    ("zelto", lambda s: s.set_laser_power(True), kavri.InvalidValueError),
    ("zelto", lambda s: s.set_laser_power(1.5), kavri.InvalidValueError),
    ("zelto", lambda s: s.set_laser_power(5, channel=-1), kavri.OutOfRangeError),
], ids=["ocean-channel", "ocean-switch-channel", "switch-2", "power-before-switch", "power-bool", "power-1.5",
        "zelto-channel"])
def test_laser_refusals(opened, family, call, refused):
    with pytest.raises(refused) as caught:
        call(opened[family])
    assert caught.value.reason == refused.reason


@pytest.mark.parametrize("family", ["zelto", "ocean"])
def test_boxcar_at_or_above_the_pixel_count_is_refused(opened, family):
    spectrometer = opened[family]
    pixels = spectrometer.pixel_count
    spectrometer.boxcar = 3
    for value in (pixels, pixels + 1, LIMITS["boxcar"][family][1]):
        with pytest.raises(kavri.OutOfRangeError, match="boxcar") as caught:
            spectrometer.boxcar = value
        assert caught.value.reason == "out_of_range" and caught.value.status is None
        assert spectrometer.boxcar == 3  # nothing sent, nothing remembered
    spectrometer.boxcar = 0
