"""The kavri commands, run against simulated instruments under kavri-sim."""

import csv
import json
import os
import pty
import re
import subprocess
import xml.etree.ElementTree as ElementTree

import pytest

from conftest import CLI, kavri, kavri_script

MERCURY_GREEN_NM = 546.07  # the simulated lamp's strongest line


def test_list_shows_both_families():
    result = kavri("list")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 2
    assert re.match(r"0  zelto  \S+  \S+  2048 pixels  \d+\.\d-\d+\.\d nm$", lines[0])
    assert re.match(r"1  ocean  QS2018  S10432  2048 pixels  \d+\.\d-\d+\.\d nm$", lines[1])


def test_list_json_describes_every_instrument():
    result = kavri("list", "--json", zelto=2, ocean=1)
    assert result.returncode == 0, result.stderr
    instruments = json.loads(result.stdout)["instruments"]
    assert [i["family"] for i in instruments] == ["zelto", "zelto", "ocean"]
    assert [i["index"] for i in instruments] == [0, 1, 2]
    for instrument in instruments:
        assert instrument["pixel_count"] in (256, 512, 1024, 2048, 4096)
        assert 150 < instrument["wavelength_min_nm"] < instrument["wavelength_max_nm"] < 1200
        assert instrument["model"] and instrument["serial_number"]


@pytest.mark.parametrize("index, family, has_temperature", [(0, "zelto", False), (1, "ocean", True)])
def test_info(index, family, has_temperature):
    result = kavri("info", str(index), "--json")
    assert result.returncode == 0, result.stderr
    info = json.loads(result.stdout)
    assert info["family"] == family
    assert info["controller_firmware"] and info["fpga_firmware"]
    assert isinstance(info["cooler_set_point_celsius"], float)
    assert ("cooler_temperature_celsius" in info) == has_temperature

    text = kavri("info", str(index))
    assert text.returncode == 0
    assert "serial number         " + info["serial_number"] in text.stdout
    assert "cooler set point" in text.stdout


def test_acquire_all_writes_csv_and_plot(tmp_path):
    csv_path, plot_path = tmp_path / "spectra.csv", tmp_path / "spectra.svg"
    result = kavri("acquire", "--all", "--csv", str(csv_path), "--plot", str(plot_path))
    assert result.returncode == 0, result.stderr

    # The summary names each instrument and its strongest line first.
    assert result.stdout.count("strongest lines:") == 2
    strongest = [float(m) for m in re.findall(r"strongest lines:\n +(\d+\.\d+) nm", result.stdout)]
    assert strongest == pytest.approx([MERCURY_GREEN_NM] * 2, abs=0.5)

    with open(csv_path, newline="") as f:
        rows = list(csv.DictReader(f))
    assert list(rows[0])[:7] == ["instrument", "model", "serial_number", "spectrum", "pixel", "wavelength_nm", "counts"]
    for instrument in ("0", "1"):
        mine = [r for r in rows if r["instrument"] == instrument]
        assert len(mine) == 2048
        wavelengths = [float(r["wavelength_nm"]) for r in mine]
        assert wavelengths == sorted(wavelengths)
        assert all(0 <= float(r["counts"]) <= 65535 for r in mine)

    svg = ElementTree.parse(plot_path).getroot()
    ns = {"svg": "http://www.w3.org/2000/svg"}
    polylines = svg.findall(".//svg:polyline", ns)
    assert len(polylines) == 2
    assert all(len(p.get("points").split()) == 2048 for p in polylines)
    texts = [t.text for t in svg.iter("{http://www.w3.org/2000/svg}text")]
    assert "Wavelength (nm)" in texts and "Counts" in texts
    assert any(t and t.startswith("0: ") for t in texts) and any(t and t.startswith("1: ") for t in texts)
    assert "546.1" in texts  # the strongest line is labelled


def test_acquire_json_with_settings_and_count():
    result = kavri("acquire", "1", "--json", "--count", "3", "--integration-us", "20000", "--average", "2",
                   "--boxcar", "1", "--kind", "processed")
    assert result.returncode == 0, result.stderr
    run = json.loads(result.stdout)
    assert run["kind"] == "processed" and run["integration_us"] == 20000 and run["average"] == 2
    (instrument,) = run["instruments"]
    assert instrument["index"] == 1
    assert len(instrument["spectra"]) == 3
    assert all(len(s) == 2048 for s in instrument["spectra"])
    assert len(instrument["wavelengths_nm"]) == 2048
    assert instrument["lines"][0]["wavelength_nm"] == pytest.approx(MERCURY_GREEN_NM, abs=0.5)
    assert instrument["saturated_pixels"] == 0


def test_integration_time_scales_the_counts():
    def strongest(integration_us):
        result = kavri("acquire", "1", "--json", "--integration-us", str(integration_us))
        assert result.returncode == 0, result.stderr
        return json.loads(result.stdout)["instruments"][0]["lines"][0]["counts"]

    assert strongest(40000) > 1.5 * strongest(10000)


