"""The file writers, read back by readers nobody here wrote.

kavri_write_records writes made-up records (two instruments, a NaN, a spectrum cut
short, a model name with a comma and quotes) through a writer; each test reads the file
with the format's own reader (csv and json from Python's library, numpy, jcampconverter
under node, h5py) and compares every number and every metadata field with the records
as the probe dumps them in plain JSON. Then the same after SIGINT/SIGTERM, after the
process ends without closing the writer, and on a full disk.
"""
import csv
import json
import math
import os
import signal
import subprocess
import time

import numpy
import pytest

PROBE = os.environ["KAVRI_WRITE_RECORDS"]
NODE = os.environ.get("KAVRI_NODE", "node")
READERS = set(os.environ.get("KAVRI_FORMAT_READERS", "csv,jsonl").split(","))
HERE = os.path.dirname(os.path.abspath(__file__))

# The formats whose reader this build has, with what a test passes the probe.
FORMATS = [f for f in ("csv", "csv-wide", "jsonl", "jcamp", "hdf5")
           if (f if f != "csv-wide" else "csv") in READERS]
SERIALS = ("ZT24A0117", "S10432")
FIELDS = ("index", "family", "model", "serial_number", "sequence", "started", "ended",
          "integration_time_us", "averages", "boxcar", "kind", "status", "complete")


def probe(*args, **kwargs):
    return subprocess.run([PROBE, *map(str, args)], capture_output=True, text=True, timeout=60, **kwargs)


def reference(tmp_path, count, *variant):
    path = tmp_path / "reference.json"
    assert probe("reference", count, path, *variant).returncode == 0
    records = json.loads(path.read_text())
    for r in records:
        r["values"] = [math.nan if v is None else v for v in r["values"]]
    return records


def target(tmp_path, fmt):
    return tmp_path / {"csv": "out.csv", "csv-wide": "wide.csv", "jsonl": "out.jsonl",
                       "jcamp": "out.jdx", "hdf5": "out.h5"}[fmt]


def probe_args(fmt):
    return ["--per-instrument"] if fmt == "csv-wide" else []


def boolean(text):
    assert text in ("true", "false"), text
    return text == "true"


# --- readers: each answers the records it finds, as dicts with the reference's keys ---

def read_csv_long(path):
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    records = {}
    for row in rows:
        key = (row["instrument"], row["serial_number"], int(row["spectrum"]))
        r = records.setdefault(key, {
            "index": int(row["instrument"]), "family": row["family"], "model": row["model"],
            "serial_number": row["serial_number"], "sequence": int(row["spectrum"]),
            "started": row["started"], "ended": row["ended"],
            "integration_time_us": int(row["integration_time_us"]), "averages": int(row["averages"]),
            "boxcar": int(row["boxcar"]), "kind": row["kind"], "status": int(row["status"]),
            "complete": boolean(row["complete"]), "wavelengths_nm": [], "values": []})
        assert int(row["pixel"]) == len(r["values"])
        r["wavelengths_nm"].append(float(row["wavelength_nm"]) if row["wavelength_nm"] else None)
        r["values"].append(float(row["counts"]))
    return list(records.values())


def read_csv_wide(path):
    """One instrument's file: '#' lines of metadata, then the table (numpy reads it)."""
    meta = {}
    comments = 0
    with open(path) as f:
        for line in f:
            if not line.startswith("# "):
                break
            comments += 1
            name, _, value = line[2:].rstrip("\n").partition(": ")
            if value:
                meta[name] = value
            else:
                cells = next(csv.reader([line[2:]]))
                meta[cells[0]] = cells[1:]
    table = numpy.genfromtxt(path, delimiter=",", skip_header=comments, names=True, deletechars="",
                             dtype=float)
    names = table.dtype.names
    assert names[0] == "wavelength_nm" and list(names[1:]) == meta["spectrum"]
    records = []
    for column, sequence in enumerate(meta["spectrum"]):
        records.append({
            "index": int(meta["instrument"]), "family": meta["family"], "model": meta["model"],
            "serial_number": meta["serial_number"], "sequence": int(sequence),
            "started": meta["started"][column], "ended": meta["ended"][column],
            "integration_time_us": int(meta["integration_time_us"][column]),
            "averages": int(meta["averages"][column]), "boxcar": int(meta["boxcar"][column]),
            "kind": meta["kind"][column], "status": int(meta["status"][column]),
            "complete": boolean(meta["complete"][column]),
            "wavelengths_nm": list(table["wavelength_nm"]), "values": list(table[sequence])})
    return records


