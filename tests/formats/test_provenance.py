"""Provenance: a run corrected with a dark file and a reference file (kavri acquire under
kavri-sim, --output absorbance --keep-raw), read back by readers nobody here wrote: h5py
finds both spectra in the HDF5 file with their settings, count, times, file names and
SHA-256; csv, json and jcampconverter find them named in every spectrum's metadata (the
wide CSV's in its per-spectrum '#' lines). The
numbers agree with the files they came from, re-derive the absorbance from the raw
counts, and match what the simulated instrument renders: a dark of its electronic offset
and dark current (800 + 0.05 * 100 ms * 100 ms = 1300 counts at 100 ms), and with no
sample in the light an absorbance of 0.

KAVRI_SIM and KAVRI_CLI come from the ctest; without them (a build without the tools)
the module is skipped."""
import csv
import hashlib
import json
import math
import os

import numpy
import pytest

import kavri_test_sim

from test_formats import READERS, run_jcampconverter

SIM, CLI = os.environ.get("KAVRI_SIM"), os.environ.get("KAVRI_CLI")
pytestmark = pytest.mark.skipif(not SIM or not CLI, reason="needs kavri-sim and kavri (KAVRI_SIM, KAVRI_CLI)")

DARK_TRUTH = 800 + 0.05 * 100 * 100  # counts per pixel at 100 ms, shutter closed
LINE_NM = 546.07                     # the lamp's strongest line


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    here = tmp_path_factory.mktemp("provenance")
    outputs = ["--csv", "s.csv", "--csv-wide", "w.csv", "--jsonl", "s.jsonl", "--jcamp", "s.jdx"] + (["--hdf5", "s.h5"] if "hdf5" in READERS else [])
    script = " && ".join([
        '"$0" set shutter closed', '"$0" acquire -n 2 --csv dark.csv --csv-wide dark-wide.csv', '"$0" set shutter open',
        '"$0" acquire -n 3 --csv ref.csv',
        '"$0" acquire -n 2 --dark-file dark.csv --reference ref.csv --output absorbance --keep-raw ' + " ".join(outputs),
        '"$0" acquire -n 1 --dark --jsonl in-run.jsonl --csv-wide in-run-wide.csv'])
    done = kavri_test_sim.run("sh", "-c", script, CLI, ocean=0, cwd=here, timeout=120)
    assert done.returncode == 0, done.stderr
    return here


def csv_spectra(path):
    """{spectrum: (wavelengths, counts, settings of its first row)} of a long CSV file."""
    spectra = {}
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            nm, counts, first = spectra.setdefault(int(row["spectrum"]), ([], [], row))
            nm.append(float(row["wavelength_nm"]))
            counts.append(float(row["counts"]))
    return spectra


def file_truth(run, name):
    """What names a correction file, as its own rows and bytes say."""
    spectra = csv_spectra(run / name)
    rows = [first for _, _, first in spectra.values()]
    return {"source": "file", "file": name, "sha256": hashlib.sha256((run / name).read_bytes()).hexdigest(),
            "spectra": len(spectra), "started": min(r["started"] for r in rows), "ended": max(r["ended"] for r in rows),
            "integration_time_us": 100000, "averages": 1, "boxcar": 0, "kind": "raw",
            "values": numpy.mean([counts for _, counts, _ in spectra.values()], axis=0)}


def check_named(named, truth):
    for field in ("source", "file", "sha256", "spectra", "started", "ended", "integration_time_us", "averages",
                  "boxcar", "kind"):
        assert str(named[field]) == str(truth[field]), (field, named, truth)


def test_hdf5_holds_dark_reference_and_raw_counts(run):
    if "hdf5" not in READERS:
        pytest.skip("no HDF5 writer or h5py in this build")
    import h5py
    dark, reference = file_truth(run, "dark.csv"), file_truth(run, "ref.csv")
    with h5py.File(run / "s.h5", "r") as f:
        data = f["entry/data_0-ZT24A0117"]
        for name, truth in (("dark", dark), ("reference", reference)):
            group = data[name]
            assert group.attrs["NX_class"] == b"NXcollection"
            named = {key: (group[key][()].decode() if isinstance(group[key][()], bytes) else int(group[key][()]))
                     for key in group if key != "values"}
            check_named(named, truth)
            numpy.testing.assert_allclose(group["values"][()], truth["values"], rtol=1e-12)
        assert abs(data["dark/values"][()].mean() - DARK_TRUTH) < 10
        values, raw = data["values"][()], data["raw_counts"][()]
        assert values.shape == raw.shape == (2, 2048)
        assert [k.decode() for k in data["kind"][()]] == ["absorbance", "absorbance"]
        # The file alone re-derives its absorbance.
        d, r = data["dark/values"][()], data["reference/values"][()]
        with numpy.errstate(divide="ignore", invalid="ignore"):
            again = -numpy.log10((raw - d) / (r - d))
        lit = (r - d) > 1000
        numpy.testing.assert_allclose(values[:, lit], again[:, lit], rtol=1e-12, atol=1e-15)
        # No sample in the light: the truth is 0 where the lamp shines.
        line = int(numpy.argmin(abs(data["wavelength"][()] - LINE_NM)))
        assert abs(values[:, line]).max() < 0.005, values[:, line]
        assert numpy.nanmedian(abs(values[:, lit])) < 0.02


