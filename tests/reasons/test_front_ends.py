"""Every front end reports a refused setting, and an instrument that is unplugged, busy
or silent, with the same reason word, and with the exit code (kavri) or HTTP status
(kavri view) that reasons.json gives that word: the kavri tool (text and --json), the
Python package, the live view's JSON and the Tango server's DevFailed.

KAVRI_SIM, KAVRI_CLI, KAVRI_LIBRARY and PYTHONPATH come from the ctest, which runs the
Tango cases (-k tango) only in a build with KAVRI_TANGO=ON."""

import builtins
import json
import os
import pathlib
import re
import sys
import time

import pytest

import kavri
import kavri_test_sim

CLI = os.environ["KAVRI_CLI"]
HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "view"))
from conftest import View  # noqa: E402  (the view tests' own starter: port 0, reported address)

INSTRUMENTS = ("--zelto", "1", "--ocean", "1")

# One refused setting per row, as each front end asks for it; None where a front end has
# no such request.
CASES = {
    "integration_time": {
        "reason": "out_of_range",
        "cli": ["acquire", "-i", "0", "-t", "0", "-n", "1"],
        "view": {"integration_time_us": 0},
        # Tango refuses a write outside the attribute's min_value/max_value itself, before
        # the device sees it, with its own reason (docs/errors.md): what Tango GUIs and
        # clients expect, and the limits a user narrowed stay in force that way.
        "tango": "API_WAttrOutsideLimit",
    },
    "dark_correction": {
        "reason": "wrong_state",
        "cli": None,
        "view": {"subtract_dark": True},
    },
    # Instrument 0 has 2048 pixels: the widest boxcar is 2047.
    "boxcar_at_pixel_count": {
        "reason": "out_of_range",
        "cli": ["acquire", "-i", "0", "--boxcar", "2048", "-n", "1"],
        "view": {"boxcar": 2048},
        "tango": "API_WAttrOutsideLimit",
    },
    "boxcar_beyond_field": {
        "reason": "out_of_range",
        "cli": ["acquire", "-i", "0", "--boxcar", "70000", "-n", "1"],
        "view": {"boxcar": 70_000},
        "tango": "API_WAttrOutsideLimit",
    },
}


def under_sim(*command):
    return kavri_test_sim.run(*command, zelto=None, ocean=None, sim_options=INSTRUMENTS, timeout=120)


@pytest.mark.parametrize("case", list({name: c for name, c in CASES.items() if c["cli"]}))
def test_kavri_ends_with_the_reason_word_and_its_exit_code(case):
    result = under_sim(CLI, *CASES[case]["cli"])
    word = CASES[case]["reason"]
    assert re.fullmatch(r"kavri: .+ \[(\w+)\]\n", result.stderr).group(1) == word, result.stderr
    assert result.returncode == kavri.REASONS[word]["exit"]


@pytest.mark.parametrize("case", list(CASES))
def test_python_raises_the_class_of_the_reason(case):
    result = under_sim(sys.executable, str(HERE / "refuse.py"), "python", case)
    assert result.returncode == 0, result.stderr
    answer = json.loads(result.stdout.splitlines()[-1])
    word = CASES[case]["reason"]
    assert (answer["reason"], answer["class"]) == (word, kavri.REASONS[word]["python"])


def test_python_refusals_of_a_value_stay_value_errors():
    # Callers wrote `except ValueError` before the reasons existed.
    result = under_sim(sys.executable, str(HERE / "refuse.py"), "python", "integration_time")
    assert "ValueError" in json.loads(result.stdout.splitlines()[-1])["bases"]


@pytest.fixture(scope="module")
def view():
    running = View(INSTRUMENTS)
    yield running
    assert running.stop() == 0, running.process.stderr.read()


@pytest.mark.parametrize("case", list(CASES))
def test_the_view_answers_error_reason_and_status(view, case):
    status, _, text = view.request("PUT", "/api/instruments/0/settings", CASES[case]["view"])
    body = json.loads(text)
    word = CASES[case]["reason"]
    assert (body.get("reason"), body.get("status"), status) == (word, kavri.REASONS[word]["http"],
                                                                 kavri.REASONS[word]["http"]), text
    assert body["error"]


@pytest.mark.parametrize("case", list(CASES))
def test_tango_refuses_with_the_reason_word(case):
    result = under_sim(sys.executable, str(HERE / "refuse.py"), "tango", case)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout.splitlines()[-1])["reason"] == CASES[case].get("tango", CASES[case]["reason"])


