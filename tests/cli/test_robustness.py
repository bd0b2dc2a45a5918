"""kavri against hostile instruments and mistaken input: every refusal says what was
refused and why, nothing is cut to fit, and no calibration makes it hang."""

import json
import re
import xml.etree.ElementTree as ElementTree

import pytest

from conftest import json_lines, kavri, kavri_script

SVG = "{http://www.w3.org/2000/svg}"


@pytest.mark.parametrize("arguments, message", [
    (["info", "-1"], "instrument index -1 is negative: indices count from 0"),
    (["acquire", "-1"], "instrument index -1 is negative: indices count from 0"),
    (["info", "abc"], "instrument index 'abc' is not a whole number ('kavri list' shows the indices)"),
    (["get", "model", "-i", "1.5"], "instrument index '1.5' is not a whole number"),
    (["acquire", "-t", "0x10"], "integration time '0x10' is not a number of microseconds (or ms, s, min)"),
    (["acquire", "-t", "0"], "integration time 0 us is out of range for zelto instruments: 1 us to 2147483647 us "
                             "(35.8 minutes); nothing was sent to instrument 0 (ZT-UVN-2048, ZT24A0117)"),
    (["acquire", "-t", "1e99"], "integration time 1e99 is out of range: 1 us to 2147483647 us (35.8 minutes)"),
    (["acquire", "--average", "65536"], "averages 65536 is out of range for zelto instruments: 1 to 65535"),
    (["acquire", "--count", "0"], "--count 0 is out of range: 1 to 1000000000 spectra"),
    (["acquire", "--count", "99999999999999999999"], "--count 99999999999999999999 is too large: 1 to 1000000000"),
    (["acquire", "--average", "1e30"], "--average 1e30 is too large"),
    (["acquire", "-t", ""], "--integration-time is empty: give a value or leave the option out"),
    (["acquire", "--average", ""], "--average is empty"),
    (["acquire", "--boxcar", ""], "--boxcar is empty"),
    (["acquire", "--count", ""], "--count is empty"),
    (["acquire", "--trigger-mode", ""], "--trigger-mode is empty"),
    (["acquire", "--continuous", "--duration", ""], "--duration is empty"),
    (["acquire", "--interval", ""], "--interval is empty"),
    (["acquire", "--jsonl", ""], "--jsonl is empty"),
    (["acquire", "--plot", ""], "--plot is empty"),
    (["acquire", "--dark-file", ""], "--dark-file is empty"),
    (["acquire", "--continuous", "--duration", "0"], "--duration 0 is zero: give a time above 0"),
    (["acquire", "--duration", "0ms"], "--duration 0ms is zero"),
    (["set", "gpio", "", "1"], "GPIO line is empty"),
    (["info", "-i", ""], "instrument index is empty"),
    (["eeprom", "read", ""], "EEPROM slot is empty"),
    (["set", "cooler", "nan"], "cooler temperature 'nan' is not a finite decimal number"),
    (["set", "cooler", "5000"], "cooler temperature 5000 C is out of range for zelto instruments: "
                                "-3276.8 C to 3276.7 C; nothing was sent to instrument 0"),
    (["set", "cooler", "1e308", "-i", "1"], "cooler temperature 1e+308 C is out of range for ocean instruments"),
    (["set", "gpio", "256", "7", "-i", "1"], "GPIO line 256 is out of range for ocean instruments: 0 to 255; "
                                             "nothing was sent to instrument 1 (QS2018, S10432)"),
    (["set", "gpio", "1", "-1", "-i", "1"], "GPIO value -1 is out of range for ocean instruments: 0 to 255"),
    (["set", "laser", "on", "--channel", "1", "-i", "1"], "ocean instruments have no laser channel"),
    (["get", "gpio-input", "--selector", "300"], "GPIO input selector 300 is out of range for zelto instruments: "
                                                  "0 to 255; nothing was sent to instrument 0"),
    (["get", "averages"], "instrument 0 (ZT-UVN-2048, ZT24A0117) cannot report its averages: zelto instruments "
                          "have no query for it"),
    (["eeprom", "read", "70000"], "instrument 0 (ZT-UVN-2048, ZT24A0117) has no slot 70000 (zelto family: "
                                  "slots 0 to 65535)"),
    (["acquire", "--duration", "1e12"], "--duration 1e12 is too large: at most 1e9 s"),
    (["acquire", "--continuous", "--duration", "300000000h"], "--duration 300000000h is too large"),
    (["acquire", "-n", "3", "--interval", "1e12"], "--interval 1e12 is too large"),
    (["acquire", "--recover", "--no-recover"], "--recover and --no-recover exclude each other"),
    (["acquire", "-n", "3", "--duration", "1"], "--count and --duration exclude each other"),
    (["acquire", "--serial", ""], "--serial is empty"),
    (["acquire", "--lines", "0x10"], "'0x10' is not a whole number in decimal digits"),
    (["acquire", "--lines", " 5"], "' 5' is not a whole number in decimal digits"),
    (["acquire", "--bogus"], "The following argument was not expected: --bogus"),
    (["acquire", "--lines"], "--lines"),
])
def test_refusals_say_what_and_why(arguments, message):
    result = kavri(*arguments)
    assert result.returncode == 2, result.stderr
    assert message in result.stderr
    assert len(result.stderr) < 400  # no 309-digit bounds
    assert result.stdout == ""
    # The reason's line is the last one, whoever refused (CLI11 or kavri).
    assert re.fullmatch(r"kavri: .+ \[[a-z_]+\]", result.stderr.splitlines()[-1])


