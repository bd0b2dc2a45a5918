"""kavri acquire: spectra written as they arrive, one instrument's failure isolated, runs
stopped by Ctrl-C leaving whole files, corrections, the plot, recovery after an unplug."""

import csv
import datetime
import json
import os
import re
import signal
import subprocess
import time
import xml.etree.ElementTree as ElementTree

import pytest

from conftest import CLI, SIM, json_lines, kavri, kavri_script

SVG = "{http://www.w3.org/2000/svg}"
PIXELS = 2048


def by_instrument(records):
    found = {}
    for record in records:
        found.setdefault(record["instrument"]["index"], []).append(record)
    return found


def test_an_unplugged_instrument_ends_alone_and_the_stream_keeps_every_spectrum():
    # Instrument 1 unplugs itself partway; 0 and 2 go on to the end.
    result = kavri("acquire", "--all", "--count", "20", "--jsonl", "-", zelto=2, ocean=1,
                   sim_options=["--unplug-after", "1=60"])
    assert result.returncode == 1
    streams = by_instrument(json_lines(result.stdout))  # stdout holds nothing but the records
    for healthy in (0, 2):
        assert [r["sequence"] for r in streams[healthy]] == list(range(20))
    taken = [r["sequence"] for r in streams[1]]
    assert 0 < len(taken) < 20 and taken == list(range(len(taken)))
    failure = re.search(r"kavri: instrument 1 \(ZT-UVN-2048, ZT24A0118\): reading raw spectrum (\d+) failed: "
                        r"LIBUSB_ERROR_NO_DEVICE \(-4\) \[not_connected\]$", result.stderr, re.MULTILINE)
    assert failure and int(failure.group(1)) == len(taken), result.stderr
    # Each record says what it is.
    record = streams[0][0]
    assert record["instrument"]["serial_number"] == "ZT24A0117"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z", record["started"])
    assert record["started"] <= record["ended"]
    assert (record["integration_time_us"], record["averages"], record["boxcar"]) == (100000, 1, 0)
    assert (record["kind"], record["status"], record["complete"]) == ("raw", 0, True)
    # The summary went to stderr, out of the data's way.
    assert "instrument 2  ocean  QS2018 (S10432)" in result.stderr


def test_all_instruments_acquire_at_once():
    # Three half-second exposures: each instrument's read overlaps the others'.
    result = kavri("acquire", "--all", "-t", "500ms", "--jsonl", "-", zelto=2, ocean=1)
    assert result.returncode == 0, result.stderr
    records = json_lines(result.stdout)
    assert len(records) == 3
    latest_start = max(r["started"] for r in records)
    earliest_end = min(r["ended"] for r in records)
    assert latest_start < earliest_end


def read_jcamp(path):
    reader = os.environ.get("KAVRI_JCAMP_READER")
    if not reader:  # a developer build without jcampconverter: the block structure alone
        text = open(path, encoding="latin1").read()
        return None, text.count("##DATA TABLE=")
    output = subprocess.run([os.environ["KAVRI_NODE"], reader, str(path)], stdout=subprocess.PIPE, check=True,
                            timeout=60)
    blocks = json.loads(output.stdout)["blocks"]
    return blocks, len(blocks)


