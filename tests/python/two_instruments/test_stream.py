"""Streams of spectrum records, corrections, and calls from several threads."""

import datetime
import json
import os
import re
import subprocess
import sys
import threading
import time

import numpy
import pytest

import kavri

ISO_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
MERCURY_GREEN_NM = 546.07


@pytest.fixture(params=[0, 1], ids=["zelto", "ocean"])
def spectrometer(request):
    with kavri.Spectrometer(request.param) as opened:
        opened.integration_time_us = 1000
        opened.averages = 1
        opened.boxcar = 0
        yield opened


def test_stream_records(spectrometer):
    spectrometer.averages = 2
    records = list(spectrometer.stream(count=4))
    assert [r.sequence for r in records] == [0, 1, 2, 3]
    for record in records:
        assert (record.index, record.family, record.model, record.serial_number) == (
            spectrometer.index, spectrometer.family, spectrometer.model, spectrometer.serial_number)
        assert (record.integration_time_us, record.averages, record.boxcar) == (1000, 2, 0)
        assert (record.kind, record.status, record.complete) == ("raw", 0, True)
        assert isinstance(record.values, numpy.ndarray) and record.values.shape == (2048,)
        assert record.wavelengths[numpy.argmax(record.values)] == pytest.approx(MERCURY_GREEN_NM, abs=1.0)
        assert record.started.tzinfo == datetime.timezone.utc and record.started <= record.ended
        assert ISO_UTC.match(record.started_iso) and ISO_UTC.match(record.ended_iso)
        assert datetime.datetime.fromisoformat(record.ended_iso[:-1] + "+00:00") == record.ended
    assert all(a.ended <= b.started for a, b in zip(records, records[1:]))
    as_json = json.loads(json.dumps(records[0].to_dict()))
    assert as_json["started"] == records[0].started_iso and len(as_json["values"]) == 2048
    # The wavelengths too, as a line of `kavri acquire --jsonl` has them.
    assert as_json["wavelengths_nm"] == list(spectrometer.wavelengths())


def test_stream_records_keep_their_own_values(spectrometer):
    # A stream's read buffers go round; each record holds values of its own, which no
    # later read writes into.
    kept = []
    spectrometer.stream(count=8, callback=lambda record: kept.append((record, record.values.copy())))
    for record, as_received in kept:
        assert record.complete and not numpy.isnan(record.values).any()
        numpy.testing.assert_array_equal(record.values, as_received)
    # The simulated detector's noise tells one spectrum from the next.
    assert all((a.values != b.values).any() for (a, _), (b, _) in zip(kept, kept[1:]))


def test_stream_interval_and_stop(spectrometer):
    records = list(spectrometer.stream(count=3, interval_s=0.15))
    starts = [r.started.timestamp() for r in records]
    assert all(b - a >= 0.14 for a, b in zip(starts, starts[1:]))
    stop = threading.Event()
    begun = time.monotonic()
    threading.Timer(0.3, stop.set).start()
    taken = spectrometer.stream(interval_s=30, callback=lambda record: None, stop=stop)
    assert taken == 1 and time.monotonic() - begun < 20  # the stop ended the wait


def test_stream_callback(spectrometer):
    seen = []
    assert spectrometer.stream(count=3, callback=seen.append) == 3
    assert [r.sequence for r in seen] == [0, 1, 2]
    # A callback that answers False ends the stream.
    assert spectrometer.stream(callback=lambda record: record.sequence < 4) == 5
    assert list(spectrometer.stream(count=0)) == []


def test_dark_correction():
    with kavri.Spectrometer(0) as zelto:
        zelto.integration_time_us = 50_000
        with pytest.raises(kavri.KavriError, match="no dark spectrum is kept to subtract; take one first"):
            zelto.spectrum(correct_dark=True)
        zelto.set_shutter(False)  # the simulated zelto instrument's shutter blocks the lamp
        dark = zelto.take_dark()
        zelto.set_shutter(True)
        raw = zelto.spectrum()
        corrected = zelto.spectrum(correct_dark=True)
        assert 0 < dark.mean() < raw.mean()
        line = numpy.argmax(raw)
        assert corrected[line] == pytest.approx(raw[line] - dark[line], rel=0.05)
        quiet = numpy.argsort(raw)[:200]  # pixels far from every line: offset and noise only
        assert abs(numpy.median(corrected[quiet])) < 0.1 * numpy.median(raw[quiet])
        record = next(zelto.stream(count=1, correct_dark=True))
        assert record.kind == "dark-corrected"
        zelto.integration_time_us = 60_000
        with pytest.raises(kavri.SettingsMismatchError,
                           match="the dark spectrum was taken with other settings: integration time 50000 us, "
                                 "here 60000 us; take it again"):
            zelto.spectrum(correct_dark=True)


def test_a_dark_is_taken_behind_the_closed_shutter(spectrometer):
    spectrometer.integration_time_us = 20_000  # the lamp's lines well above the dark level
    spectrometer.set_shutter(False)
    shut = spectrometer.spectrum()
    spectrometer.set_shutter(True)
    lit = spectrometer.spectrum()
    dark = spectrometer.take_dark()  # the shutter left open
    level = shut.mean()
    assert dark.max() - level < 0.1 * (lit.max() - level)  # none of the lamp's lines
    assert abs(dark.mean() - level) < 0.05 * level
    assert spectrometer.spectrum().max() > 0.8 * lit.max()  # open again after the dark


