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
import subprocess
import sys

import pytest

import kavri

SIM = os.environ["KAVRI_SIM"]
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
    return subprocess.run([SIM, *INSTRUMENTS, "--", *command], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=120)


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
