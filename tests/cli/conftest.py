"""What the kavri tool's tests share: running kavri under kavri-sim.

KAVRI_SIM and KAVRI_CLI name the two programs (the ctest sets them); KAVRI_NODE and
KAVRI_JCAMP_READER the JCAMP-DX reader, KAVRI_HDF5 and KAVRI_PNG whether this build writes
HDF5 files and PNG plots.
"""

import json
import os
import subprocess

import pytest

import kavri_test_sim
from kavri_test_sim import SIM

CLI = os.environ["KAVRI_CLI"]


def kavri(*arguments, zelto=1, ocean=1, sim_options=(), stderr=subprocess.PIPE, cwd=None, timeout=120):
    """Runs `kavri ARGUMENTS` under kavri-sim; answers the finished process."""
    return kavri_test_sim.run(CLI, *arguments, zelto=zelto, ocean=ocean, sim_options=sim_options, stderr=stderr,
                              cwd=cwd, timeout=timeout)


def kavri_script(script, zelto=1, ocean=1, sim_options=(), cwd=None, timeout=120):
    """Runs a shell script under one kavri-sim, so that its kavri calls share the instruments.
    The script reaches kavri as "$1" (and kavri-sim, for `ctl`, as "$2")."""
    return kavri_test_sim.run("sh", "-c", script, "sh", CLI, SIM, zelto=zelto, ocean=ocean, sim_options=sim_options,
                              cwd=cwd, timeout=timeout)


def json_lines(text):
    """Every line of a JSON Lines text, parsed (a line that is no JSON fails the test)."""
    return [json.loads(line) for line in text.splitlines() if line.strip()]


@pytest.fixture
def eeprom_file(tmp_path):
    """Writes an EEPROM image for kavri-sim --eeprom; answers its path."""
    def write(*lines):
        path = tmp_path / ("eeprom-%d.txt" % len(list(tmp_path.glob("eeprom-*"))))
        path.write_text("\n".join(lines) + "\n")
        return str(path)
    return write