def test_transmittance_and_absorbance():
    with kavri.Spectrometer(0) as zelto:
        zelto.integration_time_us = 50_000
        # The instrument's dark is kept by the session for every Spectrometer of it: the
        # one the test before took may still be there, the reference is not.
        with pytest.raises(kavri.WrongStateError, match="no dark spectrum|transmittance needs a reference spectrum"):
            zelto.transmittance()
        zelto.set_shutter(False)
        dark = zelto.take_dark()
        zelto.set_shutter(True)
        with pytest.raises(kavri.KavriError, match="needs a reference spectrum and none is kept"):
            zelto.absorbance()
        reference = zelto.take_reference()
        bright = (reference - dark) > 2000
        assert bright.sum() > 10
        transmitted = zelto.transmittance()  # the same lamp again: everything comes through
        assert numpy.all(numpy.abs(transmitted[bright] - 1) < 0.1)
        absorbed = zelto.absorbance()
        assert numpy.all(numpy.abs(absorbed[bright]) < 0.05)
        assert [r.kind for r in zelto.stream(count=1, output="absorbance")] == ["absorbance"]


def test_transmittance_without_light_in_the_reference():
    # The Ocean-compatible lamp cannot be shut: a "dark" holds the same light as the
    # reference, so pixels without more light in the reference are NaN, not inf or 0.
    with kavri.Spectrometer(1) as ocean:
        ocean.integration_time_us = 50_000
        dark, reference = ocean.take_dark(), ocean.take_reference()
        transmitted = ocean.transmittance()
        assert numpy.array_equal(numpy.isnan(transmitted), (reference - dark) <= 0)
        assert numpy.isnan(transmitted).any()
        absorbed = ocean.absorbance()
        assert not numpy.isinf(absorbed).any()


def test_streams_go_on_while_another_thread_reopens():
    with kavri.Spectrometer(0) as zelto, kavri.Spectrometer(1) as ocean:
        zelto.integration_time_us = ocean.integration_time_us = 1000
        results, streaming = {}, {"zelto": threading.Event(), "ocean": threading.Event()}

        def take(name, spectrometer):
            def keep(record):
                results[name].append(record.sequence)
                streaming[name].set()
            results[name] = []
            try:
                spectrometer.stream(count=150, callback=keep)
            except Exception as error:  # reported below
                results[name] = error

        threads = [threading.Thread(target=take, args=(n, s)) for n, s in (("zelto", zelto), ("ocean", ocean))]
        for thread in threads:
            thread.start()
        for started in streaming.values():
            started.wait(60)
        for _ in range(3):
            kavri.reopen()  # every call waits for it, then finds its instrument again
        for thread in threads:
            thread.join(120)
        assert results == {"zelto": list(range(150)), "ocean": list(range(150))}


def test_stream_reads_the_next_spectrum_while_the_caller_works(spectrometer):
    threads_before = threading.active_count()
    handled = []
    records = spectrometer.stream()
    for record in records:
        time.sleep(0.1)  # the caller's work on one spectrum
        handled.append((record, datetime.datetime.now(datetime.timezone.utc)))
        if len(handled) == 3:
            break
    records.close()
    # Each next spectrum was asked for before the caller was done with the one before.
    assert all(following.started < done for (_, done), (following, _) in zip(handled, handled[1:]))
    assert threading.active_count() == threads_before  # closing the stream ended its reader


def test_calls_on_two_instruments_overlap():
    # Each thread reads a 200 ms spectrum from its own instrument: with a lock per
    # instrument and the interpreter released during the call, the two reads are in
    # flight together (a record's start and end are taken around the call itself).
    with kavri.Spectrometer(0) as zelto, kavri.Spectrometer(1) as ocean:
        records = {}

        def read(spectrometer):
            records[spectrometer.family] = next(spectrometer.stream(count=1))

        for spectrometer in (zelto, ocean):
            spectrometer.integration_time_us = 200_000
        threads = [threading.Thread(target=read, args=(s,)) for s in (zelto, ocean)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        first, second = records["zelto"], records["ocean"]
        assert first.started < second.ended and second.started < first.ended
        assert (first.serial_number, second.serial_number) == (zelto.serial_number, ocean.serial_number)
        zelto.integration_time_us = ocean.integration_time_us = 1000


def test_closing_the_last_spectrometer_while_its_stream_reads_ends_the_stream_cleanly():
    # In a process of its own: here the run keeps the instruments open. A stop and a
    # close() while the first read is in flight (as a server's restart does) end the
    # stream after that read: no record, no error, no thread left.
    script = (
        "import threading, time, kavri\n"
        "import os\n"
        "s = kavri.Spectrometer(0); s.integration_time_us = 500_000\n"
        "stop, records, errors = threading.Event(), [], []\n"
        "def run():\n"
        "    try:\n"
        "        records.extend(r.sequence for r in s.stream(count=1, stop=stop))\n"
        "    except kavri.KavriError as error:\n"
        "        errors.append(error.reason)\n"
        "threads = len(os.listdir('/proc/self/task'))\n"
        "worker = threading.Thread(target=run); worker.start()\n"
        "deadline = time.monotonic() + 30  # until the library's stream thread runs (its first read)\n"
        "while len(os.listdir('/proc/self/task')) < threads + 2 and time.monotonic() < deadline:\n"
        "    time.sleep(0.001)\n"
        "stop.set(); s.close(); worker.join(30)\n"
        "print(worker.is_alive(), errors, records)\n")
    result = subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=os.environ, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["False", "[]", "[]"]  # the spectrum after the stop is nobody's
