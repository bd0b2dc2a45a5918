"""Running kavri (or Python) under kavri-sim with instruments whose EEPROM calibration is
off: the optics put the light 1.5 nm lower and 0.3% narrower than the EEPROM says."""

import json
import os
import sys

import kavri_test_sim
from kavri_test_sim import SIM  # noqa: F401  (the tests name it in their scripts)

CLI = os.environ["KAVRI_CLI"]
LAMPS = os.environ["KAVRI_LAMPS"]

# True wavelength = EEPROM wavelength * 0.997 - 1.5 nm, for both instruments.
OFF_BY = ["--optics-offset", "0=-1.5,0.997", "--optics-offset", "1=-1.5,0.997"]
HG_AR = ["--lamp", "0=hg-ar", "--lamp", "1=hg-ar"]


def reference_lines(name="hg-ar"):
    lines = []
    with open(os.path.join(LAMPS, name + ".lines")) as table:
        for line in table:
            words = line.split("#")[0].split()
            if words:
                lines.append((float(words[0]), float(words[1])))
    return lines


def isolated_lines(name="hg-ar", width_nm=2.85):
    """The lines no neighbour merges with at the simulated resolution (the rule the fit uses)."""
    lines = reference_lines(name)
    return [nm for nm, strength in lines
            if not any(other != nm and abs(other - nm) < 1.5 * width_nm and s >= 0.1 * strength
                       for other, s in lines)]


def run_script(script, sim_options=(), cwd=None, timeout=120):
    """Runs a shell script under one kavri-sim (1 zelto, 1 Ocean-compatible): "$1" is kavri."""
    return kavri_test_sim.run("sh", "-c", script, "sh", CLI, sim_options=sim_options, cwd=cwd, timeout=timeout)


def run_python(code, sim_options=(), cwd=None, timeout=120):
    return kavri_test_sim.run(sys.executable, "-c", code, sim_options=sim_options, cwd=cwd, timeout=timeout)


def json_documents(text):
    """The JSON documents of a script's output, one per line."""
    return [json.loads(line) for line in text.splitlines() if line.startswith("{")]