def test_saturation_is_reported():
    result = kavri("acquire", "1", "--integration-us", "2000000")
    assert result.returncode == 0, result.stderr
    assert "SATURATED" in result.stdout
    assert "warning: instrument 1 saturated" in result.stderr


def on_a_terminal(*arguments):
    """Runs kavri with stderr on a pseudo-terminal; answers the process and what the terminal got."""
    controller, terminal = pty.openpty()
    try:
        result = kavri(*arguments, stderr=terminal)
        os.close(terminal)
        terminal = None
        seen = b""
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the terminal's other end is closed
                break
            if not chunk:
                break
            seen += chunk
    finally:
        if terminal is not None:
            os.close(terminal)
        os.close(controller)
    return result, seen


# Runs longer than a second: three spectra 0.6 s apart, 300 EEPROM slots of 10 ms each.
@pytest.mark.parametrize("arguments, progress", [
    (["acquire", "0", "--count", "3", "--interval", "0.6"], rb"acquiring: instrument 0 [1-3]/3"),
    (["eeprom", "dump", "--slots", "300"], rb"reading EEPROM slot \d+ of 300"),
])
def test_progress_only_on_a_terminal(arguments, progress):
    quiet = kavri(*arguments)
    assert quiet.returncode == 0
    assert "\r" not in quiet.stderr and not re.search(progress.decode(), quiet.stderr)

    shown, seen = on_a_terminal(*arguments)
    assert shown.returncode == 0
    assert re.search(progress, seen), seen


@pytest.mark.parametrize("arguments, message", [
    (["info", "5"], "no instrument at index 5 (2 found: indices 0 to 1)"),
    (["acquire", "9"], "no instrument at index 9"),
    (["eeprom", "read", "0", "--index", "4"], "no instrument at index 4"),
    (["set", "shutter", "open", "-i", "2"], "no instrument at index 2"),
])
def test_bad_index_fails_with_exit_code_3(arguments, message):
    result = kavri(*arguments)
    assert result.returncode == 3
    assert message in result.stderr
    assert result.stdout == ""


def test_no_instrument_at_all():
    result = kavri("list", zelto=0, ocean=0)
    assert result.returncode == 3
    assert "no instrument found" in result.stderr


@pytest.mark.parametrize("arguments", [
    ["acquire", "--kind", "sideways"],
    ["acquire", "0", "--all"],
    ["acquire", "--count", "0"],
    ["eeprom", "write", "30"],
    ["set", "laser", "maybe"],
    ["frobnicate"],
    [],
])
def test_usage_errors_exit_with_2(arguments):
    assert kavri(*arguments).returncode == 2