def test_ctrl_c_leaves_every_file_whole_with_every_spectrum(tmp_path):
    files = {"csv": tmp_path / "run.csv", "jsonl": tmp_path / "run.jsonl", "jcamp": tmp_path / "run.jdx"}
    if os.environ.get("KAVRI_HDF5") == "1":
        files["hdf5"] = tmp_path / "run.h5"
    options = []
    for name, path in files.items():
        options += ["--" + name, str(path)]
    command = [SIM, "--zelto", "1", "--ocean", "1", "--", CLI, "acquire", "--all", "--continuous",
               "--interval", "50ms", "-t", "10ms", *options]
    # Ctrl-C reaches the whole process group: kavri-sim lets the command handle it.
    run = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if files["jsonl"].exists() and files["jsonl"].read_text().count("\n") >= 8:
                break
            time.sleep(0.05)
        os.killpg(run.pid, signal.SIGINT)
        stdout, stderr = run.communicate(timeout=60)
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
    assert run.returncode == 0, stderr  # Ctrl-C is how a continuous run ends

    records = json_lines(files["jsonl"].read_text())
    streams = by_instrument(records)
    assert set(streams) == {0, 1} and all(len(s) >= 4 for s in streams.values())

    with open(files["csv"], newline="") as f:
        rows = list(csv.DictReader(f))
    assert len(rows) == len(records) * PIXELS
    first = records[0]
    csv_first = [float(r["counts"]) for r in rows
                 if r["instrument"] == str(first["instrument"]["index"]) and r["spectrum"] == str(first["sequence"])]
    assert csv_first == first["values"]

    blocks, count = read_jcamp(files["jcamp"])
    assert count == len(records)
    if blocks is not None:
        assert blocks[0]["y"] == pytest.approx(first["values"])

    if "hdf5" in files:
        import h5py  # required where the build writes HDF5
        with h5py.File(files["hdf5"], "r") as h5:
            for stream in streams.values():
                instrument = stream[0]["instrument"]
                values = h5["entry/data_%d-%s" % (instrument["index"], instrument["serial_number"])]["values"]
                assert values.shape == (len(stream), PIXELS)
                assert list(values[-1]) == stream[-1]["values"]