def test_an_exponent_form_is_a_whole_number():
    result = kavri("acquire", "1", "-t", "1e6", "--jsonl", "-")
    assert result.returncode == 0, result.stderr
    assert json_lines(result.stdout)[0]["integration_time_us"] == 1000000


def test_a_refused_gpio_line_leaves_every_line_as_it_was():
    # Cut to 8 bits, line 256 would have been line 0.
    result = kavri_script('"$1" set gpio 256 7 -i 1; "$1" get gpio --line 0 -i 1')
    assert result.stdout == "0\n", result.stderr


HOSTILE_CALIBRATIONS = {
    # A step below half an ulp of the constant term: every pixel the same wavelength.
    "sub_ulp_step": ["slot 21: 1e20", "slot 22: 10", "slot 23: 0", "slot 24: 0", "slot 25: 0", "slot 26: hex 00"],
    "tiny_step": ["slot 21: 500", "slot 22: 1e-16", "slot 23: 0", "slot 24: 0", "slot 25: 0", "slot 26: hex 00"],
    "not_a_number": ["slot 21: nan", "slot 22: inf"],
    "infinite": ["slot 21: -inf", "slot 22: 1"],
    "falling": ["slot 21: 1100", "slot 22: -0.4", "slot 23: 0", "slot 24: 0", "slot 25: 0", "slot 26: hex 00"],
}


@pytest.mark.parametrize("name", HOSTILE_CALIBRATIONS)
def test_hostile_calibrations_end_at_once_with_a_stated_result(name, eeprom_file, tmp_path):
    image = eeprom_file(*HOSTILE_CALIBRATIONS[name])
    result = kavri_script('"$1" list; "$1" acquire --plot p.svg --csv c.csv', ocean=0,
                          sim_options=["--eeprom", "0=" + image], cwd=tmp_path, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "nan" not in result.stdout and "inf" not in result.stdout
    listed = result.stdout.splitlines()[0]
    svg = ElementTree.parse(tmp_path / "p.svg").getroot()
    axis_titles = [t.text for t in svg.iter(SVG + "text")]
    assert (tmp_path / "p.svg").stat().st_size < 500_000
    if name == "falling":
        assert listed.endswith("1100.0-281.2 nm")
        assert "Wavelength (nm)" in axis_titles
    else:
        assert listed.endswith("2048 pixels  calibration unreadable")
        assert "Pixel (calibration unreadable)" in axis_titles
        assert re.search(r"^    pixel \d+  \d+ counts$", result.stdout, re.M)  # lines by pixel


def test_list_json_with_a_broken_calibration_says_so(eeprom_file):
    result = kavri("list", "--json", ocean=0, sim_options=["--eeprom", "0=" + eeprom_file("slot 21: nan")])
    assert result.returncode == 0
    (instrument,) = json.loads(result.stdout)["instruments"]
    assert instrument["calibration"] == "unreadable"
    assert instrument["wavelength_min_nm"] is None


def test_list_json_without_instruments_is_still_json():
    result = kavri("list", "--json", zelto=0, ocean=0)
    assert result.returncode == 3
    assert json.loads(result.stdout) == {"instruments": []}
    assert "no instrument found" in result.stderr


@pytest.mark.parametrize("fault, cause, word", [
    ("--busy", r": busy: another program \(or a kernel driver\) is using it \(LIBUSB_ERROR_BUSY\)", "busy"),
    # The simulated refusal answers LIBUSB_ERROR_IO: a failed transfer like any other.
    ("--refuse-open", r": .+ \(LIBUSB_ERROR_IO\)", "transfer_failed"),
])
def test_an_open_refused_names_its_cause(fault, cause, word):
    # Instrument 1 refused, instrument 0 listed: the listing says why 1 is missing, with
    # the refusal's reason, and its exit status says that something was not opened.
    result = kavri("list", sim_options=[fault, "1"])
    assert result.stdout.startswith("0  zelto  ")
    assert re.search(r"cannot open the Ocean-compatible spectrometer 2f4b:[0-9a-f]{4}" + cause + r" \[%s\]" % word,
                     result.stderr), result.stderr
    assert result.returncode == 1

    alone = kavri("info", zelto=0, sim_options=[fault, "0"])
    assert alone.returncode == 1
    assert "no instrument found: spectrometers are on the bus but could not be opened" in alone.stderr
    assert re.search(r"cannot open the Ocean-compatible spectrometer 2f4b:[0-9a-f]{4}" + cause + r" \[%s\]$" % word,
                     alone.stderr)