def read_csv_wide_files(path):
    """One file per instrument, named by its index and serial number."""
    records = []
    for one in sorted(path.parent.glob(f"{path.stem}-*{path.suffix}")):
        if ".partial-" not in one.name:
            records += read_csv_wide(one)
    return records


def read_jsonl(path):
    records = []
    with open(path) as f:
        for line in f:
            j = json.loads(line)
            r = {**j["instrument"], **{k: j[k] for k in FIELDS if k in j}}
            r["wavelengths_nm"] = j["wavelengths_nm"]
            r["values"] = [math.nan if v is None else v for v in j["values"]]
            records.append(r)
    return records


def run_jcampconverter(path):
    out = subprocess.run([NODE, os.path.join(HERE, "read_jcamp.mjs"), str(path)],
                         capture_output=True, text=True, timeout=60, cwd=HERE)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def read_jcamp(path, link=True):
    result = run_jcampconverter(path)
    if link:
        assert result["link_blocks"] == len(result["blocks"])
    records = []
    for b in result["blocks"]:
        m, info = b["meta"], b["info"]
        assert info["JCAMPDX"] == 5.01 and info["DATATYPE"] == "UV/VIS SPECTRUM"
        assert info["NPOINTS"] == len(b["y"])
        records.append({
            "index": m["INSTRUMENT INDEX"], "family": m["FAMILY"], "model": str(m["MODEL"]),
            "serial_number": str(m["SERIAL NUMBER"]), "sequence": m["SEQUENCE"],
            "started": m["STARTED"], "ended": m["ENDED"],
            "integration_time_us": m["INTEGRATION TIME US"], "averages": m["AVERAGES"],
            "boxcar": m["BOXCAR"], "kind": m["KIND"], "status": m["STATUS"],
            "complete": m["COMPLETE"], "wavelengths_nm": b["x"],
            "values": [math.nan if v is None else v for v in b["y"]]})
        assert info["LONGDATE"].replace("/", "-").replace(" ", "T", 1).startswith(m["STARTED"][:26])
    return records


def read_hdf5(path):
    import h5py
    records = []
    with h5py.File(path, "r") as f:
        assert f.attrs["NX_class"] == b"NXroot" and f.attrs["default"] == b"entry"
        entry = f["entry"]
        assert entry.attrs["NX_class"] == b"NXentry"
        assert entry.attrs["default"].decode() in entry
        for name in sorted(entry):
            if not name.startswith("data_"):
                continue
            data = entry[name]
            instrument = entry[data.attrs["instrument"].decode()]
            assert name == "data_%d-%s" % (instrument["device_index"][()], instrument["serial_number"][()].decode())
            assert data.attrs["NX_class"] == b"NXdata" and data.attrs["signal"] == b"values"
            assert [a.decode() for a in data.attrs["axes"]] == ["sequence", "wavelength"]
            assert instrument.attrs["NX_class"] == b"NXinstrument"
            assert data["wavelength"].attrs["units"] == b"nm"
            values = data["values"][()]
            assert values.shape == (len(data["sequence"]), len(data["wavelength"]))
            text = lambda name, i: data[name][i].decode()
            for i in range(values.shape[0]):
                records.append({
                    "index": int(instrument["device_index"][()]),
                    "family": instrument["family"][()].decode(),
                    "model": instrument["name"][()].decode(),
                    "serial_number": instrument["serial_number"][()].decode(),
                    "sequence": int(data["sequence"][i]), "started": text("started", i),
                    "ended": text("ended", i),
                    "integration_time_us": int(data["integration_time_us"][i]),
                    "averages": int(data["averages"][i]), "boxcar": int(data["boxcar"][i]),
                    "kind": text("kind", i), "status": int(data["status"][i]),
                    "complete": bool(data["complete"][i]),
                    "wavelengths_nm": list(data["wavelength"][()]), "values": list(values[i])})
        if records:
            first = min(r["started"] for r in records)
            assert entry["start_time"][()].decode() == first
    return records


