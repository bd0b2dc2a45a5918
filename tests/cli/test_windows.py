"""kavri driver-inf: the Windows driver file for the spectrometers on the bus."""

import pathlib
import re

import pytest

from conftest import kavri

VERSION = (pathlib.Path(__file__).resolve().parents[2] / "VERSION").read_text().split()[0]


def inf_sections(text):
    """{section: [lines]} of an .inf text, comments and blank lines left out."""
    sections, current = {}, None
    for line in text.split("\r\n"):
        line = line.split(";", 1)[0].strip() if not line.startswith("HKR") else line.strip()
        if not line:
            continue
        if line.startswith("["):
            current = sections.setdefault(line.strip("[]"), [])
        else:
            current.append(line)
    return sections


@pytest.mark.parametrize("zelto, ocean, expected", [
    (1, 0, ["USB\\VID_088D&PID_5A10"]),
    (0, 1, ["USB\\VID_2F4B&PID_4010"]),
    (2, 1, ["USB\\VID_088D&PID_5A10", "USB\\VID_2F4B&PID_4010"]),  # one line per product id
])
def test_driver_inf_binds_what_is_on_the_bus(tmp_path, zelto, ocean, expected):
    inf = tmp_path / "kavri-winusb.inf"
    done = kavri("driver-inf", "-o", str(inf), zelto=zelto, ocean=ocean)
    assert done.returncode == 0, done.stderr
    raw = inf.read_bytes()
    assert raw.count(b"\n") == raw.count(b"\r\n") > 40  # CRLF throughout
    text = raw.decode("ascii")
    assert "@" not in text
    sections = inf_sections(text)
    # The same devices in each of the three [Devices...] sections the comment names.
    for platform in ("NTx86", "NTamd64", "NTarm64"):
        ids = [line.split(",")[1].strip() for line in sections["Devices." + platform]]
        assert ids == expected, platform
    assert "three [Devices...] sections" in text
    strings = {line.split("=")[0].strip() for line in sections["Strings"]}
    names = {line.split("=")[0].strip().strip("%") for line in sections["Devices.NTx86"]}
    assert names <= strings
    driver_ver = next(line for line in sections["Version"] if line.startswith("DriverVer"))
    assert re.fullmatch(r"DriverVer\s*=\s*\d\d/\d\d/\d{4}," + re.escape(VERSION) + r"\.0", driver_ver)
    for line in expected:
        assert line[4:].lower().replace("vid_", "").replace("&pid_", ":") in done.stdout


def test_driver_inf_without_instruments_writes_nothing(tmp_path):
    inf = tmp_path / "kavri-winusb.inf"
    done = kavri("driver-inf", "-o", str(inf), zelto=0, ocean=0)
    assert done.returncode == 3
    assert "[no_such_instrument]" in done.stderr
    assert not inf.exists()
