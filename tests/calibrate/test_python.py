"""kavri.calibrate(): the same fit as `kavri calibrate` on the same spectrum, and a write
that puts every lamp line in place."""

import json

from conftest import HG_AR, OFF_BY, run_python, run_script

AGREE = """
import json, sys
from kavri.calibrate import fit_spectrum, load_lines, threshold_failures
fit = json.load(open("cli.json"))
table = load_lines(lamp="hg-ar")
mine = fit_spectrum(fit["spectrum"], fit["wavelengths_before_nm"], table, order=fit["order"])
print(json.dumps({"coefficients": mine.coefficients, "fates": [l.fate for l in mine.lines],
                  "residuals": [l.residual_nm for l in mine.lines], "rms": mine.rms_nm,
                  "table": list(mine.wavelengths(fit["pixel_count"])),
                  "failures": threshold_failures(mine, fit["pixel_count"])}))
"""


def test_python_fits_the_spectrum_the_cli_fitted_the_same_way(tmp_path):
    sim = [*HG_AR, *OFF_BY, "--ghost", "0=620:200", "--missing", "0=435.833"]
    for instrument, order in ((0, 5), (1, 3)):
        run = run_script('"$1" calibrate %d --lamp hg-ar --order %d --json -t 220ms > cli.json' % (instrument, order),
                         sim, cwd=tmp_path)
        assert run.returncode == 0, run.stderr
        cli = json.loads((tmp_path / "cli.json").read_text())
        python = run_python(AGREE, cwd=tmp_path)
        assert python.returncode == 0, python.stderr
        mine = json.loads(python.stdout)
        assert mine["fates"] == [line["fate"] for line in cli["lines"]]
        assert mine["failures"] == [] and cli["thresholds_met"]
        assert abs(mine["rms"] - cli["rms_nm"]) < 1e-6
        # The two least-squares solvers differ in the last bits only.
        table = cli["wavelengths_before_nm"]
        from_cli = [sum(c * i ** k for k, c in enumerate(cli["coefficients_after"])) for i in range(len(table))]
        assert max(abs(a - b) for a, b in zip(mine["table"], from_cli)) < 1e-6


WRITE = """
import json
import kavri
with kavri.Spectrometer(%d) as s:
    try:
        kavri.calibrate(s, lamp="hg-ar", write=True, backup="refused.eeprom", max_rms_nm=1e-6)
    except kavri.CalibrationError as error:
        refused = error.reason
    fit = kavri.calibrate(s, lamp="hg-ar", order=%d, write=True, backup="saved.eeprom")
    table = [float(v) for v in s.wavelengths()]
    print(json.dumps({"refused": refused, "written": fit.written, "rms": fit.rms_nm,
                      "same": table == [float(v) for v in fit.wavelengths(len(table))]}))
"""


def test_python_writes_only_when_asked_and_the_fit_is_good(tmp_path):
    for instrument, order in ((0, 4), (1, 5)):
        run = run_python(WRITE % (instrument, order), [*HG_AR, *OFF_BY, "--slot-write-log", str(tmp_path / "log")],
                         cwd=tmp_path)
        assert run.returncode == 0, run.stderr
        result = json.loads(run.stdout)
        assert result == {"refused": "out_of_range", "written": True, "rms": result["rms"], "same": True}
        assert result["rms"] < 0.02
        assert not (tmp_path / "refused.eeprom").exists() and (tmp_path / "saved.eeprom").exists()
        written = {int(line.split()[1]) for line in (tmp_path / "log").read_text().splitlines()}
        assert written == ({21, 22, 23, 24, 25, 26} if instrument == 0 else {1, 2, 3, 4, 19, 20})
