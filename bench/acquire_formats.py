"""kavri acquire against a C loop on the same instrument, as ratios measured in one run
(scripts/bench.sh runs this under kavri-sim --zelto 1 --ocean 0, with the library, the
kavri tool and bench/spectrum_loop.c built):

- acquire FORMAT / C loop: spectra per second of `kavri acquire --FORMAT` at the shortest
  integration time, from its first spectrum's start to its last one's end as the file
  records them (opening the instrument and reading its identity are not the loop's
  business), against a C loop of libkavri_get_raw_spectrum on the same instrument
  (target >= 0.95 for every format).

The C loop runs in this process through ctypes, which holds the instruments only while
it runs; kavri then opens them itself. Blocks alternate their order.

Usage: python3 bench/acquire_formats.py KAVRI LOOP_LIBRARY [REPETITIONS]
"""

import ctypes
import datetime
import json
import os
import statistics
import subprocess
import sys
import tempfile

from kavri._library import library

SPECTRA = 200
# One block's ratio scatters by several percent either way: every spectrum crosses the
# simulated bus in a dozen socket round trips whose wake-ups vary. Four blocks a
# repetition (24 in a default run) keep that scatter out of the median.
BLOCKS_PER_REPETITION = 4
FORMATS = ("jsonl", "csv", "csv-wide", "jcamp", "hdf5")
EXTENSIONS = {"jsonl": ".jsonl", "csv": ".csv", "csv-wide": ".csv", "jcamp": ".jdx", "hdf5": ".h5"}


def moment(text):
    return datetime.datetime.fromisoformat(text.rstrip("Z") + "+00:00").timestamp()


def span_of(fmt, path):
    """Seconds from the first spectrum's start to the last one's end, as the file says."""
    if fmt == "jsonl":
        with open(path) as f:
            lines = f.read().splitlines()
        return moment(json.loads(lines[-1])["ended"]) - moment(json.loads(lines[0])["started"]), len(lines)
    if fmt == "csv":
        with open(path) as f:
            header = f.readline().split(",")
            first = f.readline().split(",")
            last = first
            for line in f:
                last = line
            last = last.split(",")
        started, ended = header.index("started"), header.index("ended")
        return moment(last[ended]) - moment(first[started]), int(last[header.index("spectrum")]) + 1
    if fmt == "csv-wide":
        meta = {}
        with open(path) as f:
            for line in f:
                if not line.startswith("# "):
                    break
                cells = line[2:].rstrip("\n").split(",")
                meta[cells[0]] = cells[1:]
        return moment(meta["ended"][-1]) - moment(meta["started"][0]), len(meta["started"])
    if fmt == "jcamp":
        started, ended = [], []
        with open(path) as f:
            for line in f:
                if line.startswith("##$STARTED="):
                    started.append(line.split("=", 1)[1].strip())
                elif line.startswith("##$ENDED="):
                    ended.append(line.split("=", 1)[1].strip())
        return moment(ended[-1]) - moment(started[0]), len(started)
    if fmt == "hdf5":
        import h5py
        with h5py.File(path, "r") as h5:
            (name,) = [n for n in h5["entry"] if n.startswith("data_")]
            data = h5["entry"][name]
            return moment(data["ended"][-1].decode()) - moment(data["started"][0].decode()), len(data["sequence"])
    raise ValueError(fmt)


def c_seconds(loop):
    """SPECTRA reads in the C loop, the instruments opened for it and closed after."""
    lib = library()
    opened = lib.libkavri_open_all_spectrometers(0, 0, -1)
    try:
        if opened < 1:
            raise SystemExit("no instrument for the C loop")
        status = ctypes.c_int(0)
        lib.libkavri_set_integration_time_microsec(0, ctypes.byref(status), 1)
        pixels = lib.libkavri_get_raw_spectrum_length(0, ctypes.byref(status))
        read = ctypes.cast(lib.libkavri_get_raw_spectrum, ctypes.c_void_p)
        seconds = loop(read, 0, pixels, SPECTRA)
        if seconds <= 0:
            raise SystemExit("the C loop's reads failed")
        return seconds
    finally:
        lib.libzelto_close_all_spectrometers(0)


def acquire_seconds(kavri, fmt, directory):
    path = os.path.join(directory, "bench" + EXTENSIONS[fmt])
    subprocess.run([kavri, "acquire", "0", "-t", "1", "--count", str(SPECTRA), "--" + fmt, path],
                   check=True, stdout=subprocess.DEVNULL)
    span, spectra = span_of(fmt, path)
    if spectra != SPECTRA:
        raise SystemExit("kavri acquire --%s wrote %d of %d spectra" % (fmt, spectra, SPECTRA))
    return span


def main():
    kavri = sys.argv[1]
    loop = ctypes.CDLL(sys.argv[2]).kavri_bench_spectrum_loop
    loop.restype = ctypes.c_double
    loop.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    repetitions = int(sys.argv[3]) if len(sys.argv) > 3 else 6
    formats = [f for f in FORMATS if f != "hdf5" or _has_hdf5(kavri)]
    figures = []
    c_blocks = []
    with tempfile.TemporaryDirectory() as directory:
        for fmt in formats:
            ratios = []
            for block in range(repetitions * BLOCKS_PER_REPETITION):
                if block % 2:
                    c, acquired = c_seconds(loop), acquire_seconds(kavri, fmt, directory)
                else:
                    acquired, c = acquire_seconds(kavri, fmt, directory), c_seconds(loop)
                ratios.append(c / acquired)  # spectra per second: kavri / C
                c_blocks.append(c)
            quartiles = statistics.quantiles(ratios, n=4)
            figures.append(("kavri acquire --%s / C loop, spectra per second" % fmt, quartiles, "target >= 0.95"))
    # The C loop against itself a block later: how far blocks scatter with nothing changed.
    figures.append(("C loop / the C loop a block later (the blocks' own scatter)",
                    statistics.quantiles([b / a for a, b in zip(c_blocks, c_blocks[1:])], n=4), ""))
    print("Figures (medians over %d blocks of %d spectra, zelto, shortest integration; the blocks'"
          " middle half in brackets)" % (repetitions * BLOCKS_PER_REPETITION, SPECTRA))
    for label, (low, median, high), target in figures:
        print("  %-70s %6.3f   %-14s   [%.3f-%.3f]" % (label, median, target, low, high))
    for label, (low, median, high), target in figures:  # the lines scripts/bench.sh gathers
        print("figure: %s = %.3f%s" % (label, median, " (%s)" % target if target else ""))


def _has_hdf5(kavri):
    """Whether this kavri writes HDF5 (a build without libhdf5 refuses --hdf5)."""
    with tempfile.TemporaryDirectory() as directory:
        result = subprocess.run([kavri, "acquire", "0", "-t", "1", "--hdf5", os.path.join(directory, "probe.h5")],
                                capture_output=True, text=True)
    return result.returncode == 0


if __name__ == "__main__":
    main()
