"""kavri calibrate: an instrument whose EEPROM is 1.5 nm and 0.3% off its optics is
calibrated from its Hg-Ar lamp, and then shows every lamp line where it belongs; the old
table comes back bit for bit with --restore; refused fits write nothing."""

import json
import os
import re

import pytest

from conftest import HG_AR, OFF_BY, isolated_lines, json_documents, run_script

SLOTS = {0: [21, 22, 23, 24, 25, 26], 1: [1, 2, 3, 4, 19, 20]}


def slot_reads(instrument):
    return "; ".join('"$1" eeprom read %d -i %d' % (slot, instrument) for slot in SLOTS[instrument])


def lines_off(acquired, instrument_lines):
    """The lines `kavri acquire` lists near a resolved lamp line, with their distance from it."""
    off = {}
    for line in acquired["lines"]:
        nearest = min(instrument_lines, key=lambda nm: abs(nm - line["wavelength_nm"]))
        if abs(nearest - line["wavelength_nm"]) < 5.0:
            off[nearest] = line["wavelength_nm"] - nearest
    return off


@pytest.mark.parametrize("instrument, order", [(0, 4), (0, 5), (1, 3), (1, 5)],
                         ids=["zelto-fourth-order-form", "zelto-fifth-order-form", "ocean-order-3", "ocean-order-5"])
