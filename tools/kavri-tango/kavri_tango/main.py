"""kavri-tango: the command line of the device server and its registration helper."""

import os
import re
import sys

import tango
from tango.server import run

import kavri

from .device import ALIVE, KavriSpectrometer
from .watchdog import Notifier

SERVER = "kavri-tango"                   # the executable name Tango sees
DEVICE_CLASS = "KavriSpectrometer"
DEVICE_PREFIX = "kavri/spectrometer/"
# What a Tango server instance or device name member may hold here.
NAME_PART = re.compile(r"[A-Za-z0-9_.+-]+")

USAGE = """\
usage: kavri-tango INSTANCE [--listen ADDRESS] [TANGO OPTIONS]
       kavri-tango INSTANCE -nodb -port PORT -dlist kavri/spectrometer/SERIAL...
       kavri-tango --register INSTANCE

Runs the Tango device server kavri-tango/INSTANCE: one KavriSpectrometer device per
spectrometer, bound to it by serial number.

  INSTANCE            the server instance, as registered in the Tango database
                      (TANGO_HOST names the database)
  --register INSTANCE adds one device kavri/spectrometer/<serial> for every instrument
                      found on this machine to server kavri-tango/INSTANCE, then exits
                      (an instrument a device already serves, by its SerialNumber
                      property, is named and left alone)
  --listen ADDRESS    the network address to serve on, for clients on other machines
                      (0.0.0.0: every interface); without it, loopback (127.0.0.1) only
  -nodb -port PORT -dlist NAME...
                      without a database: serves the devices named, each for the
                      instrument whose serial number ends its name, on port PORT
Other options go to Tango (-v4 for its log, -ORBendPoint giop:tcp:HOST:PORT, ...).
"""


def main(argv=None):
    arguments = list(sys.argv[1:] if argv is None else argv)
    if not arguments or arguments[0] in ("-h", "--help"):
        print(USAGE, end="", file=sys.stdout if arguments else sys.stderr)
        return 0 if arguments else 2
    if arguments[0] == "--register":
        if len(arguments) != 2:
            return usage_error("--register takes one INSTANCE")
        return register(arguments[1])
    if not NAME_PART.fullmatch(arguments[0]):
        return usage_error("INSTANCE must be letters, digits and _ . + -: " + repr(arguments[0]))
    try:
        arguments = with_endpoint(joined_device_list(arguments))
    except ValueError as error:
        return usage_error(str(error))
    return serve(arguments)


def usage_error(message):
    print("kavri-tango: " + message + "\n\n" + USAGE, end="", file=sys.stderr)
    return 2


def joined_device_list(arguments):
    """-dlist NAME NAME... as Tango takes it: -dlist NAME,NAME,..."""
    if "-dlist" not in arguments:
        return arguments
    at = arguments.index("-dlist") + 1
    end = at
    while end < len(arguments) and not arguments[end].startswith("-"):
        end += 1
    if end == at:
        raise ValueError("-dlist takes device names")
    return arguments[:at] + [",".join(arguments[at:end])] + arguments[end:]


def with_endpoint(arguments):
    """The arguments with the endpoint to serve on: --listen's address, or loopback
    unless the caller gave an -ORBendPoint of their own."""
    arguments = list(arguments)
    address = "127.0.0.1"
    if "--listen" in arguments:
        at = arguments.index("--listen")
        if at + 1 >= len(arguments):
            raise ValueError("--listen takes an ADDRESS")
        address = arguments[at + 1]
        del arguments[at:at + 2]
    elif "-ORBendPoint" in arguments:
        return arguments
    port = ""
    if "-port" in arguments and arguments.index("-port") + 1 < len(arguments):
        port = arguments[arguments.index("-port") + 1]
    return arguments + ["-ORBendPoint", "giop:tcp:%s:%s" % (address, port)]


def serve(arguments):
    # A thread that waits for the interpreter gets it within 0.1 ms rather than 5 ms:
    # the stream's reader then starts the next read while a spectrum is published.
    sys.setswitchinterval(1e-4)
    util = tango.Util.init([SERVER] + arguments)
    # No Tango monitor: requests on one device run side by side, and the device's own
    # locks guard what they share (device.py). Waiting for the device's thread with the
    # monitor let go (PyTango's AutoTangoAllowThreads) could stall the whole server.
    util.set_serial_model(tango.SerialModel.NO_SYNC)
    notifier = Notifier(ALIVE)
    try:
        run((KavriSpectrometer,), util=util, post_init_callback=notifier.ready)
    finally:
        notifier.stopping()
    return 0


def register(instance):
    """Adds a device for every instrument found here to kavri-tango/INSTANCE."""
    if not NAME_PART.fullmatch(instance):
        return usage_error("INSTANCE must be letters, digits and _ . + -: " + repr(instance))
    try:
        found = kavri.list_spectrometers()
    except (kavri.KavriError, OSError) as error:
        print("kavri-tango: listing the instruments failed: %s" % error, file=sys.stderr)
        return 1
    if not found:
        print("kavri-tango: no instrument found on this machine; nothing registered", file=sys.stderr)
        return 1
    server = SERVER + "/" + instance
    try:
        database = tango.Database()
    except tango.DevFailed as failure:
        print("kavri-tango: no Tango database (TANGO_HOST=%s): %s"
              % (os.environ.get("TANGO_HOST", "not set"), failure.args[0].desc), file=sys.stderr)
        return 1
    served = served_serial_numbers(database)
    failed = False
    for info in found:
        if not NAME_PART.fullmatch(info.serial_number):
            print("kavri-tango: instrument %d: serial number %r cannot name a Tango device; left out"
                  % (info.index, info.serial_number), file=sys.stderr)
            failed = True
            continue
        name = DEVICE_PREFIX + info.serial_number
        elsewhere = served.get(info.serial_number)
        if elsewhere and elsewhere[0].lower() != name.lower():
            print("%s  %s %s (%s) already served by device %s of server %s; not added"
                  % (name, info.model, info.serial_number, info.family, *elsewhere))
            continue
        previous = registered_server(database, name)
        if previous is None or previous.lower() != server.lower():
            # Adding a device marks it not exported: leave one already here alone, its
            # server may be running.
            device = tango.DbDevInfo()
            device.name, device._class, device.server = name, DEVICE_CLASS, server
            database.add_device(device)
        database.put_device_property(name, {"SerialNumber": [info.serial_number]})
        moved = " (moved from %s)" % previous if previous and previous.lower() != server.lower() else ""
        print("%s  %s %s (%s)%s" % (name, info.model, info.serial_number, info.family, moved))
    print("registered in server %s; start it with: kavri-tango %s" % (server, instance))
    return 1 if failed else 0


def served_serial_numbers(database):
    """{serial number: (device, server)} for every KavriSpectrometer device registered,
    by its SerialNumber property, or the last part of its name without one."""
    served = {}
    for device in database.get_device_name("*", DEVICE_CLASS):
        serial = list(database.get_device_property(device, "SerialNumber")["SerialNumber"])
        serial = serial[0] if serial and serial[0] else device.rsplit("/", 1)[-1]
        served.setdefault(serial, (device, registered_server(database, device)))
    return served


def registered_server(database, name):
    try:
        return database.get_device_info(name).ds_full_name
    except tango.DevFailed:  # not registered yet
        return None
