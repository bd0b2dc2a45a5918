"""kavri.calibrate(): the one fit of the session library through both callers, giving the
coefficients of `kavri calibrate` to the bit on the same spectrum, and a write that puts
every lamp line in place."""

import json

import pytest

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
        # One fit: the same doubles, not merely close ones.
        assert mine["coefficients"] == cli["coefficients_after"]
        assert mine["rms"] == cli["rms_nm"]
        assert mine["residuals"] == [line.get("residual_nm") for line in cli["lines"]]


MATRIX = """
import json
from kavri.calibrate import fit_spectrum, judge_range, library_table, load_lines, range_failures, threshold_failures
out = {}
for name in %r:
    cli = json.load(open(name))
    before = cli["wavelengths_before_nm"]
    fit = fit_spectrum(cli["spectrum"], before, load_lines(lamp=cli["lamp"]), order=cli["order"])
    judged = judge_range(fit, before)
    failures = threshold_failures(fit, len(before)) + range_failures(judged, 0.25, 10.0)
    out[name] = {"coefficients": fit.coefficients, "fates": [line.fate for line in fit.lines],
                 "residuals": [line.residual_nm for line in fit.lines], "bend": judged.bend_from_old_shape_nm,
                 "failures": [text.rsplit(" (", 1)[0] for text in failures],
                 "cli_table": list(library_table(cli["coefficients_after"], cli["fifth_order_form"], len(before)))}
print(json.dumps(out))
"""


def truth_deviation(before_table, after_table):
    """The largest distance of a table from the simulated optics (OFF_BY), any pixel."""
    return max(abs(after - (before * 0.997 - 1.5)) for before, after in zip(before_table, after_table))


# (lamp, fits that must meet the thresholds: (instrument, order)). Neon's lines lie in the
# red half: the lines used span less than the 60% the spread threshold asks.
@pytest.mark.parametrize("lamp, must_hold", [
    ("hg-ar", {(0, 3), (0, 4), (1, 3), (1, 4)}), ("xe", {(0, 3), (1, 3)}), ("ne", set()), ("kr", {(0, 3)}),
], ids=["hg-ar", "xe", "ne", "kr"])
def test_both_callers_give_one_fit_for_every_family_and_order(tmp_path, lamp, must_hold):
    """Both families, every order: kavri calibrate and kavri.calibrate's fit_spectrum on the
    spectrum the CLI took give the same coefficients, fates and verdict (the texts up to the
    option they name), and an accepted fit is within 0.25 nm of the simulated optics at
    every pixel."""
    runs = [(i, order) for i in (0, 1) for order in range(1, 6)]
    script = "; ".join('"$1" calibrate %d --lamp %s --order %d --json > cli-%d-%d.json; echo $? >> exits'
                       % (i, lamp, order, i, order) for i, order in runs)
    run = run_script(script, ["--lamp", "0=" + lamp, "--lamp", "1=" + lamp, *OFF_BY], cwd=tmp_path, timeout=300)
    assert run.returncode == 0, run.stderr
    exits = (tmp_path / "exits").read_text().split()
    assert len(exits) == len(runs), run.stderr
    made = ["cli-%d-%d.json" % run for run, code in zip(runs, exits) if code == "0"]
    # A fit the CLI could not make (too few lines for the order) is said, with exit 2.
    assert set(exits) <= {"0", "2"}, run.stderr
    python = run_python(MATRIX % made, cwd=tmp_path)
    assert python.returncode == 0, python.stderr
    mine = json.loads(python.stdout)
    accepted = []
    for name in made:
        cli = json.loads((tmp_path / name).read_text())
        assert mine[name]["coefficients"] == cli["coefficients_after"], name
        assert mine[name]["fates"] == [line["fate"] for line in cli["lines"]], name
        assert mine[name]["residuals"] == [line.get("residual_nm") for line in cli["lines"]], name
        assert mine[name]["bend"] == cli["range"]["bend_from_old_shape_nm"], name
        assert mine[name]["failures"] == [text.rsplit(" (", 1)[0] for text in cli["threshold_failures"]], name
        if cli["thresholds_met"]:
            accepted.append(name)
            assert truth_deviation(cli["wavelengths_before_nm"], mine[name]["cli_table"]) <= 0.25, name
    print("%s: %d of %d fits made, accepted: %s" % (lamp, len(made), len(runs), " ".join(accepted)))
    assert {"cli-%d-%d.json" % run for run in must_hold} <= set(accepted)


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