# --- instrument 1 (S10432) made to fail by kavri-sim, through every front end -------------------
FAULTY = "S10432"
FAULTS = {
    # Unplugged while it is being opened: its identity read fails with LIBUSB_ERROR_NO_DEVICE.
    "unplugged": {"sim": ["--unplug-after", "1=12"], "reason": "not_connected"},
    # Claimed by another program: the open-all leaves it out.
    "busy": {"sim": ["--busy", "1"], "reason": "busy"},
    # Takes commands and never answers: LIBUSB_ERROR_TIMEOUT, a failed transfer.
    "silent": {"sim": ["--silent", "1"], "reason": "transfer_failed"},
}


def under_faulty_sim(fault, *command):
    return kavri_test_sim.run(*command, zelto=None, ocean=None, sim_options=(*INSTRUMENTS, *FAULTS[fault]["sim"]),
                              timeout=120)


def words_in(text):
    return re.findall(r"\[(\w+)\]$", text, re.M)


@pytest.mark.parametrize("fault", list(FAULTS))
def test_kavri_says_the_faults_word_in_every_command(fault):
    word = FAULTS[fault]["reason"]
    code = kavri.REASONS[word]["exit"]

    # Asked for by serial number: the instrument that may be it says why it is not there.
    acquired = under_faulty_sim(fault, CLI, "acquire", "--serial", FAULTY, "-n", "1")
    assert (words_in(acquired.stderr)[-1:], acquired.returncode) == ([word], code), acquired.stderr

    # Listed: instrument 0 as always; the failure with its word, and its exit status.
    listed = under_faulty_sim(fault, CLI, "list")
    assert listed.stdout.startswith("0  zelto  ZT-UVN-2048  ZT24A0117")
    assert (words_in(listed.stderr), listed.returncode) == ([word], code), listed.stderr

    as_json = under_faulty_sim(fault, CLI, "list", "--json")
    answer = json.loads(as_json.stdout)
    failed = [i for i in answer["instruments"] if "error" in i] + answer.get("refused", [])
    assert [f["reason"] for f in failed] == [word] and as_json.returncode == code, as_json.stdout


@pytest.mark.parametrize("fault", list(FAULTS))
def test_python_raises_the_faults_word(fault):
    result = under_faulty_sim(fault, sys.executable, str(HERE / "refuse.py"), "python", "fault")
    assert result.returncode == 0, result.stderr
    answer = json.loads(result.stdout.splitlines()[-1])
    word = FAULTS[fault]["reason"]
    assert (answer["reason"], answer["class"]) == (word, kavri.REASONS[word]["python"]), answer


@pytest.mark.parametrize("fault", list(FAULTS))
def test_the_view_answers_the_faults_word_and_status(fault):
    running = View((*INSTRUMENTS, *FAULTS[fault]["sim"]))
    try:
        shown = [i["serial_number"] for i in running.json("GET", "/api/instruments")["instruments"]]
        status, _, text = running.request("GET", "/api/instruments/1/spectrum")
    finally:
        assert running.stop() == 0
    assert shown == ["ZT24A0117"]
    body = json.loads(text)
    word = FAULTS[fault]["reason"]
    assert (body["reason"], body["status"], status) == (word, kavri.REASONS[word]["http"],
                                                        kavri.REASONS[word]["http"]), text


@pytest.mark.parametrize("fault", list(FAULTS))
def test_tango_says_the_faults_word(fault):
    result = under_faulty_sim(fault, sys.executable, str(HERE / "refuse.py"), "tango", "fault")
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout.splitlines()[-1])["reason"] == FAULTS[fault]["reason"], result.stdout


def test_every_python_class_of_the_table_exists_and_carries_its_word():
    for word, row in kavri.REASONS.items():
        cls = getattr(kavri, row["python"], None) or getattr(builtins, row["python"])
        if cls is not kavri.KavriError and issubclass(cls, kavri.KavriError):
            assert cls.reason == word, row


# --- one dark taken at 100 ms, asked for at 20 ms, through every front end -------------------
# The rule lives in the acquisition core (Python and Tango reach it through the session library):
# each front end refuses with settings_mismatch and names the setting that differs.
DIFFERENCE = "integration time 100000 us, here 20000 us"
MISMATCH = kavri.REASONS["settings_mismatch"]


