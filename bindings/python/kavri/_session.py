"""The package's view of libkavri's open instruments, and its locks.

libkavri numbers the open instruments by device index. Indices shift when one closes,
and opening a family that already holds instruments closes every instrument first. So
each instrument here is known by its identity (family, serial number, and which of
several with the same serial number), and its index is looked up again whenever the
package (re)opens the instruments.

Locks:
  - `lock` has a shared and an exclusive side. Every call on an instrument holds the
    shared side; opening, re-opening and closing the instruments hold the exclusive side,
    so they wait for the calls in flight and every other call waits for them.
  - Each instrument has a lock of its own: calls on one instrument run one at a time (a
    spectrum and the settings it was taken with belong together); calls on different
    instruments run in parallel. ctypes releases the interpreter during each call.
Order: `lock`, then an instrument's lock; nothing here waits for the shared side while it
holds it.
"""

import collections
import contextlib
import ctypes
import threading

from . import _bus
from ._errors import LIBUSB_ERROR_NO_DEVICE, KavriError, NotConnectedError, transfer_error
from ._library import library

FAMILY_CODES = {"zelto": 0, "ocean": 2}  # ocean: the brevon set (model names from the identity)


class _SharedExclusiveLock:
    """Many holders of the shared side at once, or one holder of the exclusive side. A
    waiting exclusive holder goes before new shared holders, so a stream of calls cannot
    keep a re-open waiting for ever."""

    def __init__(self):
        self._condition = threading.Condition(threading.Lock())
        self._shared = 0
        self._exclusive = False
        self._exclusive_waiting = 0
        self.when_free = None  # run once by the release that leaves the lock free

    def acquire_shared(self):
        with self._condition:
            while self._exclusive or self._exclusive_waiting:
                self._condition.wait()
            self._shared += 1

    def release_shared(self):
        # Only an exclusive holder waits for the shared side to empty; nobody else needs
        # the notice (and a stream's every read ends here).
        with self._condition:
            self._shared -= 1
            if self._shared == 0 and self._exclusive_waiting:
                self._condition.notify_all()
            work = self._take_when_free()
        if work:
            work()

    def acquire_exclusive_or_defer(self, work):
        """Takes the exclusive side if it is free at once; otherwise leaves `work` to the
        release that frees the lock, and answers False."""
        with self._condition:
            if self._exclusive or self._shared:
                self.when_free = work
                return False
            self._exclusive = True
            return True

    def acquire_exclusive(self):
        with self._condition:
            self._exclusive_waiting += 1
            try:
                while self._exclusive or self._shared:
                    self._condition.wait()
            finally:
                self._exclusive_waiting -= 1
            self._exclusive = True
            return True

    def release_exclusive(self):
        with self._condition:
            self._exclusive = False
            self._condition.notify_all()
            work = self._take_when_free()
        if work:
            work()

    def _take_when_free(self):
        if self.when_free and not (self._shared or self._exclusive or self._exclusive_waiting):
            work, self.when_free = self.when_free, None
            return work
        return None

    @contextlib.contextmanager
    def shared(self):
        self.acquire_shared()
        try:
            yield
        finally:
            self.release_shared()

    @contextlib.contextmanager
    def exclusive(self):
        self.acquire_exclusive()
        try:
            yield
        finally:
            self.release_exclusive()


lock = _SharedExclusiveLock()

def printable(raw):
    text = raw.split(b"\0", 1)[0]
    return "".join(chr(b) if 0x20 <= b < 0x7F else "?" for b in text)


def call(index, what, function, *arguments):
    """One entry point on a device index; transfer_error() when a transfer failed. The caller
    holds the lock that keeps the index valid."""
    status = ctypes.c_int(0)
    result = function(index, ctypes.byref(status), *arguments)
    if status.value != 0:
        raise transfer_error("instrument %d: %s failed" % (index, what), status.value, index)
    return result


