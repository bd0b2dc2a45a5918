"""Python package figures, as ratios measured in one run (scripts/bench.sh runs this under
kavri-sim --zelto 2 --ocean 1, with the library and bench/spectrum_loop.c built):

- stream / C loop: spectra per second of Spectrometer.stream() at the shortest
  integration time against a C loop of libkavri_get_raw_spectrum on the same instrument
  (target >= 0.97);
- two threads / one: the wall time of one 200 ms acquisition on each of two instruments
  from two threads, against one acquisition alone (target <= 1.10).

Usage: python3 bench/python_stream.py LOOP_LIBRARY [REPETITIONS]
"""

import ctypes
import statistics
import sys
import threading
import time

import kavri
from kavri._library import library

SPECTRA = 100     # per block: short blocks, taken in turns, see the same load on a shared machine
# One block's ratio scatters by several percent either way (the simulated bus' socket
# round trips); eight blocks a repetition (48 in a default run) keep that scatter out of
# the median.
BLOCKS_PER_REPETITION = 8


def stream_ratio(spectrometer, loop, repetitions):
    """Median of python rate / C rate over blocks of SPECTRA spectra, the two measured
    one after the other in each block, in alternating order."""
    read = ctypes.cast(library().libkavri_get_raw_spectrum, ctypes.c_void_p)

    def python_seconds():
        begun = time.perf_counter()
        for _ in spectrometer.stream(count=SPECTRA):
            pass
        return time.perf_counter() - begun

    def c_seconds():
        seconds = loop(read, spectrometer.index, spectrometer.pixel_count, SPECTRA)
        if seconds <= 0:
            raise SystemExit("the C loop's reads failed")
        return seconds

    ratios, c_blocks = [], []
    for block in range(repetitions * BLOCKS_PER_REPETITION):
        if block % 2:
            c, python = c_seconds(), python_seconds()
        else:
            python, c = python_seconds(), c_seconds()
        ratios.append(c / python)  # spectra per second: python / C
        c_blocks.append(c)
    # The C loop against itself a block later: how far blocks scatter with nothing changed.
    itself = [b / a for a, b in zip(c_blocks, c_blocks[1:])]
    return statistics.median(ratios), statistics.quantiles(itself, n=4)


def parallel_ratio(first, second, repetitions):
    for spectrometer in (first, second):
        spectrometer.integration_time_us = 200_000
    ratios = []
    for _ in range(repetitions):
        begun = time.perf_counter()
        first.spectrum()
        alone = time.perf_counter() - begun
        threads = [threading.Thread(target=s.spectrum) for s in (first, second)]
        begun = time.perf_counter()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        ratios.append((time.perf_counter() - begun) / alone)
    return statistics.median(ratios)


def main():
    loop_library = ctypes.CDLL(sys.argv[1])
    loop = loop_library.kavri_bench_spectrum_loop
    loop.restype = ctypes.c_double
    loop.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 6
    figures, scatter = [], []
    with kavri.Spectrometer(0) as zelto, kavri.Spectrometer(2) as ocean:
        for spectrometer in (zelto, ocean):
            spectrometer.integration_time_us = 1  # the shortest
            ratio, (low, median, high) = stream_ratio(spectrometer, loop, repetitions)
            figures.append(("stream / C loop, spectra per second (%s)" % spectrometer.family, ratio, ">= 0.97"))
            scatter.append("  %-70s %6.3f   [%.3f-%.3f]" % (
                "C loop / the C loop a block later (%s; the blocks' own scatter)" % spectrometer.family,
                median, low, high))
        with kavri.Spectrometer(1) as other_zelto:
            figures.append(("two zelto instruments from two threads / one alone, wall time",
                            parallel_ratio(zelto, other_zelto, repetitions), "<= 1.10"))
        figures.append(("a zelto and an Ocean-compatible one from two threads / one alone",
                        parallel_ratio(zelto, ocean, repetitions), "<= 1.10"))
    print("Figures (medians: streams over %d blocks of %d spectra, threads over %d repetitions)"
          % (repetitions * BLOCKS_PER_REPETITION, SPECTRA, repetitions))
    for label, value, target in figures:
        print("  %-70s %6.3f   target %s" % (label, value, target))
    print("\n".join(scatter))
    for label, value, target in figures:  # the lines scripts/bench.sh gathers
        print("figure: %s = %.3f (target %s)" % (label, value, target))


if __name__ == "__main__":
    main()
