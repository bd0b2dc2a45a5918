"""The session library's stream against a C loop, through its C interface alone (ctypes,
no package): spectra per second of kavri_session_stream_start/next at the shortest
integration time against bench/spectrum_loop.c's loop of libkavri_get_raw_spectrum on the
same instrument (its device index from kavri_session_enter), medians of blocks taken in
turns. What the session layer itself costs a stream, before any Python wrapper.

Usage (under kavri-sim --zelto 1 --ocean 0):
  python3 bench/session_stream.py BUILD_DIR LOOP_LIBRARY [REPETITIONS]
"""

import ctypes
import statistics
import sys
import time

SPECTRA = 100  # per block
BLOCKS_PER_REPETITION = 8
PIXELS = 2048
SPECTRUM, END, NOTHING = 1, 3, 0


class Plan(ctypes.Structure):
    _fields_ = [("count", ctypes.c_uint64), ("interval_s", ctypes.c_double), ("kind", ctypes.c_int),
                ("subtract_dark", ctypes.c_int), ("output", ctypes.c_int), ("keep_incomplete", ctypes.c_int),
                ("recover", ctypes.c_int)]


class Item(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("event", ctypes.c_int), ("reason", ctypes.c_int), ("status", ctypes.c_int),
                ("sequence", ctypes.c_uint64), ("event_name", ctypes.c_char * 32), ("message", ctypes.c_char * 512)]


class Record(ctypes.Structure):
    _fields_ = [("sequence", ctypes.c_uint64), ("started_ns", ctypes.c_int64), ("ended_ns", ctypes.c_int64),
                ("integration_time_us", ctypes.c_int), ("averages", ctypes.c_int), ("boxcar", ctypes.c_int),
                ("status", ctypes.c_int), ("complete", ctypes.c_int), ("value_count", ctypes.c_int),
                ("kind", ctypes.c_char * 32), ("dark_left_out", ctypes.c_char * 256),
                ("reference_left_out", ctypes.c_char * 256)]


def main():
    build, loop_library = sys.argv[1], sys.argv[2]
    repetitions = int(sys.argv[3]) if len(sys.argv) > 3 else 6
    kavri = ctypes.CDLL(build + "/libkavri.so")
    s = ctypes.CDLL(build + "/session/libkavri_session.so")
    loop = ctypes.CDLL(loop_library).kavri_bench_spectrum_loop
    loop.restype = ctypes.c_double
    loop.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    read = ctypes.cast(kavri.libkavri_get_raw_spectrum, ctypes.c_void_p)

    session = ctypes.c_void_p()
    if s.kavri_session_open(ctypes.byref(session)) != 0:
        raise SystemExit("no session")
    if s.kavri_session_set(session, 0, 0, 1) != 0:  # integration time: 1 us, the shortest
        raise SystemExit("the integration time was refused")
    values = (ctypes.c_double * PIXELS)()
    item, record = Item(), Record()

    def stream_seconds():
        plan = Plan(SPECTRA, 0.0, 0, 0, 0, 0, 0)
        stream = ctypes.c_void_p()
        begun = time.perf_counter()
        if s.kavri_session_stream_start(session, 0, ctypes.byref(plan), ctypes.byref(stream)) != 0:
            raise SystemExit("the stream did not start")
        spectra = 0
        while True:
            if s.kavri_session_stream_next(stream, 10000, ctypes.byref(item), values, PIXELS, ctypes.byref(record)):
                raise SystemExit("the stream's next failed")
            if item.type == SPECTRUM:
                spectra += 1
            elif item.type == END:
                break
            elif item.type == NOTHING:
                raise SystemExit("no spectrum within 10 s")
        seconds = time.perf_counter() - begun
        s.kavri_session_stream_free(stream)
        if spectra != SPECTRA:
            raise SystemExit(f"{spectra} of {SPECTRA} spectra")
        return seconds

    def c_seconds():
        index = ctypes.c_int()
        if s.kavri_session_enter(session, 0, ctypes.byref(index)) != 0:
            raise SystemExit("no device index")
        seconds = loop(read, index.value, PIXELS, SPECTRA)
        s.kavri_session_leave(session, 0, b"the C loop", 0)
        if seconds <= 0:
            raise SystemExit("the C loop's reads failed")
        return seconds

    ratios = []
    for block in range(repetitions * BLOCKS_PER_REPETITION):
        if block % 2:
            c, stream = c_seconds(), stream_seconds()
        else:
            stream, c = stream_seconds(), c_seconds()
        ratios.append(c / stream)
    quartiles = statistics.quantiles(ratios, n=4)
    print(f"{len(ratios)} blocks of {SPECTRA}; quartiles {quartiles[0]:.3f} {quartiles[1]:.3f} {quartiles[2]:.3f}")
    print(f"figure: session stream / C loop = {statistics.median(ratios):.3f} (target >= 0.97)")
    s.kavri_session_close(session)


if __name__ == "__main__":
    main()