class Instrument:
    """One instrument as long as the process runs, whether open or not. Its `index` is
    None while it is not open; `lost` is set when a call found it unplugged."""

    def __init__(self, key):
        self.key = key                 # (family, serial number, ordinal)
        self.family, self.serial_number, _ = key
        self.index = None
        self.lost = False
        self.lock = threading.Lock()
        self.users = 0                 # Spectrometer objects bound to it
        self.identity = None           # model, pixel count, wavelengths: as last read
        self.settings = {}             # name -> value last sent (defaults until set)
        self.settings_sent = False     # since the instruments were last opened
        self.error = None              # why the last preparation failed

    @property
    def label(self):
        where = "instrument %d" % self.index if self.index is not None else "instrument"
        return "%s (%s %s)" % (where, self.family, self.serial_number)

    def not_connected(self):
        why = "was unplugged" if self.lost else "is not connected"
        if self.error is not None and not self.lost:
            why = "did not answer when opened (%s)" % self.error
        return NotConnectedError("%s instrument %s %s; reconnect() looks for it again"
                                 % (self.family, self.serial_number, why))

    def acquire(self):
        """Takes the shared lock and the instrument's own and answers the instrument's
        current index; NotConnectedError (nothing held) when it is not open."""
        lock.acquire_shared()
        if self.index is None or self.lost:
            lock.release_shared()
            raise self.not_connected()
        self.lock.acquire()
        return self.index

    def release(self):
        self.lock.release()
        lock.release_shared()

    @contextlib.contextmanager
    def held(self):
        """acquire() and release() around a block."""
        index = self.acquire()
        try:
            yield index
        finally:
            self.release()

    def call(self, what, function, *arguments):
        with self.held() as index:
            return self.call_held(index, what, function, *arguments)

    def call_held(self, index, what, function, *arguments):
        try:
            return call(index, what, function, *arguments)
        except KavriError as error:
            raise self.failure(error, what) from None

    def failure(self, error, what):
        """The error of a call, naming the instrument; an unplugged instrument is marked."""
        if error.status == LIBUSB_ERROR_NO_DEVICE:
            self.lost = True
        return transfer_error("%s: %s failed" % (self.label, what), error.status, self.index)


class Slot:
    """What the package found at one device index when it last opened the instruments."""

    def __init__(self, index, family, instrument=None, error=None):
        self.index, self.family, self.instrument, self.error = index, family, instrument, error
        self.retried = False  # a failed one is read again once, when a serial number is looked for


class _State:
    def __init__(self):
        self.opened = False
        self.slots = []               # by device index
        self.instruments = {}         # key -> Instrument, for the life of the process
        self.users = 0                # Spectrometer objects not yet closed
        self.bus_at_open = None       # the bus devices when last opened; None: unknown
        self.refusals = []            # (family, status, text): instruments on the bus that refused
        self.counts = threading.Lock()  # guards the two user counts; never held for long


state = _State()
# Run on each instrument a Spectrometer uses, right after every (re)open, with the
# exclusive lock held: set by the Spectrometer module (reads the identity, sends settings).
prepare_instrument = None


def _bus_snapshot():
    try:
        return frozenset(_bus.bus_devices())
    except OSError:
        return None


def bus_changed():
    """Whether the instruments on the USB bus differ from those there at the last open
    (plugged, unplugged or re-plugged since). True when the bus cannot be looked at."""
    now = _bus_snapshot()
    return now is None or now != state.bus_at_open


def read_serial(index, family):
    lib = library()
    buffer = ctypes.create_string_buffer(80)
    call(index, "reading the serial number", lib.libkavri_get_serial_number, buffer, 64)
    serial = printable(buffer.raw).lstrip("~")  # Ocean-compatible: "~" and the serial
    if family == "ocean" and not serial:
        # An identity text without "~" answers no serial number: the whole text names it.
        call(index, "reading the model", lib.libkavri_get_model, buffer, 64)
        serial = printable(buffer.raw).partition("~")[2]
    return serial


def close_locked():
    if not state.opened:
        return
    lib = library()
    # Either close-all closes every instrument of every family; each releases its own
    # family's USB context, so both are called.
    lib.libzelto_close_all_spectrometers(0)
    lib.libbrevon_close_all_spectrometers(0)
    state.opened = False
    state.slots = []
    for instrument in state.instruments.values():
        instrument.index = None
        instrument.settings_sent = False