REFUSALS = """
import json, math
import kavri
out = {}
with kavri.Spectrometer(0) as s:
    for name, options in [("count=0", dict(count=0)), ("min_spread=nan", dict(min_spread=math.nan, write=True)),
                          ("order='3'", dict(order="3")), ("max_shift_nm=None", dict(max_shift_nm=None)),
                          ("min_lines=-1", dict(min_lines=-1)), ("backup=''", dict(backup="", write=True))]:
        try:
            kavri.calibrate(s, lamp="hg-ar", **options)
            out[name] = None
        except kavri.KavriError as error:
            out[name] = [type(error).__name__, error.reason]
    try:
        kavri.calibrate(s, lamp="kr", order=5, write=True, backup="refused.eeprom")
    except kavri.CalibrationError as error:
        out["kr-5"] = [error.reason, str(error).startswith("REFUSED"), error.fit.range.bend_from_old_shape_nm > 1]
print(json.dumps(out))
"""


def test_python_refuses_bad_options_before_measuring_and_a_fit_that_bends(tmp_path):
    log = tmp_path / "log"
    run = run_python(REFUSALS, ["--lamp", "0=kr", *OFF_BY, "--slot-write-log", str(log)], cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == {
        "count=0": ["OutOfRangeError", "out_of_range"], "min_spread=nan": ["InvalidValueError", "invalid_value"],
        "order='3'": ["InvalidValueError", "invalid_value"], "max_shift_nm=None": ["InvalidTypeError", "invalid_value"],
        "min_lines=-1": ["OutOfRangeError", "out_of_range"], "backup=''": ["InvalidValueError", "invalid_value"],
        "kr-5": ["out_of_range", True, True]}
    assert log.read_text() == "" and not (tmp_path / "refused.eeprom").exists()


JUDGE = """
import json
from kavri.calibrate import fit_spectrum, load_lines, judge_range, range_failures
fit = json.load(open("cli.json"))
mine = fit_spectrum(fit["spectrum"], fit["wavelengths_before_nm"], load_lines(lamp="kr"), order=fit["order"])
judged = judge_range(mine, fit["wavelengths_before_nm"])
print(json.dumps({"bend": judged.bend_from_old_shape_nm, "span": [judged.span_first, judged.span_last],
                  "failures": len(range_failures(judged, 0.25, 10.0))}))
"""


def test_python_judges_the_whole_range_as_the_cli_does(tmp_path):
    run = run_script('"$1" calibrate 0 --lamp kr --order 5 --json > cli.json', ["--lamp", "0=kr", *OFF_BY], cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    cli = json.loads((tmp_path / "cli.json").read_text())
    python = run_python(JUDGE, cwd=tmp_path)
    assert python.returncode == 0, python.stderr
    mine = json.loads(python.stdout)
    assert mine["span"] == cli["range"]["lines_span_pixels"]
    assert abs(mine["bend"] - cli["range"]["bend_from_old_shape_nm"]) < 1e-3
    assert mine["failures"] == 2 and len(cli["threshold_failures"]) == 2


def test_the_public_functions_carry_type_hints_that_resolve():
    import importlib
    import pathlib
    import typing

    import kavri
    module = importlib.import_module("kavri.calibrate")
    for function in (module.calibrate, module.fit_spectrum, module.judge_range, module.range_failures,
                     module.load_lines, module.threshold_failures, kavri.list_spectrometers, kavri.bus_changed):
        assert "return" in typing.get_type_hints(function), function.__name__
    assert typing.get_type_hints(module.calibrate)["count"] is int
    assert (pathlib.Path(module.__file__).parent / "py.typed").exists()