def test_kavri_acquire_refuses_a_dark_file_of_other_settings_before_acquiring(tmp_path):
    dark = tmp_path / "dark.csv"
    taken = under_sim(CLI, "acquire", "-i", "0", "-t", "100ms", "-n", "2", "--csv", str(dark))
    assert taken.returncode == 0, taken.stderr
    out = tmp_path / "out.csv"
    refused = under_sim(CLI, "acquire", "-i", "0", "-t", "20ms", "-n", "1", "--dark-file", str(dark), "--csv", str(out))
    last = refused.stderr.splitlines()[-1]
    assert refused.returncode == MISMATCH["exit"] and last.endswith("[settings_mismatch]"), refused.stderr
    assert DIFFERENCE in last and str(dark) in last
    assert not out.exists()  # refused before anything was acquired (or any file opened)

    # A file of an older kavri (the first seven columns only) does not say its settings.
    old = tmp_path / "old.csv"
    old.write_text("".join(",".join(line.split(",")[:7]) + "\n" for line in dark.read_text().splitlines()))
    unknown = under_sim(CLI, "acquire", "-i", "0", "-t", "100ms", "-n", "1", "--dark-file", str(old))
    assert unknown.returncode == MISMATCH["exit"], unknown.stderr
    assert "does not say its integration time, averages, boxcar, kind" in unknown.stderr.splitlines()[-1]

    # At the settings it was taken with, the same file is applied.
    applied = under_sim(CLI, "acquire", "-i", "0", "-t", "100ms", "-n", "1", "--dark-file", str(dark), "--csv", str(out))
    assert applied.returncode == 0, applied.stderr
    assert ",dark-corrected," in out.read_text().splitlines()[1]


def test_python_refuses_a_dark_of_other_settings():
    result = under_sim(sys.executable, str(HERE / "refuse.py"), "python", "dark_settings")
    answer = json.loads(result.stdout.splitlines()[-1])
    assert (answer["reason"], answer["class"]) == ("settings_mismatch", MISMATCH["python"]), answer
    assert DIFFERENCE in answer["message"]


def test_tango_refuses_a_dark_of_other_settings():
    result = under_sim(sys.executable, str(HERE / "refuse.py"), "tango", "dark_settings")
    assert result.returncode == 0, result.stderr
    answer = json.loads(result.stdout.splitlines()[-1])
    assert answer["reason"] == "settings_mismatch" and DIFFERENCE in answer["message"], answer


def test_the_view_leaves_a_dark_of_old_settings_out_and_refuses_it():
    view = View(INSTRUMENTS)  # its own: the shared one's instrument 0 must stay without a dark
    try:
        check_the_view(view)
    finally:
        assert view.stop() == 0


def check_the_view(view):
    def newest(after=-1):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            status, _, text = view.request("GET", "/api/instruments/0/spectrum")
            if status == 200 and json.loads(text)["sequence"] > after:
                return json.loads(text)
            time.sleep(0.05)
        raise AssertionError("no new spectrum within 30 s")

    def state():
        return next(s for s in view.json("GET", "/api/instruments")["instruments"] if s["index"] == 0)

    assert view.request("PUT", "/api/instruments/0/settings", {"integration_time_us": 100_000})[0] == 200
    assert view.request("POST", "/api/instruments/0/dark")[0] == 202
    deadline = time.monotonic() + 30
    while not (spectrum := newest())["kind"] == "dark-corrected":
        assert time.monotonic() < deadline, "the dark was not applied within 30 s"

    # Taken: the dark no longer fits, and the spectra and the notice say so.
    assert view.request("PUT", "/api/instruments/0/settings", {"integration_time_us": 20_000})[0] == 200
    deadline = time.monotonic() + 30
    while (spectrum := newest(spectrum["sequence"]))["settings"]["integration_time_us"] != 20_000:
        assert time.monotonic() < deadline, "20 ms did not reach the spectra within 30 s"
    assert spectrum["kind"] == "raw"
    now = state()
    assert not now["dark_applied"] and DIFFERENCE in now["message"], now

    status, _, text = view.request("PUT", "/api/instruments/0/settings", {"subtract_dark": True})
    body = json.loads(text)
    assert (status, body["reason"]) == (MISMATCH["http"], "settings_mismatch") and DIFFERENCE in body["error"], text


def test_the_view_says_no_spectrum_yet_before_an_instruments_first():
    # Instrument 1 is identified, then leaves the bus as its first settings go out: it is
    # shown, failed and not connected, and has no spectrum for the view to give.
    running = View((*INSTRUMENTS, "--unplug-after", "1=30"))
    try:
        deadline = time.monotonic() + 30
        while (state := running.json("GET", "/api/instruments")["instruments"][1])["reason"] is None:
            assert time.monotonic() < deadline, "instrument 1 did not fail within 30 s"
            time.sleep(0.05)
        status, headers, text = running.request("GET", "/api/instruments/1/spectrum")
    finally:
        assert running.stop() == 0
    assert (state["serial_number"], state["reason"]) == (FAULTY, "not_connected"), state
    body = json.loads(text)
    word = "no_spectrum_yet"
    assert (body["reason"], status) == (word, kavri.REASONS[word]["http"]), text
    assert dict(headers).get("Retry-After") == "1"
