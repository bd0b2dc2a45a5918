"""Every front end reports a refused setting with the same reason word, and with the exit
code (kavri) or HTTP status (kavri view) that reasons.json gives that word: the kavri
tool, the Python package, the live view's JSON and the Tango server's DevFailed.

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
}


def under_sim(*command):
    return kavri_test_sim.run(*command, zelto=None, ocean=None, sim_options=INSTRUMENTS, timeout=120)


@pytest.mark.parametrize("case", [name for name, c in CASES.items() if c["cli"]])
def test_kavri_ends_with_the_reason_word_and_its_exit_code(case):
    result = under_sim(CLI, *CASES[case]["cli"])
    word = CASES[case]["reason"]
    assert re.fullmatch(r"kavri: .+ \[(\w+)\]\n", result.stderr).group(1) == word, result.stderr
    assert result.returncode == kavri.REASONS[word]["exit"]


@pytest.mark.parametrize("case", CASES)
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


@pytest.mark.parametrize("case", CASES)
def test_the_view_answers_error_reason_and_status(view, case):
    status, _, text = view.request("PUT", "/api/instruments/0/settings", CASES[case]["view"])
    body = json.loads(text)
    word = CASES[case]["reason"]
    assert (body.get("reason"), body.get("status"), status) == (word, kavri.REASONS[word]["http"],
                                                                 kavri.REASONS[word]["http"]), text
    assert body["error"]


@pytest.mark.parametrize("case", CASES)
def test_tango_refuses_with_the_reason_word(case):
    result = under_sim(sys.executable, str(HERE / "refuse.py"), "tango", case)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout.splitlines()[-1])["reason"] == CASES[case].get("tango", CASES[case]["reason"])


def test_every_python_class_of_the_table_exists_and_carries_its_word():
    for word, row in kavri.REASONS.items():
        cls = getattr(kavri, row["python"], None) or getattr(builtins, row["python"])
        if cls is not kavri.KavriError and issubclass(cls, kavri.KavriError):
            assert cls.reason == word, row


# --- one dark taken at 100 ms, asked for at 20 ms, through every front end -------------------
# The rule lives in the acquisition core (and, in the same words, in the Python package):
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