def test_csv_and_jsonl_name_them_and_keep_the_raw_counts(run):
    dark, reference = file_truth(run, "dark.csv"), file_truth(run, "ref.csv")
    with open(run / "s.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    for row in rows[:: 997]:
        for name, truth in (("dark", dark), ("reference", reference)):
            check_named(dict(part.split("=", 1) for part in row[name].split("; ")), truth)
    line = min(range(2048), key=lambda i: abs(float(rows[i]["wavelength_nm"]) - LINE_NM))
    raw_line = float(rows[line]["raw_counts"])
    assert abs(float(rows[line]["counts"])) < 0.005 and raw_line > DARK_TRUTH + 10000

    with open(run / "s.jsonl") as f:
        lines = [json.loads(text) for text in f]
    assert len(lines) == 2
    for spectrum in lines:
        check_named(spectrum["dark"], dark)
        check_named(spectrum["reference"], reference)
        assert spectrum["raw_values"][line] > DARK_TRUTH + 10000
    assert lines[0]["raw_values"][line] == raw_line  # the same spectrum in both files

    # A dark the run took itself: no file, the instrument's settings, the simulator's dark.
    with open(run / "in-run.jsonl") as f:
        spectrum = json.loads(f.readline())
    assert spectrum["kind"] == "dark-corrected" and spectrum["reference"] is None
    assert spectrum["dark"]["source"] == "run" and spectrum["dark"]["file"] == "" and spectrum["dark"]["spectra"] == 1
    assert spectrum["dark"]["integration_time_us"] == 100000


def test_jcamp_names_them_in_user_labels(run):
    if "jcamp" not in READERS:
        pytest.skip("no node with jcampconverter")
    dark, reference = file_truth(run, "dark.csv"), file_truth(run, "ref.csv")
    blocks = run_jcampconverter(run / "s.jdx")["blocks"]
    assert len(blocks) == 2
    for block in blocks:
        meta = block["meta"]
        for prefix, truth in (("DARK", dark), ("REFERENCE", reference)):
            named = {field: meta[prefix + " " + field.upper().replace("_", " ")]
                     for field in ("source", "file", "sha256", "spectra", "started", "ended", "integration_time_us",
                                   "averages", "boxcar", "kind")}
            check_named(named, truth)
        line = int(numpy.argmin(abs(numpy.array(block["x"]) - LINE_NM)))
        assert abs(block["y"][line]) < 0.005 and not math.isnan(block["y"][line])


def wide_metadata(path):
    """The per-spectrum '#' lines of a wide CSV file: {name: [one cell per spectrum]}."""
    meta = {}
    with open(path, newline="") as f:
        for line in f:
            if not line.startswith("# "):
                break
            if ": " not in line.split(",", 1)[0]:
                cells = next(csv.reader([line[2:].rstrip("\n")]))
                meta[cells[0]] = cells[1:]
    return meta


def named_cell(cell):
    return dict(part.split("=", 1) for part in cell.split("; "))


def test_the_wide_csv_names_them_per_spectrum(run):
    dark, reference = file_truth(run, "dark.csv"), file_truth(run, "ref.csv")
    meta = wide_metadata(run / "w.csv")
    assert meta["spectrum"] == ["0", "1"] and meta["kind"] == ["absorbance", "absorbance"]
    for name, truth in (("dark", dark), ("reference", reference)):
        assert len(meta[name]) == 2
        for cell in meta[name]:
            check_named(named_cell(cell), truth)
    # The same cells as the long CSV's, spectrum for spectrum.
    with open(run / "s.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert [rows[0]["dark"], rows[2048]["dark"]] == meta["dark"]
    assert [rows[0]["reference"], rows[2048]["reference"]] == meta["reference"]
    with open(run / "w.csv") as f:
        lines = [text for text in f if not text.startswith("#")]
    assert lines[0] == "wavelength_nm,0,1\n"
    table = numpy.loadtxt(lines[1:], delimiter=",")
    line = int(numpy.argmin(abs(table[:, 0] - LINE_NM)))
    assert abs(table[line, 1]) < 0.005 and table[line, 1] == float(rows[line]["counts"])

    # A dark the run took itself, with no reference: its cell says so and none is named.
    meta = wide_metadata(run / "in-run-wide.csv")
    assert meta["kind"] == ["dark-corrected"] and "reference" not in meta
    named = named_cell(meta["dark"][0])
    assert named["source"] == "run" and named["file"] == "" and named["spectra"] == "1"
    assert named["integration_time_us"] == "100000"

    # Nothing corrected: the file has only the lines it always had.
    meta = wide_metadata(run / "dark-wide.csv")
    assert meta["kind"] == ["raw", "raw"] and "dark" not in meta and "reference" not in meta