def open_locked():
    """(Re)opens every instrument of both families; exclusive lock held."""
    lib = library()
    if state.opened:
        close_locked()
    state.bus_at_open = _bus_snapshot()
    families = []
    for family, code in FAMILY_CODES.items():
        # Zelto first: each open-all appends to what is open.
        families += [family] * max(lib.libkavri_open_all_spectrometers(code, 0, -1), 0)
    state.opened = True
    for instrument in state.instruments.values():
        instrument.lost = False
    ordinals = collections.Counter()
    state.slots = []
    for index, family in enumerate(families):
        try:
            serial = read_serial(index, family)
        except KavriError as error:
            state.slots.append(Slot(index, family, error=error))
            continue
        key = (family, serial, ordinals[(family, serial)])
        ordinals[(family, serial)] += 1
        instrument = _instrument_for(key)
        instrument.index = index
        state.slots.append(Slot(index, family, instrument))
    state.refusals = []
    if state.bus_at_open is not None:
        on_bus = collections.Counter(device.family for device in state.bus_at_open)
        opened = collections.Counter(families)
        if any(on_bus[f] > opened[f] for f in on_bus):
            try:
                state.refusals = _bus.diagnose_refusals(opened)
            except OSError:
                pass
    for slot in state.slots:
        if slot.instrument is not None and slot.instrument.users:
            prepare_instrument(slot.instrument)


def _instrument_for(key):
    """The Instrument known by key, made the first time the key is seen."""
    instrument = state.instruments.get(key)
    if instrument is None:
        instrument = state.instruments[key] = Instrument(key)
    return instrument


def _ordinal(family, serial, besides=None):
    """The ordinal of an instrument whose serial number was read after the open: how many
    open instruments (other than `besides`) already have this family and serial number."""
    return sum(1 for s in state.slots
               if s.instrument is not None and s.instrument is not besides
               and s.instrument.key[:2] == (family, serial))


def ensure_open_locked():
    if not state.opened:
        open_locked()


def retry_slot_locked(slot):
    """Reads the serial number of a device index that failed at opening once more."""
    serial = read_serial(slot.index, slot.family)
    instrument = _instrument_for((slot.family, serial, _ordinal(slot.family, serial)))
    instrument.index, instrument.lost = slot.index, False
    slot.instrument, slot.error = instrument, None
    return instrument


def no_instrument_text():
    """"no instrument found", with the reason when instruments on the bus refused."""
    if state.refusals:
        return "no instrument could be opened: " + "; ".join(
            "a %s instrument on the USB bus refused: %s" % (family, text) for family, _, text in state.refusals)
    return "no instrument found"


def add_user(instrument):
    with state.counts:
        state.users += 1
        instrument.users += 1


def remove_user(instrument):
    """A Spectrometer went away (closed, or collected without close()). The last one
    closes the instruments; while a call is in flight (possibly on this very thread, when
    the collector runs inside it) that is left to the release that frees the lock."""
    with state.counts:
        state.users -= 1
        instrument.users -= 1
        last = state.users == 0
    if last:
        close_if_unused()


def close_if_unused():
    if not lock.acquire_exclusive_or_defer(close_if_unused):
        return
    try:
        if state.users == 0 and state.opened:
            close_locked()
    finally:
        lock.release_exclusive()


def reopen_locked(force):
    """Re-opens when forced or when the bus changed since the last open; answers whether
    it did. Exclusive lock held."""
    if force or not state.opened or bus_changed():
        open_locked()
        return True
    return False


def refresh_identity_locked(instrument):
    """After an EEPROM write: the serial number read again, and the instrument known by
    the new one if it changed. Exclusive lock held."""
    if instrument.index is None:
        return
    serial = read_serial(instrument.index, instrument.family)
    if serial == instrument.serial_number:
        return
    state.instruments.pop(instrument.key, None)
    instrument.key = (instrument.family, serial, _ordinal(instrument.family, serial, besides=instrument))
    instrument.serial_number = serial
    state.instruments[instrument.key] = instrument