def test_write_puts_every_line_in_place_and_restore_brings_the_old_table_back(tmp_path, instrument, order):
    script = """
        set -e
        "$1" acquire {i} --json --lines 60
        {reads}
        "$1" calibrate {i} --lamp hg-ar --order {order} --write --backup saved.eeprom --json
        "$1" acquire {i} --json --lines 60
        {reads}
        "$1" calibrate {i} --restore saved.eeprom
        "$1" acquire {i} --json --lines 60
        {reads}
    """.format(i=instrument, order=order, reads=slot_reads(instrument))
    run = run_script(script, [*HG_AR, *OFF_BY], cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    before, fit, after, restored = json_documents(run.stdout)
    texts = [line for line in run.stdout.splitlines() if not line.startswith("{") and not line.startswith("restored")]
    slots_before, slots_after, slots_restored = texts[0:6], texts[6:12], texts[12:18]

    assert fit["thresholds_met"] and fit["rms_nm"] < 0.02
    # The instrument's own table is the fitted polynomial, in the family's form.
    table = after["instruments"][0]["wavelengths_nm"]
    assert fit["order"] == order and fit["fifth_order_form"] == (order == 5)
    assert slots_after[5] == ('"%s"' % fit["coefficient_texts"][5] if order == 5 else "(empty)")
    assert [s.strip('"') for s in slots_after[:5]] == fit["coefficient_texts"][:5]

    # Before: the lines stand 1.5 nm and more off; after: every resolved lamp line within 0.05 nm.
    resolved = [nm for nm in isolated_lines() if table[0] + 5 < nm < table[-1] - 5]
    off_before = lines_off(before["instruments"][0], resolved)
    assert min(abs(d) for d in off_before.values()) > 1.4
    off_after = lines_off(after["instruments"][0], resolved)
    assert sorted(off_after) == resolved
    assert max(abs(d) for d in off_after.values()) <= 0.05, off_after

    # --restore: the slots and the table exactly as they were.
    assert slots_restored == slots_before
    assert restored["instruments"][0]["wavelengths_nm"] == before["instruments"][0]["wavelengths_nm"]
    assert "slot %d: " % SLOTS[instrument][0] in (tmp_path / "saved.eeprom").read_text()


def test_ghost_missing_and_saturated_lines_do_not_wreck_the_fit(tmp_path):
    # 546.07 nm saturates at 220 ms; 435.83 nm is missing; a ghost line stands at 620 nm.
    sim = [*HG_AR, *OFF_BY, "--ghost", "0=620:200", "--missing", "0=435.833"]
    script = """
        set -e
        "$1" calibrate 0 --lamp hg-ar -t 220ms --order 4 --write --backup saved.eeprom --json
        "$1" acquire 0 --json --lines 60
    """
    run = run_script(script, sim, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    fit, after = json_documents(run.stdout)
    fates = {line["reference_nm"]: line["fate"] for line in fit["lines"]}
    assert fates[546.074] == "saturated" and fates[435.833] == "not found"
    assert fit["saturated_pixels"] > 0 and fit["thresholds_met"]
    assert any(abs(peak["pixel"] - 906) < 30 for peak in fit["unmatched_peaks"])  # the ghost near 620 nm
    resolved = [nm for nm in isolated_lines() if nm not in (435.833,)]
    table = after["instruments"][0]["wavelengths_nm"]
    off = lines_off(after["instruments"][0], [nm for nm in resolved if table[0] + 5 < nm < table[-1] - 5])
    assert max(abs(d) for d in off.values()) <= 0.05, off


@pytest.mark.parametrize("arguments, says", [
    (["--lamp", "ne"], "(fewer than|is it that lamp)"),            # the wrong lamp: no consistent match
    (["--lamp", "hg-ar", "--max-rms", "0.0001"], "misses the thresholds"),
    (["--lamp", "hg-ar", "--min-lines", "40"], "misses the thresholds"),
    (["--lamp", "hg-ar", "-t", "900ms"], "saturated"),              # most lines clipped: too few left
], ids=["wrong-lamp", "rms", "too-few-lines", "saturated"])
def test_a_refused_fit_writes_nothing(tmp_path, arguments, says):
    log = tmp_path / "writes.log"
    run = run_script('"$1" calibrate 0 --write --backup saved.eeprom ' + " ".join(arguments),
                     [*HG_AR, *OFF_BY, "--slot-write-log", str(log)], cwd=tmp_path)
    assert run.returncode == 2, run.stdout + run.stderr
    assert re.search(says, run.stderr)
    assert log.read_text() == ""
    assert not (tmp_path / "saved.eeprom").exists()


def test_without_write_nothing_is_written_and_the_report_says_so(tmp_path):
    log = tmp_path / "writes.log"
    run = run_script('"$1" calibrate 1 --lamp hg-ar --plot fit.svg', [*HG_AR, *OFF_BY, "--slot-write-log", str(log)],
                     cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert "not written: --write stores the new calibration" in run.stdout
    assert "RMS " in run.stdout and "shift across the range" in run.stdout and "c4 (slot 19)" in run.stdout
    assert log.read_text() == ""
    svg = (tmp_path / "fit.svg").read_text()
    assert svg.count("<circle") >= 10 and "Residuals" in svg


def test_restore_refuses_another_instruments_file_and_a_malformed_one(tmp_path):
    (tmp_path / "other.eeprom").write_text("# serial: XX000\nslot 21: 200\n")
    (tmp_path / "bad.eeprom").write_text("slot 21 200\n")
    (tmp_path / "bad.lines").write_text("253.652 10\nabc\n")
    log = tmp_path / "writes.log"
    run = run_script("""
        "$1" calibrate 0 --restore other.eeprom; echo "exit $?"
        "$1" calibrate 0 --restore bad.eeprom; echo "exit $?"
        "$1" calibrate 0 --lines bad.lines; echo "exit $?"
        "$1" calibrate 0; echo "exit $?"
    """, ["--slot-write-log", str(log)], cwd=tmp_path)
    assert run.stdout.split() == ["exit", "2"] * 4
    assert "holds the slots of XX000" in run.stderr
    assert "bad.eeprom line 1" in run.stderr
    assert "bad.lines: line 2" in run.stderr
    assert "--lamp NAME or --lines FILE" in run.stderr
    assert log.read_text() == ""


def test_own_lines_file(tmp_path):
    lines = tmp_path / "mine.lines"
    lines.write_text("# my lamp\n253.652  600 Hg\n365.015 400\n404.656 500 Hg I\n546.074 1000\n696.543 200\n"
                     "763.511 670\n826.452 220\n912.297 400\n965.779 230\n")
    run = run_script('"$1" calibrate 0 --lines mine.lines --json', [*HG_AR, *OFF_BY], cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    fit = json.loads(run.stdout)
    assert fit["used"] == 9 and fit["thresholds_met"]
    assert os.path.basename(fit["lamp"]) == "mine.lines"


def test_a_write_that_does_not_stick_puts_the_saved_slots_back(tmp_path):
    # The EEPROM acknowledges the writes and drops them: the read-back differs.
    log = tmp_path / "writes.log"
    run = run_script("""
        {reads}
        "$1" calibrate 1 --lamp hg-ar --write --backup saved.eeprom; echo "exit $?"
        {reads}
    """.format(reads=slot_reads(1)), [*HG_AR, *OFF_BY, "--read-only-eeprom", "1", "--slot-write-log", str(log)],
        cwd=tmp_path)
    out = run.stdout.splitlines()
    assert "exit 1" in out
    assert "does not read back what was written" in run.stderr
    assert "the saved slots were restored from saved.eeprom" in run.stderr
    assert out[:6] == out[-6:]
    # The new texts went out first, then the saved ones.
    writes = [line.split() for line in log.read_text().splitlines()]
    assert [int(w[1]) for w in writes] == SLOTS[1] * 2
    saved = [bytes.fromhex("".join(w[2:])).rstrip(b"\0").decode() for w in writes[6:]]
    assert ['"%s"' % text for text in saved] == out[:6]


def truth_deviation(before_table, after_table):
    """The largest distance of a table from the simulated optics (OFF_BY), any pixel."""
    return max(abs(after - (before * 0.997 - 1.5)) for before, after in zip(before_table, after_table))


# (instrument, lamp, order, refused): the lamps and orders of real complaints, where an
# order-5 fit bends away beyond its lines, and ones that hold.
@pytest.mark.parametrize("instrument, lamp, order, refused", [
    (0, "kr", 5, True), (0, "xe", 5, True), (1, "kr", 5, True), (1, "ne", 4, True),
    (0, "kr", 4, False), (1, "xe", 3, False),
], ids=["zelto-kr-5", "zelto-xe-5", "ocean-kr-5", "ocean-ne-4", "zelto-kr-4", "ocean-xe-3"])
def test_a_written_table_is_true_at_every_pixel_or_nothing_is_written(tmp_path, instrument, lamp, order, refused):
    log = tmp_path / "writes.log"
    script = """
        "$1" calibrate {i} --lamp {lamp} --order {order} --min-spread 0.4 --write --backup saved.eeprom --json \
            --plot fit.svg; echo "exit $?"
        "$1" acquire {i} --json
    """.format(i=instrument, lamp=lamp, order=order)
    lamps = ["--lamp", "%d=%s" % (instrument, lamp)]
    run = run_script(script, [*lamps, *OFF_BY, "--slot-write-log", str(log)], cwd=tmp_path)
    fit, after = json_documents(run.stdout)
    status = [line for line in run.stdout.splitlines() if line.startswith("exit")]
    table = after["instruments"][0]["wavelengths_nm"]
    svg = (tmp_path / "fit.svg").read_text()
    assert "New - old wavelength over every pixel" in svg
    if refused:
        assert status == ["exit 2"], run.stderr
        assert fit["refused"] and not fit["thresholds_met"]
        assert run.stderr.splitlines()[-1].startswith("kavri: REFUSED, not written") and "lower --order" in run.stderr
        assert log.read_text() == "" and not (tmp_path / "saved.eeprom").exists()
        assert table == fit["wavelengths_before_nm"]
        assert "REFUSED" in svg
    else:
        assert status == ["exit 0"], run.stderr
        assert truth_deviation(fit["wavelengths_before_nm"], table) <= 0.25
        assert "REFUSED" not in svg


def test_refused_plot_and_report_mark_ghosts_missing_and_blended_lines(tmp_path):
    sim = [*HG_AR, *OFF_BY, "--ghost", "0=620:200", "--missing", "0=435.833"]
    run = run_script('"$1" calibrate 0 --lamp hg-ar --order 4 --max-shift 1 --write --plot fit.svg', sim, cwd=tmp_path)
    assert run.returncode == 2
    assert "REFUSED: not written" in run.stdout and "new - old, nm, by pixel: 0: -2.1" in run.stdout
    assert "beyond 1.000 nm (--max-shift)" in run.stderr
    svg = (tmp_path / "fit.svg").read_text()
    assert "REFUSED: Calibration of" in svg
    assert re.search(r"<title>peak on no line \(ghost\?\) at 6(19|20)\.\d+ nm</title>", svg)
    assert "<title>435.833 nm: not found</title>" in svg and "nm: blended, not used</title>" in svg


@pytest.mark.parametrize("content, says", [
    ("slot 21: banana\n", "slot 21 holds 'banana', not a finite number"),
    ("slot 22: 1e999\n", "slot 22 holds '1e999', not a finite number"),
    ("slot 21: \n", "slot 21 holds '', not a finite number"),
    ("slot 22: -0.5\n", "the table does not rise at pixel 1"),
    ("slot 21: 5000\n", "beyond the plausible 100-3000 nm"),
    ("# EEPROM of another\nslot 0: ZT24A9999\nslot 21: 200\nslot 22: 0.45\n", "holds the slots of ZT24A9999 (its slot 0)"),
], ids=["banana", "overflow", "empty", "falling", "implausible", "another-dump"])
def test_restore_writes_nothing_it_cannot_stand_behind(tmp_path, content, says):
    (tmp_path / "saved.eeprom").write_text(content)
    log = tmp_path / "writes.log"
    run = run_script('"$1" calibrate 0 --restore saved.eeprom', ["--slot-write-log", str(log)], cwd=tmp_path)
    assert run.returncode == 2, run.stderr
    assert says in run.stderr
    assert run.stderr.splitlines()[-1].endswith("[invalid_value]") and "--force" in run.stderr
    assert log.read_text() == ""


def test_restore_of_the_instruments_own_dump_goes_through(tmp_path):
    run = run_script("""
        set -e
        "$1" eeprom dump -i 0 -o own.eeprom
        "$1" calibrate 0 --restore own.eeprom
    """, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert "restored slots 21 22 23 24 25 26" in run.stdout


@pytest.mark.parametrize("arguments, reason", [
    ("--max-shift ''", "invalid_value"), ("--min-spread nan", "invalid_value"), ("--min-lines -1", "out_of_range"),
    ("--backup ''", "invalid_value"), ("--max-rms ''", "invalid_value"), ("--order 0x3", "invalid_value"),
    ("--order 6", "out_of_range"), ("-n 0", "out_of_range"), ("--max-stretch 2", "out_of_range"),
    ("--min-spread ' 0.5'", "invalid_value"), ("--order", "usage"), ("-t ''", "invalid_value"),
    ("--average ''", "invalid_value"),
])
def test_calibrate_options_are_refused_before_the_lamp_is_measured(tmp_path, arguments, reason):
    log = tmp_path / "writes.log"
    run = run_script('"$1" calibrate 0 --lamp hg-ar --write ' + arguments, ["--slot-write-log", str(log)],
                     cwd=tmp_path)
    assert run.returncode == 2, run.stderr
    assert re.fullmatch(r"kavri: .* \[%s\]" % reason, run.stderr.splitlines()[-1]), run.stderr
    assert "peaks" not in run.stdout and log.read_text() == ""


CUT = """
    "$1" calibrate {i} --lamp hg-ar --order 4 --write --backup saved.eeprom 2> err.txt &
    pid=$!
    # Bring it back once kavri says it waits (at most 10 s).
    for k in $(seq 200); do grep -q "waiting up to" err.txt && break; sleep 0.05; done
    "{sim}" ctl {back} {i}
    wait $pid; echo "exit $?"
    {reads}
"""


# How the write is cut off (the simulator's switch) and what brings the instrument back:
# unplugged and plugged in again, or silent on the bus and answering again.
CUTS = {"unplug": ("--unplug-at-slot-write", "replug"), "silence": ("--silence-at-slot-write", "wake")}


@pytest.mark.parametrize("instrument, cut_at, how", [(0, 2, "unplug"), (1, 2, "unplug"), (0, 2, "silence"),
                                                     (1, 2, "silence")],
                         ids=["zelto-unplug", "ocean-unplug", "zelto-silence", "ocean-silence"])
def test_a_cut_during_write_is_said_and_put_right_when_it_comes_back(tmp_path, instrument, cut_at, how):
    from conftest import SIM
    switch, back = CUTS[how]
    before = run_script(slot_reads(instrument), cwd=tmp_path).stdout.splitlines()
    run = run_script(CUT.format(i=instrument, sim=SIM, back=back, reads=slot_reads(instrument)),
                     [*HG_AR, *OFF_BY, switch, "%d=%d" % (instrument, cut_at)], cwd=tmp_path)
    out = run.stdout.splitlines()
    err = (tmp_path / "err.txt").read_text()
    slots = SLOTS[instrument]
    assert "exit 1" in out, err
    # While it is away: which slots hold what, as far as kavri can know. A zelto write is
    # answered: the one cut off is unknown, the later ones old. An Ocean-compatible write
    # has no answer: an unplug shows at the write after the lost one; a silence only when
    # the slots are read back, so every slot sent is unknown.
    waiting = next(line for line in err.splitlines() if "waiting up to" in line)
    if instrument == 1 and how == "silence":
        assert (": slots %s hold unknown contents (the new calibration was sent; an Ocean-compatible slot write "
                "has no answer); waiting up to" % ", ".join(map(str, slots))) in waiting, waiting
    else:
        assert "holds unknown contents (its write was cut off)" in waiting
        assert re.search(r"slots [\d, ]*\b%d hold the old calibration; waiting up to" % slots[-1], waiting), waiting
    # Back: what the slots really hold (the simulator stored the writes before the cut),
    # then the old slots are put back and read back; the last line says so.
    assert ("answered again: slots %s hold the new calibration; slots %s hold the old calibration; putting the "
            "old slots back" % (", ".join(map(str, slots[:cut_at])), ", ".join(map(str, slots[cut_at:])))) in err, err
    assert err.splitlines()[-1].endswith("it has its old calibration; the old slots are in saved.eeprom "
                                         "(kavri calibrate --restore saved.eeprom) [transfer_failed]")
    assert out[-6:] == before


def test_an_instrument_that_does_not_come_back_is_left_as_the_message_says(tmp_path):
    # Unplugged at the third slot write and left out for the whole wait (20 s); plugged
    # back afterwards, its slots are read: they hold what the last line said.
    from conftest import SIM
    script = """
        "$1" calibrate 0 --lamp hg-ar --order 4 --write --backup saved.eeprom; echo "exit $?"
        "{sim}" ctl replug 0
        {reads}
    """.format(sim=SIM, reads=slot_reads(0))
    run = run_script(script, [*HG_AR, *OFF_BY, "--unplug-at-slot-write", "0=2"], cwd=tmp_path, timeout=90)
    out = run.stdout.splitlines()
    assert "exit 1" in out, run.stderr
    last = run.stderr.splitlines()[-1]
    assert last.endswith("[not_connected]") and "did not answer again within 20 s" in last, last
    assert ("slots 21, 22 hold what was sent of the new calibration (not read back); slot 23 holds unknown "
            "contents (its write was cut off); slots 24, 25, 26 hold the old calibration; the old slots are in "
            "saved.eeprom") in last
    saved = {int(line.split()[1].rstrip(":")): line.split(": ", 1)[1]
             for line in (tmp_path / "saved.eeprom").read_text().splitlines() if line.startswith("slot ")}
    slots = [text.strip('"') for text in out[-6:]]
    assert slots[2:] == [saved[23], saved[24], saved[25], saved[26]]  # 23 was cut off before it was stored
    assert slots[0] != saved[21] and slots[1] != saved[22]           # the new texts
