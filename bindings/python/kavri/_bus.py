"""A look at the USB bus through the session library (which keeps a libusb context of its
own for it): which instruments are plugged in, and why one could not be opened. Nothing
here sends anything to an instrument, and the package loads no libusb itself."""

from __future__ import annotations

import ctypes
from dataclasses import dataclass
from typing import List, Tuple

from . import _library
from ._errors import LIBUSB_ERROR_ACCESS, LIBUSB_ERROR_BUSY, LIBUSB_ERROR_NOT_SUPPORTED, libusb_error_name

FAMILY_NAMES = {_library.ZELTO: "zelto", _library.OCEAN: "ocean"}
UDEV_HINT = ("give your user access to the instruments: install 60-kavri.rules "
             "(see docs/install.md), then 'sudo udevadm control --reload-rules && "
             "sudo udevadm trigger'")
# Windows: WinUSB lets one program at a time open a device, and does not say which one.
WINDOWS_ACCESS_HINT = "another program has it open: close that program"
WINDOWS_DRIVER_HINT = ("no WinUSB driver is bound to it: bind WinUSB (see README-windows.txt); "
                       "kavri driver-inf writes the driver file")


@dataclass(frozen=True)
class BusDevice:
    """An instrument as the USB bus lists it (no transfer made)."""
    family: str         # "zelto" or "ocean"
    vendor_id: int
    product_id: int
    bus_number: int
    address: int        # a re-plugged device gets a new one
    port_numbers: Tuple[int, ...]  # the path of hub ports from the root


def _listed(function, item_type, what):
    """Every item a session listing answers, asked again with room for all when more came."""
    capacity = 16
    while True:
        items, count = (item_type * capacity)(), ctypes.c_int(0)
        reason = function(items, capacity, ctypes.byref(count))
        if reason:
            message = ctypes.create_string_buffer(512)
            _library.session_function("kavri_session_last_error")(message, len(message), None)
            raise OSError("%s: %s" % (what, message.value.decode("utf-8", "replace")))
        if count.value <= capacity:
            return items[: count.value]
        capacity = count.value


def bus_devices() -> List[BusDevice]:
    """Every instrument of both families on the USB bus, opened or not, as BusDevice, in
    the order libusb lists them. Raises OSError when the session library cannot be
    loaded or cannot look at the bus."""
    devices = _listed(_library.session_function("kavri_session_bus_devices"), _library.BusDevice,
                      "the USB bus could not be listed")
    return [BusDevice(FAMILY_NAMES[d.family], d.vendor_id, d.product_id, d.bus_number, d.address,
                      tuple(d.port_numbers[: d.port_count])) for d in devices]


def refusal_text(status):
    """Why an instrument could not be opened, in words, with what to do about it."""
    name = "%s (%d)" % (libusb_error_name(status), status)
    windows = _library._system == "nt"
    if status == LIBUSB_ERROR_ACCESS:
        if windows:
            return "access denied, " + name + ": " + WINDOWS_ACCESS_HINT
        return "permission denied, " + name + ": " + UDEV_HINT
    if status == LIBUSB_ERROR_NOT_SUPPORTED and windows:
        return "not supported, " + name + ": " + WINDOWS_DRIVER_HINT
    if status == LIBUSB_ERROR_BUSY:
        return "busy, " + name + ": another program (or another libkavri in this process) has it open"
    return "the open failed, " + name


def diagnose_refusals(opened_per_family):
    """For each family whose instruments on the bus outnumber those libkavri opened: one
    (family, status, text) per instrument that refused (the libusb error and it in words),
    as the session library finds by opening and claiming each device as libkavri does. A
    device libkavri holds answers "busy" too (the kernel lets one program claim an
    interface): busy answers beyond the instruments missing are ours."""
    on_bus = {}
    for device in bus_devices():
        on_bus[device.family] = on_bus.get(device.family, 0) + 1
    answers = {}
    for refusal in _listed(_library.session_function("kavri_session_refused_opens"), _library.Refusal,
                           "the instruments on the USB bus could not be tried"):
        answers.setdefault(FAMILY_NAMES[refusal.family], []).append(refusal.status)
    refusals = []
    for family, results in answers.items():
        missing = on_bus.get(family, 0) - opened_per_family.get(family, 0)
        if missing <= 0:
            continue
        refused = [r for r in results if r != LIBUSB_ERROR_BUSY]
        refused += [LIBUSB_ERROR_BUSY] * max(0, min(results.count(LIBUSB_ERROR_BUSY), missing - len(refused)))
        refusals += [(family, status, refusal_text(status)) for status in refused]
    return refusals
