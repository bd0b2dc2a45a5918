"""A look at the USB bus through libusb (plain ctypes), beside libkavri: which instruments
are plugged in, and why one could not be opened. Nothing here sends anything to an
instrument; the instruments are driven through libkavri only."""

from __future__ import annotations

import ctypes
import ctypes.util
import ntpath
from dataclasses import dataclass
from typing import List, Tuple

from . import _facts, _library
from ._errors import LIBUSB_ERROR_ACCESS, LIBUSB_ERROR_BUSY, LIBUSB_ERROR_NOT_SUPPORTED, libusb_error_name

# Each family's vendor id (facts.json); 0xFFFF: every family's open takes it, zelto's first.
VENDOR_FAMILIES = {**{f["vendor_id"]: name for name, f in _facts.FACTS["families"].items()}, 0xFFFF: "zelto"}
UDEV_HINT = ("give your user access to the instruments: install 60-kavri.rules "
             "(see docs/install.md), then 'sudo udevadm control --reload-rules && "
             "sudo udevadm trigger'")
# Windows: WinUSB lets one program at a time open a device, and does not say which one.
WINDOWS_ACCESS_HINT = "another program has it open: close that program"
WINDOWS_DRIVER_HINT = ("no WinUSB driver is bound to it: bind WinUSB (see README-windows.txt); "
                       "kavri driver-inf writes the driver file")
_WINDOWS_LIBUSB = "libusb-1.0.dll"


@dataclass(frozen=True)
class BusDevice:
    """An instrument as the USB bus lists it (no transfer made)."""
    family: str         # "zelto" or "ocean"
    vendor_id: int
    product_id: int
    bus_number: int
    address: int        # a re-plugged device gets a new one
    port_numbers: Tuple[int, ...]  # the path of hub ports from the root


class _DeviceDescriptor(ctypes.Structure):
    _fields_ = [("bLength", ctypes.c_uint8), ("bDescriptorType", ctypes.c_uint8),
                ("bcdUSB", ctypes.c_uint16), ("bDeviceClass", ctypes.c_uint8),
                ("bDeviceSubClass", ctypes.c_uint8), ("bDeviceProtocol", ctypes.c_uint8),
                ("bMaxPacketSize0", ctypes.c_uint8), ("idVendor", ctypes.c_uint16),
                ("idProduct", ctypes.c_uint16), ("bcdDevice", ctypes.c_uint16),
                ("iManufacturer", ctypes.c_uint8), ("iProduct", ctypes.c_uint8),
                ("iSerialNumber", ctypes.c_uint8), ("bNumConfigurations", ctypes.c_uint8)]


_libusb = None
_POINTER = ctypes.c_void_p


def _libusb_names(system=None, library_path=None):
    """The names libusb is loaded by, in order. Windows: the libusb-1.0.dll beside the
    libkavri.dll loaded (the one it uses), then by name (the directories the loader was
    given); elsewhere the loader's libusb-1.0."""
    system = _library._system if system is None else system
    if system != "nt":
        return [ctypes.util.find_library("usb-1.0") or "libusb-1.0.so.0"]
    library_path = _library._library_path if library_path is None else library_path
    names = []
    if library_path and ntpath.dirname(library_path):
        names.append(ntpath.join(ntpath.dirname(library_path), _WINDOWS_LIBUSB))
    return names + [_WINDOWS_LIBUSB]