@pytest.mark.parametrize("command", [
    [], ["list"], ["info"], ["acquire"], ["eeprom"], ["eeprom", "read"], ["eeprom", "dump"], ["eeprom", "write"],
    ["set"], ["set", "cooler"], ["set", "laser"], ["set", "shutter"], ["set", "gpio"],
])
def test_every_command_has_help(command):
    result = subprocess.run([CLI, *command, "--help"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            timeout=30)
    assert result.returncode == 0
    assert "Usage:" in result.stdout


def test_eeprom_write_needs_yes_and_leaves_the_slot_alone():
    result = kavri_script('"$1" eeprom write 30 ruined; echo "exit $?"; "$1" eeprom read 30')
    assert "add --yes to write it" in result.stderr
    assert result.stdout.splitlines() == ["exit 2", "(erased)"]


@pytest.mark.parametrize("index", [0, 1])
def test_eeprom_write_with_yes_then_read(index):
    result = kavri_script('"$1" eeprom write 30 "hello world" --yes -i %d && "$1" eeprom read 30 -i %d' % (index, index))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == '"hello world"'


def test_eeprom_dump_shows_identity_and_calibration():
    result = kavri("eeprom", "dump", "-i", "1")
    assert result.returncode == 0, result.stderr
    assert re.search(r'^slot 0: AQS~S10432$', result.stdout, re.M)
    assert re.search(r'^slot 1: [0-9.]+$', result.stdout, re.M)  # the constant wavelength coefficient


@pytest.mark.parametrize("arguments, text", [
    (["eeprom", "read", "256", "-i", "1"], "instrument 1 (QS2018, S10432) has no slot 256 (ocean family: slots 0 to 255)"),
    (["eeprom", "write", "300", "x", "--yes", "-i", "1"], "has no slot 300"),
    (["eeprom", "write", "30", "x" * 61, "--yes"], "a slot takes at most 60"),
    (["eeprom", "write", "30", "tab\there", "--yes"], "the text must be printable ASCII"),
])
def test_eeprom_refuses_what_does_not_fit(arguments, text):
    result = kavri(*arguments)
    assert result.returncode == 2
    assert text in result.stderr


def test_set_cooler_shows_in_info():
    result = kavri_script('"$1" set cooler 12.5 -i 0 && "$1" info 0 --json')
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("instrument 0: cooler set to 12.5 C\n")
    info = json.loads(result.stdout.split("\n", 1)[1])
    assert info["cooler_set_point_celsius"] == pytest.approx(12.5)


@pytest.mark.parametrize("arguments, code, text", [
    (["set", "shutter", "open"], 0, "instrument 0: shutter open"),
    (["set", "shutter", "closed", "-i", "1"], 0, "instrument 1: shutter closed"),
    (["set", "laser", "on", "--power", "300", "-i", "1"], 0, "instrument 1: laser on, power 300"),
    (["set", "gpio", "2", "1"], 0, "instrument 0: GPIO 2 set to 1"),
])
def test_set_accessories(arguments, code, text):
    result = kavri(*arguments)
    assert result.returncode == code
    assert text in (result.stdout if code == 0 else result.stderr)


def test_silent_instrument_is_named_with_the_libusb_error():
    result = kavri("acquire", "1", sim_options=["--silent", "1"])
    assert result.returncode == 1
    assert "instrument 1 (ocean): reading the model failed: LIBUSB_ERROR_TIMEOUT (-7)" in result.stderr

    listing = kavri("list", sim_options=["--silent", "1"])
    assert listing.returncode == 1
    assert listing.stdout.splitlines()[0].startswith("0  zelto  ")
    assert listing.stdout.splitlines()[1] == "1  ocean  (not answering) [transfer_failed]"


def test_unplugged_instrument_fails_the_run():
    result = kavri("acquire", "1", "--count", "50", sim_options=["--unplug-after", "1=50"])
    assert result.returncode == 1
    assert re.search(r"instrument 1 \(QS2018, S10432\): reading raw spectrum \d+ failed: "
                     r"LIBUSB_ERROR_(NO_DEVICE|IO|PIPE) \(-\d+\)", result.stderr)


def test_eeprom_dump_round_trips_through_kavri_sim(tmp_path, eeprom_file):
    # Text, a text that looks like a hex line, and raw bytes: all read back the same.
    source = eeprom_file("slot 30: hello world", "slot 31: hex 00 08 ff", "slot 29: hex 68 65 78 20 61")
    first = kavri("eeprom", "dump", "--slots", "40", "-o", str(tmp_path / "image.txt"), ocean=0,
                  sim_options=["--eeprom", "0=" + source])
    assert first.returncode == 0, first.stderr
    image = (tmp_path / "image.txt").read_text()
    assert "slot 30: hello world\n" in image and "slot 31: hex 00 08 ff\n" in image
    assert "slot 29: hex 68 65 78 20 61\n" in image  # "hex a" as text would read as bytes
    second = kavri("eeprom", "dump", "--slots", "40", ocean=0, sim_options=["--eeprom", "0=" + str(tmp_path / "image.txt")])
    assert second.returncode == 0, second.stderr

    def slots(text):
        return [line for line in text.splitlines() if not line.startswith("#")]
    assert slots(second.stdout) == slots(image)
    assert len(slots(image)) > 10  # identity and calibration came along


@pytest.mark.parametrize("line, shown", [
    ("slot 30: hello world", '"hello world"'),
    ("slot 30: hex 00 08 ff", "00 08 ff"),  # raw bytes that begin with a zero byte are no empty text
    ("slot 30: hex 00 00", "(empty)"),
])
def test_eeprom_read_shows_what_the_slot_holds(eeprom_file, line, shown):
    result = kavri("eeprom", "read", "30", ocean=0, sim_options=["--eeprom", "0=" + eeprom_file(line)])
    assert result.returncode == 0, result.stderr
    assert result.stdout == shown + "\n"


def test_get_reads_every_value_the_instrument_reports():
    result = kavri("get", "--all", "--json")
    assert result.returncode == 0, result.stderr
    zelto, ocean = json.loads(result.stdout)["instruments"]
    assert zelto["values"]["serial-number"] == "ZT24A0117"
    assert "averages" not in zelto["values"]  # zelto instruments have no query for it
    assert ocean["values"]["wavelength-range"] == "190.0-1034.8 nm"
    assert isinstance(ocean["values"]["averages"], int) and isinstance(ocean["values"]["balance"], list)

    one = kavri_script('"$1" get serial-number -i 1 && "$1" get cooler-set-point gpio-input')
    assert one.returncode == 0, one.stderr
    lines = one.stdout.splitlines()
    assert lines[0] == "S10432"  # one value: the bare value, for scripts
    assert lines[1] == "instrument 0 (ZT-UVN-2048, ZT24A0117)"
    assert re.match(r"  cooler-set-point +-?\d+\.\d$", lines[2])
    assert kavri("get", "integration-time").stderr == (
        "kavri: no instrument reports its integration-time: it is what was last set [not_supported]\n")


def test_info_for_several_instruments():
    result = kavri("info", "--all", "--json", zelto=2, ocean=1)
    assert result.returncode == 0, result.stderr
    assert [i["serial_number"] for i in json.loads(result.stdout)["instruments"]] == ["ZT24A0117", "ZT24A0118", "S10432"]