READ = {"csv": read_csv_long, "csv-wide": read_csv_wide_files, "jsonl": read_jsonl,
        "jcamp": read_jcamp, "hdf5": read_hdf5}


def same_number(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


def assert_same_records(got, expected, fmt):
    """Every record there, once, with every field and number; per instrument in order."""
    # Keyed by index too: two instruments may share a serial number.
    keyed = {(r["index"], r["serial_number"], r["sequence"]): r for r in got}
    assert len(keyed) == len(got), "a record appears twice"
    assert sorted(keyed) == sorted((r["index"], r["serial_number"], r["sequence"]) for r in expected)
    for index in (0, 1):
        sequences = [r["sequence"] for r in got if r["index"] == index]
        assert sequences == sorted(sequences)
    for e in expected:
        g = keyed[(e["index"], e["serial_number"], e["sequence"])]
        for field in FIELDS:
            assert g[field] == e[field], (fmt, field, e["serial_number"], e["sequence"])
        values = list(e["values"])
        # Wide tables and HDF5 rows keep one cell per pixel: a short spectrum ends in gaps.
        if fmt in ("csv-wide", "hdf5"):
            values += [math.nan] * (e["pixel_count"] - len(values))
        assert len(g["values"]) == len(values)
        assert all(map(same_number, g["values"], values)), (fmt, e["serial_number"], e["sequence"])
        n = len(g["wavelengths_nm"])
        assert g["wavelengths_nm"] == e["wavelengths_nm"][:n] and n >= len(e["values"])


# --- the tests ---

# Closed at the end; or the process ends after 5 records without closing the writer:
# the file is well-formed after every write.
@pytest.mark.parametrize("how,args,exit_status,count", [
    ("closed", ["--count", 7], 0, 7),
    ("never_closed", ["--exit-after", 5], 3, 5)], ids=["closed", "never_closed"])
@pytest.mark.parametrize("fmt", FORMATS)
def test_read_back_to_the_same_numbers(tmp_path, fmt, how, args, exit_status, count):
    path = target(tmp_path, fmt)
    result = probe(fmt, path, *args, *probe_args(fmt))
    assert result.returncode == exit_status, (how, result.stderr)
    assert_same_records(READ[fmt](path), reference(tmp_path, count), fmt)


@pytest.mark.parametrize("fmt", FORMATS)
def test_instruments_sharing_a_serial_number_stay_apart(tmp_path, fmt):
    """Erased and default EEPROMs give instruments the same serial number: each keeps its
    own file, group or block, its own spectra and numbers."""
    path = target(tmp_path, fmt)
    result = probe(fmt, path, "--count", 6, "--same-serial", *probe_args(fmt))
    assert result.returncode == 0, result.stderr
    expected = reference(tmp_path, 6, "--same-serial")
    assert {r["serial_number"] for r in expected} == {"ZT24A0117"}
    assert_same_records(READ[fmt](path), expected, fmt)


def pixel_axis(fmt, path):
    """Per instrument index: (x values, the axis's name and unit, warnings), as the
    format's own reader gives them."""
    found = {}
    if fmt == "csv":
        with open(path, newline="") as f:
            for row in csv.DictReader(f):
                x, name, warnings = found.setdefault(int(row["instrument"]), ([], "pixel", set()))
                if row["spectrum"] == "0":
                    assert row["wavelength_nm"] == ""  # no wavelength rather than a NaN one
                    x.append(float(row["pixel"]))
                warnings.add(row["calibration"])
    elif fmt == "csv-wide":
        for one in sorted(path.parent.glob(f"{path.stem}-*{path.suffix}")):
            lines = one.read_text().splitlines()
            index = int(next(l for l in lines if l.startswith("# instrument: ")).split(": ")[1])
            warnings = [l[len("# warning: "):] for l in lines if l.startswith("# warning: ")]
            comments = sum(1 for l in lines if l.startswith("# "))
            table = numpy.genfromtxt(one, delimiter=",", skip_header=comments, names=True, dtype=float)
            name = table.dtype.names[0]
            found[index] = (list(table[name]), name, warnings)
    elif fmt == "jsonl":
        for j in map(json.loads, open(path)):
            assert j["wavelengths_nm"] is None
            found.setdefault(j["instrument"]["index"], (list(range(len(j["values"]))), "pixel", j["warnings"]))
    elif fmt == "jcamp":
        for b in run_jcampconverter(path)["blocks"]:
            warnings = b["meta"]["WARNING"]
            found.setdefault(b["meta"]["INSTRUMENT INDEX"], (b["x"], b["info"]["UNITS"],
                                                             warnings if isinstance(warnings, list) else [warnings]))
    elif fmt == "hdf5":
        import h5py
        with h5py.File(path, "r") as f:
            for name, data in f["entry"].items():
                if name.startswith("data_"):
                    assert [a.decode() for a in data.attrs["axes"]] == ["sequence", "pixel"]
                    assert "wavelength" not in data
                    index = int(f["entry"][data.attrs["instrument"].decode()]["device_index"][()])
                    found[index] = (list(data["pixel"][()]), data["pixel"].attrs["units"].decode(),
                                    data.attrs["warning"].decode().split("; "))
    return found


@pytest.mark.parametrize("fmt", FORMATS)
def test_an_unusable_calibration_is_written_as_pixel_numbers(tmp_path, fmt):
    """Never a NaN or a wavelength that turns back labelled nm: the pixel number, its unit
    said, and the reason in the file."""
    path = target(tmp_path, fmt)
    result = probe(fmt, path, "--count", 4, "--uncalibrated", *probe_args(fmt))
    assert result.returncode == 0, result.stderr
    found = pixel_axis(fmt, path)
    assert sorted(found) == [0, 1]
    for index, pixels in ((0, 64), (1, 48)):
        x, unit, warnings = found[index]
        assert x == list(range(pixels)), (fmt, index)
        assert unit in ("pixel", "PIXELS, COUNTS", "PIXELS, ABSORBANCE"), unit
        if fmt == "csv":
            assert warnings == {"unusable"}
        else:
            assert any(w.startswith("calibration unusable") for w in warnings), warnings
    if fmt != "csv":
        assert any("no valid pixel count" in w for w in found[0][2])


@pytest.mark.parametrize("fmt", [f for f in FORMATS if f != "hdf5"])
def test_standard_output(tmp_path, fmt):
    """'-' is standard output: JCAMP-DX as one complete file per spectrum, the wide
    table once, at the end."""
    result = probe(fmt, "-", "--count", 6, *probe_args(fmt))
    assert result.returncode == 0, result.stderr
    path = tmp_path / "stdout.txt"
    path.write_text(result.stdout)
    if fmt == "jcamp":
        got = read_jcamp(path, link=False)
        assert result.stdout.count("##TITLE=") == 6
    elif fmt == "csv-wide":
        tables = result.stdout.split("\n\n")
        got = []
        for i, table in enumerate(tables):
            one = tmp_path / f"table{i}.csv"
            one.write_text(table)
            got += read_csv_wide(one)
    else:
        got = READ[fmt](path)
    assert_same_records(got, reference(tmp_path, 6), fmt)


@pytest.mark.skipif("hdf5" not in FORMATS, reason="this build has no HDF5 writer")
def test_hdf5_refuses_standard_output():
    result = probe("hdf5", "-")
    assert result.returncode == 1 and "seek" in result.stderr


def wait_for_written(process, count):
    """Reads the probe's progress until `count` records are written."""
    for line in process.stderr:
        if line.strip() == f"written {count}":
            return
    pytest.fail("the probe ended before writing %d records" % count)


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("fmt", FORMATS)
def test_signal_keeps_every_spectrum(tmp_path, fmt, signal_number):
    path = target(tmp_path, fmt)
    process = subprocess.Popen([PROBE, fmt, str(path), "--until-signal", "--pause-ms", "20", *probe_args(fmt)],
                               stderr=subprocess.PIPE, text=True)
    try:
        wait_for_written(process, 5)
        process.send_signal(signal_number)
        rest = process.stderr.read()
        assert process.wait(timeout=30) == 0, rest
    finally:
        process.kill()
    written = int(rest.strip().splitlines()[-1].split()[-1])  # "closed after N"
    assert written >= 5
    assert_same_records(READ[fmt](path), reference(tmp_path, written), fmt)


@pytest.mark.parametrize("fmt", FORMATS)
def test_a_full_device_is_reported(fmt):
    result = probe(fmt, "/dev/full", "--count", 2, *probe_args(fmt))
    assert result.returncode == 1
    # HDF5 cannot let go of a device it could not write to: it is refused before it tries.
    cause = "HDF5 needs a regular file" if fmt == "hdf5" else "No space left on device"
    assert cause in result.stderr
    assert "/dev/full" in result.stderr or "standard output" in result.stderr
    # One message: nothing of the library's internals after it.
    messages = [line for line in result.stderr.splitlines() if not line.startswith("written ")]
    assert len(messages) == 1, result.stderr


@pytest.mark.parametrize("fmt", FORMATS)
def test_a_full_disk_keeps_every_spectrum_before(tmp_path, fmt):
    """A small tmpfs of a mount namespace of its own fills up; the file is then copied
    out and read."""
    size = "1m" if fmt == "hdf5" else "96k"
    inner = "/mnt/kavri-full"
    name = target(tmp_path, fmt).name
    script = (f'mkdir -p {inner} && mount -t tmpfs -o size={size} tmpfs {inner} && '
              f'"$0" {fmt} {inner}/{name} --until-full {" ".join(probe_args(fmt))}; rc=$?; '
              f'cp {inner}/* "$1"/ 2>/dev/null; exit $rc')
    result = subprocess.run(["unshare", "-rm", "sh", "-c", script, PROBE, str(tmp_path)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stderr.strip().splitlines()
    full = [line for line in lines if line.startswith("full after ")]
    assert len(full) == 1 and "No space left on device" in full[0], result.stderr[-2000:]
    written = int(full[0].split()[2].rstrip(":"))
    assert written > 1
    assert lines[-1] == f"closed after {written}"
    assert_same_records(READ[fmt](target(tmp_path, fmt)), reference(tmp_path, written), fmt)
    leftovers = [p.name for p in tmp_path.iterdir() if ".partial-" in p.name]
    assert leftovers == []


@pytest.mark.skipif("csv" not in READERS, reason="no CSV reader")
def test_a_wide_file_holds_one_instrument(tmp_path):
    result = probe("csv-wide", tmp_path / "wide.csv", "--count", 2)
    assert result.returncode == 1
    assert "holds one instrument (ZT24A0117)" in result.stderr and "S10432" in result.stderr
    assert read_csv_wide(tmp_path / "wide.csv")[0]["serial_number"] == "ZT24A0117"