def _load():
    """libusb, loaded on first use; OSError when it cannot be found."""
    global _libusb
    if _libusb is None:
        causes = []
        loaded = None
        for name in _libusb_names():
            try:
                loaded = ctypes.CDLL(name)
                break
            except OSError as error:
                causes.append("%s: %s" % (name, error))
        if loaded is None:
            raise OSError("libusb not found: " + "; ".join(causes))
        prototypes = {
            "libusb_init": (ctypes.c_int, [ctypes.POINTER(_POINTER)]),
            "libusb_exit": (None, [_POINTER]),
            "libusb_get_device_list": (ctypes.c_ssize_t, [_POINTER, ctypes.POINTER(ctypes.POINTER(_POINTER))]),
            "libusb_free_device_list": (None, [ctypes.POINTER(_POINTER), ctypes.c_int]),
            "libusb_get_device_descriptor": (ctypes.c_int, [_POINTER, ctypes.POINTER(_DeviceDescriptor)]),
            "libusb_get_bus_number": (ctypes.c_uint8, [_POINTER]),
            "libusb_get_device_address": (ctypes.c_uint8, [_POINTER]),
            "libusb_get_port_numbers": (ctypes.c_int, [_POINTER, ctypes.POINTER(ctypes.c_uint8), ctypes.c_int]),
            "libusb_open": (ctypes.c_int, [_POINTER, ctypes.POINTER(_POINTER)]),
            "libusb_close": (None, [_POINTER]),
            "libusb_claim_interface": (ctypes.c_int, [_POINTER, ctypes.c_int]),
            "libusb_release_interface": (ctypes.c_int, [_POINTER, ctypes.c_int]),
        }
        for name, (result, arguments) in prototypes.items():
            function = getattr(loaded, name)
            function.restype, function.argtypes = result, arguments
        _libusb = loaded
    return _libusb


def _each_instrument(visit):
    """Calls visit(libusb, device, BusDevice) for every instrument on the bus, in a libusb
    context of its own that is gone on return."""
    usb = _load()
    context = _POINTER()
    result = usb.libusb_init(ctypes.byref(context))
    if result != 0:
        raise OSError("libusb could not start: %s (%d)" % (libusb_error_name(result), result))
    try:
        devices = ctypes.POINTER(_POINTER)()
        listed = usb.libusb_get_device_list(context, ctypes.byref(devices))
        if listed < 0:
            raise OSError("libusb could not list the USB devices: %s (%d)" % (libusb_error_name(listed), listed))
        try:
            for i in range(listed):
                device = devices[i]
                descriptor = _DeviceDescriptor()
                if usb.libusb_get_device_descriptor(device, ctypes.byref(descriptor)) != 0:
                    continue
                family = VENDOR_FAMILIES.get(descriptor.idVendor)
                if family is None:
                    continue
                ports = (ctypes.c_uint8 * 8)()
                depth = usb.libusb_get_port_numbers(device, ports, len(ports))
                visit(usb, device, BusDevice(family, descriptor.idVendor, descriptor.idProduct,
                                             usb.libusb_get_bus_number(device),
                                             usb.libusb_get_device_address(device),
                                             tuple(ports[: max(depth, 0)])))
        finally:
            usb.libusb_free_device_list(devices, 1)
    finally:
        usb.libusb_exit(context)


def bus_devices() -> List[BusDevice]:
    """Every instrument of both families on the USB bus, opened or not, as BusDevice, in
    the order libusb lists them. Raises OSError when libusb cannot be loaded or started."""
    found: List[BusDevice] = []
    _each_instrument(lambda usb, device, seen: found.append(seen))
    return found


def open_refusal(usb, device):
    """What libusb answers to opening a device and claiming its interface 0: 0, or the
    libusb error code. A claim that succeeds is released at once."""
    handle = _POINTER()
    result = usb.libusb_open(device, ctypes.byref(handle))
    if result != 0:
        return result
    try:
        claimed = usb.libusb_claim_interface(handle, 0)
        if claimed == 0:
            usb.libusb_release_interface(handle, 0)
        return claimed
    finally:
        usb.libusb_close(handle)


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
    (family, status, text) per instrument that refused (the libusb error and it in words), found by opening and claiming each device
    as libkavri does. A device libkavri holds may answer "busy" too (the kernel lets one
    program claim an interface): busy answers beyond the instruments missing are ours."""
    answers = {}

    def probe(usb, device, seen):
        answers.setdefault(seen.family, []).append(open_refusal(usb, device))

    _each_instrument(probe)
    refusals = []
    for family, results in answers.items():
        missing = len(results) - opened_per_family.get(family, 0)
        if missing <= 0:
            continue
        refused = [r for r in results if r != LIBUSB_ERROR_BUSY and r != 0]
        refused += [LIBUSB_ERROR_BUSY] * max(0, min(results.count(LIBUSB_ERROR_BUSY), missing - len(refused)))
        refusals += [(family, status, refusal_text(status)) for status in refused]
    return refusals