def test_dark_reference_and_transmittance(tmp_path):
    # A reference (the light alone), then the same light as a sample: transmittance near 1;
    # a dark taken with the shutter closed leaves a baseline near 0.
    script = ('"$1" acquire 0 --csv ref.csv >/dev/null && '
              '"$1" set shutter closed >/dev/null && "$1" acquire 0 --csv dark.csv >/dev/null && '
              '"$1" set shutter open >/dev/null && '
              '"$1" acquire 0 --dark-file dark.csv --reference ref.csv --output transmittance --jsonl t.jsonl && '
              '"$1" acquire 0 --dark --jsonl d.jsonl')
    result = kavri_script(script, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    (transmittance,) = json_lines((tmp_path / "t.jsonl").read_text())
    assert transmittance["kind"] == "transmittance"
    bright = [v for v in transmittance["values"] if v is not None]
    assert len(bright) > PIXELS * 0.9
    bright.sort()
    assert bright[len(bright) // 2] == pytest.approx(1.0, abs=0.1)
    (dark_corrected,) = json_lines((tmp_path / "d.jsonl").read_text())
    assert dark_corrected["kind"] == "dark-corrected"
    # The dark current is gone; what stays under the lines is the lamp's own continuum.
    values = sorted(dark_corrected["values"])
    assert values[-1] > 10000 and abs(values[PIXELS // 2]) < 0.02 * values[-1]


@pytest.mark.parametrize("arguments, message", [
    (["--output", "absorbance"], "--output absorbance needs --reference FILE"),
    (["--reference", "missing.csv"], "cannot read missing.csv: No such file or directory"),
])
def test_corrections_refused_before_anything_is_taken(arguments, message, tmp_path):
    result = kavri("acquire", "--csv", "out.csv", *arguments, cwd=tmp_path)
    assert result.returncode == 2
    assert message in result.stderr
    assert not (tmp_path / "out.csv").exists()


def test_plot_has_a_panel_per_instrument_labels_on_every_trace_and_the_files_numbers(tmp_path):
    result = kavri("acquire", "--all", "--count", "2", "--plot", "p.svg", "--csv", "c.csv", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    svg = ElementTree.parse(tmp_path / "p.svg").getroot()
    panels = svg.findall(f".//{SVG}clipPath")
    assert len(panels) == 2
    texts = [t.text or "" for t in svg.iter(SVG + "text")]
    legend = sorted(t for t in texts if re.match(r"\d: ", t))
    assert legend == ["0: ZT-UVN-2048 (ZT24A0117) spectrum 0", "0: ZT-UVN-2048 (ZT24A0117) spectrum 1",
                      "1: QS2018 (S10432) spectrum 0", "1: QS2018 (S10432) spectrum 1"]
    with open(tmp_path / "c.csv", newline="") as f:
        numbers = {(r["instrument"], r["spectrum"]) for r in csv.DictReader(f)}
    assert numbers == {("0", "0"), ("0", "1"), ("1", "0"), ("1", "1")}
    # The strongest line is labelled in each panel, in its trace's colour.
    labels = [t for t in svg.iter(SVG + "text") if t.text == "546.1"]
    assert len({t.get("fill") for t in labels}) == 2

    normalised = kavri("acquire", "--all", "--plot", "n.svg", "--normalise", cwd=tmp_path)
    assert normalised.returncode == 0, normalised.stderr
    svg = ElementTree.parse(tmp_path / "n.svg").getroot()
    assert len(svg.findall(f".//{SVG}clipPath")) == 1
    assert "Normalised Counts" in [t.text for t in svg.iter(SVG + "text")]


def test_the_plot_legend_covers_no_data_and_the_subtitle_says_what_was_computed(tmp_path):
    assert kavri("acquire", "--all", "--csv", "ref.csv", cwd=tmp_path).returncode == 0
    for arguments, says in ((["--count", "3"], "counts of raw spectra"),
                            (["--count", "8"], "counts of raw spectra"),
                            (["--reference", "ref.csv", "--output", "absorbance", "--dark"],
                             "absorbance -log10 (sample - dark) / (reference - dark), from raw spectra")):
        result = kavri("acquire", "--all", *arguments, "--plot", "p.svg", cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        svg = ElementTree.parse(tmp_path / "p.svg").getroot()
        texts = [t.text or "" for t in svg.iter(SVG + "text")]
        assert any(says in t for t in texts) and not any("raw absorbance" in t for t in texts), texts[:3]
        legends = [r for r in svg.iter(SVG + "rect") if r.get("fill-opacity") == "0.9"]
        assert legends
        boxes = [tuple(float(r.get(k)) for k in ("x", "y", "width", "height")) for r in legends]
        points = [tuple(map(float, xy.split(","))) for line in svg.iter(SVG + "polyline")
                  for xy in line.get("points").split()]
        assert len(points) > 1000
        inside = [(x, y) for x, y in points for bx, by, bw, bh in boxes if bx <= x <= bx + bw and by <= y <= by + bh]
        assert inside == []


def test_png_plot_or_a_clear_refusal(tmp_path):
    result = kavri("acquire", "--plot", "p.png", cwd=tmp_path)
    if os.environ.get("KAVRI_PNG") == "1":
        assert result.returncode == 0, result.stderr
        assert (tmp_path / "p.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    else:
        assert result.returncode == 2
        assert "cannot write p.png: --plot writes a plot as SVG (this kavri was built without PNG)" in result.stderr


@pytest.mark.parametrize("arguments, message", [
    (["--plot", "p.jpg"], "cannot write p.jpg: --plot writes a plot as SVG"),
    (["--csv", "spectra.h5"], "cannot write spectra.h5: --csv writes CSV (.csv), or - for standard output"),
    # What the writers take and nothing more (they once differed from acquire).
    (["--csv", "spectra.txt"], "cannot write spectra.txt: --csv writes CSV (.csv), or - for standard output"),
    (["--jsonl", "spectra.json"],
     "cannot write spectra.json: --jsonl writes JSON Lines (.jsonl or .ndjson), or - for standard output"),
    (["--hdf5", "-"], "cannot write -: --hdf5 writes HDF5 (.h5 or .hdf5 or .nxs)"),
    (["--csv", "-", "--jsonl", "-"], "only one output can go to standard output (-)"),
])
def test_outputs_it_cannot_write_are_refused(arguments, message, tmp_path):
    result = kavri("acquire", *arguments, cwd=tmp_path)
    assert result.returncode == 2
    assert message in result.stderr
    assert list(tmp_path.iterdir()) == []


def test_dash_is_standard_output(tmp_path):
    result = kavri("acquire", "1", "--csv", "-", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    rows = list(csv.DictReader(result.stdout.splitlines()))
    assert len(rows) == PIXELS and rows[0]["serial_number"] == "S10432"
    assert "instrument 1  ocean" in result.stderr
    assert list(tmp_path.iterdir()) == []


def test_a_full_disk_is_named(tmp_path):
    (tmp_path / "full.csv").symlink_to("/dev/full")
    result = kavri("acquire", "--count", "3", "--csv", "full.csv", cwd=tmp_path)
    assert result.returncode == 1
    assert re.search(r"^kavri: cannot write \S*full.csv: No space left on device \[file_failed\]$", result.stderr,
                     re.MULTILINE), result.stderr


def test_selection_by_serial_number():
    result = kavri("acquire", "--serial", "S10432", "--serial", "ZT24A0117", "--jsonl", "-")
    assert result.returncode == 0, result.stderr
    assert [r["instrument"]["serial_number"] for r in json_lines(result.stdout)] in (
        ["S10432", "ZT24A0117"], ["ZT24A0117", "S10432"])
    missing = kavri("acquire", "--serial", "NOPE")
    assert missing.returncode == 3
    assert "no instrument with serial number NOPE" in missing.stderr


def test_a_continuous_run_takes_a_replugged_instrument_back(tmp_path):
    script = ('"$1" acquire --all --continuous --duration 8 --interval 100ms --jsonl run.jsonl & run=$!; '
              'sleep 2; "$2" ctl unplug 1; sleep 1; "$2" ctl replug 1; wait $run')
    result = kavri_script(script, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "instrument 1 (QS2018, S10432): reading raw spectrum" in result.stderr
    assert re.search(r"; waiting for it to come back \[not_connected\]$", result.stderr, re.MULTILINE), result.stderr
    assert "kavri: instrument 1 (QS2018, S10432) is back; settings restored" in result.stderr
    streams = by_instrument(json_lines((tmp_path / "run.jsonl").read_text()))
    # The gap, by the spectra's timestamps, and the numbers around it.
    gap = re.search(r"kavri: instrument 1 \(QS2018, S10432\) left the bus and came back: ([\d.]+) s between "
                    r"spectrum (\d+) \(ended (\S+)\) and spectrum (\d+) \(started (\S+)\)", result.stderr)
    assert gap, result.stderr
    by_sequence = {r["sequence"]: r for r in streams[1]}
    assert by_sequence[int(gap[2])]["ended"] == gap[3] and by_sequence[int(gap[4])]["started"] == gap[5]
    assert int(gap[4]) == int(gap[2]) + 1 and float(gap[1]) >= 1.0
    assert "its last spectrum, %s, ended %s; waiting for it to come back" % (gap[2], gap[3]) in result.stderr
    back = [r for r in streams[1] if r["started"] > streams[0][len(streams[0]) // 2]["started"]]
    assert back, "no spectrum of instrument 1 after it came back"
    assert [r["sequence"] for r in streams[1]] == list(range(len(streams[1])))


def test_short_spectra_are_an_error_unless_accepted(tmp_path):
    # Every reply cut to 4096 bytes: a 2048-pixel reduced spectrum without its trailer.
    short = ["--short-reply", "0=4096"]
    refused = kavri("acquire", "--kind", "reduced", "--csv", "s.csv", sim_options=short, cwd=tmp_path)
    assert refused.returncode == 1
    assert ("kavri: instrument 0 (ZT-UVN-2048, ZT24A0117): spectrum 0 is incomplete: 2047 of 2048 values arrived"
            " (a short reply) [incomplete_spectrum]\n" in refused.stderr)
    assert (tmp_path / "s.csv").read_text().count("\n") == 1  # the header, no spectrum

    kept = kavri("acquire", "--kind", "reduced", "--jsonl", "-", "--accept-incomplete", sim_options=short)
    assert kept.returncode == 0, kept.stderr
    assert "warning: instrument 0" in kept.stderr
    assert "; kept, as --accept-incomplete asks [incomplete_spectrum]\n" in kept.stderr
    (record,) = json_lines(kept.stdout)
    assert record["complete"] is False
    assert record["values"][-1] is None and record["values"][-2] is not None


def test_a_silent_instrument_fails_alone():
    result = kavri("acquire", "--all", "--count", "2", "--jsonl", "-", zelto=2, ocean=1, sim_options=["--silent", "1"])
    assert result.returncode == 1
    streams = by_instrument(json_lines(result.stdout))
    assert sorted(streams) == [0, 2] and all(len(s) == 2 for s in streams.values())
    assert "kavri: instrument 1 (zelto): reading the model failed: LIBUSB_ERROR_TIMEOUT (-7) [transfer_failed]\n" \
        in result.stderr


# --- one file, one writer -----------------------------------------------------------

@pytest.mark.parametrize("setup, arguments, message", [
    (None, ["--csv", "same.csv", "--csv-wide", "same.csv"],
     "--csv same.csv and --csv-wide same.csv are the same file"),
    (None, ["--csv", "same.csv", "--csv-wide", "./sub/../same.csv"],
     "--csv same.csv and --csv-wide ./sub/../same.csv are the same file"),
    ("link", ["--jsonl", "target.jsonl", "--csv", "link.csv"],
     "--csv link.csv and --jsonl target.jsonl are the same file"),
    (None, ["--csv", "-", "--jsonl", "-"], "--csv - and --jsonl - both go to standard output"),
    ("reference", ["--reference", "ref.csv", "--output", "absorbance", "--csv", "ref.csv"],
     "--csv ref.csv would overwrite --reference ref.csv"),
], ids=["same_path", "same_path_spelled_otherwise", "through_a_link", "stdout_twice", "over_the_reference"])
def test_outputs_resolving_to_one_file_are_refused_before_acquiring(setup, arguments, message, tmp_path):
    (tmp_path / "sub").mkdir()
    if setup == "link":
        (tmp_path / "target.jsonl").write_text("kept\n")
        (tmp_path / "link.csv").symlink_to("target.jsonl")
    if setup == "reference":
        assert kavri("acquire", "1", "--csv", "ref.csv", cwd=tmp_path).returncode == 0
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    result = kavri("acquire", "1", *arguments, cwd=tmp_path)
    assert result.returncode == 2
    assert message in result.stderr
    assert result.stdout == ""
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()} == before  # nothing written


@pytest.mark.parametrize("setup, arguments, message", [
    (None, ["--csv-wide", "w.csv", "--csv", "w-0-ZT24A0117.csv"],
     "--csv w-0-ZT24A0117.csv and --csv-wide (its file for instrument 0 (ZT-UVN-2048, ZT24A0117)) w-0-ZT24A0117.csv "
     "are the same file"),
    ("reference", ["--reference", "w-1-S10432.csv", "--output", "absorbance", "--csv-wide", "w.csv"],
     "w-1-S10432.csv would overwrite --reference w-1-S10432.csv"),
    ("dangling", ["--csv", "a.csv", "--jcamp", "l.jdx"], "--csv a.csv and --jcamp l.jdx are the same file"),
], ids=["wide_file_of_an_instrument", "wide_file_over_the_reference", "link_to_no_file_yet"])
def test_files_writers_derive_and_links_to_no_file_yet_are_refused(setup, arguments, message, tmp_path):
    if setup == "reference":
        assert kavri("acquire", "--all", "--csv", "w-1-S10432.csv", cwd=tmp_path).returncode == 0
    if setup == "dangling":
        (tmp_path / "l.jdx").symlink_to("a.csv")
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    result = kavri("acquire", "--all", *arguments, cwd=tmp_path)
    assert result.returncode == 2, result.stderr
    assert message in result.stderr
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()} == before
    assert not (tmp_path / "a.csv").exists()


def test_an_output_that_cannot_be_opened_leaves_every_existing_file_as_it_was(tmp_path):
    assert kavri("acquire", "-n", "5", "--csv", "ok.csv", "--jcamp", "ok.jdx", cwd=tmp_path).returncode == 0
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    for bad in (["--jsonl", "typo-dir/run.jsonl"], ["--hdf5", "typo-dir/run.h5"], ["--plot", "typo-dir/p.svg"]):
        if bad[0] == "--hdf5" and os.environ.get("KAVRI_HDF5") != "1":
            continue
        result = kavri("acquire", "-n", "5", "--csv", "ok.csv", "--jcamp", "ok.jdx", *bad, cwd=tmp_path)
        assert result.returncode == 1, result.stderr
        assert result.stderr.splitlines()[-1].endswith("nothing was acquired and no file was changed [file_failed]")
        assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


def test_instruments_sharing_a_serial_number_are_never_merged(tmp_path, eeprom_file):
    same = eeprom_file("slot 0: ZT24A0117")  # instrument 1 as instrument 0's twin
    result = kavri("acquire", "--all", "--count", "2", "--csv-wide", "w.csv", "--jsonl", "r.jsonl",
                   *(["--hdf5", "r.h5"] if os.environ.get("KAVRI_HDF5") == "1" else []),
                   zelto=2, ocean=0, sim_options=["--eeprom", "1=" + same], cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    warning = ("kavri: warning: instruments 0 and 1 have the same serial number ZT24A0117; their files, "
               "groups and blocks are told apart by index")
    assert result.stderr.count(warning) == 1, result.stderr
    for index in (0, 1):
        header = (tmp_path / ("w-%d-ZT24A0117.csv" % index)).read_text()
        assert "# instrument: %d\n" % index in header and "# spectrum,0,1\n" in header
    if os.environ.get("KAVRI_HDF5") == "1":
        import h5py
        with h5py.File(tmp_path / "r.h5", "r") as h5:
            for index in (0, 1):
                data = h5["entry/data_%d-ZT24A0117" % index]
                assert list(data["sequence"]) == [0, 1]
                assert h5["entry/instrument_%d-ZT24A0117/device_index" % index][()] == index


# --- saying what happened -------------------------------------------------------------

def moment(text):
    """Seconds since the epoch of a file's timestamp ("2027-01-02T17:00:00.123456Z")."""
    return datetime.datetime.fromisoformat(text.rstrip("Z") + "+00:00").timestamp()


# Bounded waits on what the run has written, never on the clock alone.
WAIT_FOR = ('wait_for() { i=0; until grep -q "$1" "$2" 2>/dev/null; do i=$((i+1)); '
            '[ $i -gt 600 ] && echo "timed out waiting for $1" >&2 && return 1; sleep 0.05; done; }; ')


def test_an_instrument_that_stops_answering_and_answers_again_is_said_once_each(tmp_path):
    script = WAIT_FOR + (
        '"$1" acquire --all --continuous -t 10ms --interval 20ms --jsonl run.jsonl 2>err.txt & run=$!; '
        'wait_for \'"index":1\' run.jsonl; "$2" ctl silence 1; wait_for "stopped answering" err.txt; '
        '"$2" ctl wake 1; wait_for "answers again" err.txt; '
        'n=$(grep -c \'"index":1\' run.jsonl); until [ $(grep -c \'"index":1\' run.jsonl) -gt $((n+2)) ]; '
        'do sleep 0.05; done; kill -INT $run; wait $run; echo "exit $?"; cat err.txt >&2')
    result = kavri_script(script, cwd=tmp_path, timeout=90)
    assert "exit 0" in result.stdout, result.stderr  # it answered again: the run did not fail
    stopped = re.findall(r"kavri: instrument 1 \(QS2018, S10432\): reading raw spectrum (\d+) failed: "
                         r"LIBUSB_ERROR_TIMEOUT \(-7\); it stopped answering, trying again every \d+ s "
                         r"\[transfer_failed\]$", result.stderr, re.MULTILINE)
    again = re.findall(r"kavri: instrument 1 \(QS2018, S10432\) answers again: ([\d.]+) s between spectrum (\d+) "
                       r"\(ended (\S+)\) and spectrum (\d+) \(started (\S+)\) \((\d+) failed "
                       r"attempts?\); no spectrum lost, its spectra go on from (\d+)", result.stderr)
    assert len(stopped) == 1 and len(again) == 1, result.stderr
    seconds, before, ended, after, started, _, go_on = again[0]
    assert go_on == after == stopped[0] and int(before) == int(after) - 1
    assert result.stderr.count("LIBUSB_ERROR_TIMEOUT") == 1  # neither repeated nor in the summary
    assert "FAILED" not in result.stdout
    assert "ended: stopped by a signal (Ctrl-C or SIGTERM); it stopped answering and answered again once" \
        in result.stdout
    streams = by_instrument(json_lines((tmp_path / "run.jsonl").read_text()))
    assert [r["sequence"] for r in streams[1]] == list(range(len(streams[1])))
    # The gap said is the one the file's timestamps show.
    by_sequence = {r["sequence"]: r for r in streams[1]}
    assert by_sequence[int(before)]["ended"] == ended and by_sequence[int(after)]["started"] == started
    assert abs(moment(started) - moment(ended) - float(seconds)) < 0.006


def test_an_instrument_still_silent_at_the_end_fails_the_run(tmp_path):
    script = WAIT_FOR + (
        '"$1" acquire --all --continuous -t 10ms --interval 20ms --jsonl run.jsonl 2>err.txt & run=$!; '
        'wait_for \'"index":1\' run.jsonl; "$2" ctl silence 1; wait_for "stopped answering" err.txt; '
        'kill -INT $run; wait $run; echo "exit $?"; cat err.txt >&2')
    result = kavri_script(script, cwd=tmp_path, timeout=90)
    assert "exit 1" in result.stdout, result.stderr
    assert re.search(r"FAILED: instrument 1 \(QS2018, S10432\) was still not answering when the run ended "
                     r"\(since spectrum \d+: reading raw spectrum \d+ failed: LIBUSB_ERROR_TIMEOUT \(-7\)\)",
                     result.stdout), result.stdout
    assert "instrument 0  zelto" in result.stdout and result.stdout.count("ended: failed") == 1


def test_a_counted_run_stopped_by_a_signal_ends_interrupted(tmp_path):
    script = WAIT_FOR + (
        '"$1" acquire --count 100000 -t 10ms --jsonl run.jsonl 2>err.txt & run=$!; '
        'wait_for \'"index":0\' run.jsonl; kill -INT $run; wait $run; echo "exit $?"; cat err.txt >&2')
    result = kavri_script(script, cwd=tmp_path, timeout=90)
    assert "exit 130" in result.stdout, result.stderr
    assert result.stderr.splitlines()[-1] == ("kavri: stopped before every spectrum was taken; the files hold those "
                                              "taken [interrupted]")


def test_the_summary_names_the_kind_the_files_carry(tmp_path):
    result = kavri("acquire", "1", "--dark", "--jsonl", "d.jsonl", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert json_lines((tmp_path / "d.jsonl").read_text())[0]["kind"] == "dark-corrected"
    assert "  dark-corrected, 1 spectrum of 2048 pixels" in result.stdout
    assert "ended: complete" in result.stdout


# --- instruments without a usable calibration -------------------------------------------

@pytest.mark.parametrize("slots, zelto, why", [
    (["slot 21: nan", "slot 22: inf"], True, "pixel 0 has no finite wavelength"),
    (["slot 21: 1e308", "slot 22: 1e308", "slot 23: 0", "slot 24: 0", "slot 25: 0", "slot 26: hex 00"], True,
     "has no finite wavelength"),
    (["slot 21: 200", "slot 22: 1", "slot 23: -0.001", "slot 24: 0", "slot 25: 0", "slot 26: hex 00"], True,
     "the wavelengths turn back at pixel"),
    (["slot 1: hello"], False, "slot 1 holds 'hello', which is no number"),
], ids=["nan", "overflow", "turning_back", "no_number"])
def test_an_unusable_calibration_is_warned_of_and_written_by_pixel(slots, zelto, why, tmp_path, eeprom_file):
    index = 0 if zelto else 1
    result = kavri("acquire", str(index), "--jsonl", "r.jsonl", "--csv-wide", "w.csv", "--jcamp", "r.jdx",
                   sim_options=["--eeprom", "%d=%s" % (index, eeprom_file(*slots))], cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    label = "instrument 0 (ZT-UVN-2048, ZT24A0117)" if zelto else "instrument 1 (QS2018, S10432)"
    warnings = [line for line in result.stderr.splitlines() if "calibration unusable" in line]
    assert len(warnings) == 1 and warnings[0].startswith("kavri: warning: " + label + ": calibration unusable: ")
    assert why in warnings[0] and warnings[0].endswith("pixel numbers are written instead of wavelengths")
    (record,) = json_lines((tmp_path / "r.jsonl").read_text())
    assert record["wavelengths_nm"] is None and why in record["warnings"][0]
    wide = (tmp_path / "w.csv").read_text()
    assert "# warning: calibration unusable" in wide and "\npixel,0\n0," in wide
    jcamp = (tmp_path / "r.jdx").read_text()
    assert "##UNITS= PIXELS, COUNTS" in jcamp and "##FIRST= 0, " in jcamp and "?" not in jcamp
    assert "calibration unusable" in result.stdout and " nm " not in result.stdout
    listed = kavri("list", sim_options=["--eeprom", "%d=%s" % (index, eeprom_file(*slots))])
    assert listed.stdout.splitlines()[index].endswith("2048 pixels  calibration unreadable"), listed.stdout


def test_the_pixel_count_fallback_is_announced(tmp_path, eeprom_file):
    result = kavri("acquire", "0", "--jsonl", "r.jsonl", ocean=0,
                   sim_options=["--eeprom", "0=" + eeprom_file("slot 4: 1000")], cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    announced = ("kavri: warning: instrument 0 (ZT-UVN-2048, ZT24A0117): slot 4 holds '1000', which is no valid "
                 "pixel count; the library uses 2048 pixels")
    assert result.stderr.count(announced) == 1
    (record,) = json_lines((tmp_path / "r.jsonl").read_text())
    assert record["pixel_count"] == 2048 and "no valid pixel count" in record["warnings"][0]


def kavri_pid(sim_pid):
    """The kavri process the simulator started."""
    with open(f"/proc/{sim_pid}/task/{sim_pid}/children") as children:
        for pid in map(int, children.read().split()):
            with open(f"/proc/{pid}/comm") as comm:
                if comm.read().strip() == "kavri":
                    return pid
    raise AssertionError("no kavri process under the simulator")


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGTERM])
def test_a_stop_during_a_60_s_integration_abandons_it_and_leaves_whole_files(tmp_path, signal_number):
    # The stop waits about 1 s for the spectrum in flight, then abandons it: the run ends
    # long before the 60 s integration would, with every file closed whole.
    files = {"csv": tmp_path / "run.csv", "jsonl": tmp_path / "run.jsonl", "jcamp": tmp_path / "run.jdx"}
    if os.environ.get("KAVRI_HDF5") == "1":
        files["hdf5"] = tmp_path / "run.h5"
    options = [argument for name, path in files.items() for argument in ("--" + name, str(path))]
    run = subprocess.Popen([SIM, "--zelto", "1", "--", CLI, "acquire", "-t", "60s", "-n", "2", *options],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        announced = run.stderr.readline()  # said before the first spectrum is asked for
        assert "each spectrum takes 60.0 s" in announced, announced
        time.sleep(1.0)  # the read is asked for within milliseconds of that line
        asked = time.monotonic()
        # Ctrl-C reaches the whole process group; SIGTERM comes to kavri alone (as from a
        # service manager), not to the simulator around it.
        if signal_number == signal.SIGINT:
            os.killpg(run.pid, signal_number)
        else:
            os.kill(kavri_pid(run.pid), signal_number)
        stdout, stderr = run.communicate(timeout=30)
        took = time.monotonic() - asked
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
    assert took < 10, took  # stated: about 1 s; generous for a loaded machine
    assert run.returncode == 130, stderr
    assert "the spectrum in flight was abandoned (instrument 0: spectrum in flight, " in stderr
    assert files["csv"].read_text().startswith("instrument,model,serial_number,") and files["jsonl"].read_text() == ""
    blocks, count = read_jcamp(files["jcamp"])
    assert count == 0
    if "hdf5" in files:
        import h5py
        with h5py.File(files["hdf5"], "r") as h5:
            assert h5["entry"].attrs["NX_class"] == b"NXentry"
