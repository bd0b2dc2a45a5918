"""Asks one front end reached from Python for a setting it must refuse, under kavri-sim
(which presents the simulated instruments to this process), and prints what came back
as one JSON line: {"reason": ..., "class": ...}.

    refuse.py python|tango integration_time|dark_correction|dark_settings|boxcar_at_pixel_count|boxcar_beyond_field
    refuse.py python|tango fault

dark_settings takes a dark at 100 ms and asks for it at 20 ms; its line also holds the
message ("message"). fault asks instrument S10432 (the simulation's instrument 1, which
kavri-sim has made fail: unplugged, busy or silent) for a spectrum (Python) or for its
pixel count (Tango).
"""

import json
import os
import sys
import tempfile
import time

import kavri


FAULTY_SERIAL = "S10432"


def python(case):
    if case == "fault":
        try:
            with kavri.Spectrometer(serial_number=FAULTY_SERIAL) as spectrometer:
                spectrometer.spectrum()
        except kavri.KavriError as error:
            return {"reason": error.reason, "class": type(error).__name__, "message": str(error)}
        return {"reason": None}
    with kavri.Spectrometer(0) as spectrometer:
        try:
            if case == "boxcar_at_pixel_count":
                spectrometer.boxcar = spectrometer.pixel_count
            elif case == "boxcar_beyond_field":
                spectrometer.boxcar = 70_000
            elif case == "integration_time":
                spectrometer.integration_time_us = 0
            elif case == "dark_settings":
                spectrometer.integration_time_us = 100_000
                spectrometer.take_dark()
                spectrometer.integration_time_us = 20_000
                spectrometer.spectrum(correct_dark=True)
            else:
                spectrometer.spectrum(correct_dark=True)  # no dark spectrum taken
        except kavri.KavriError as error:
            bases = [cls.__name__ for cls in type(error).__mro__ if cls.__module__ == "builtins"]
            return {"reason": error.reason, "class": type(error).__name__, "bases": bases, "message": str(error)}
    return {"reason": None}


def tango(case):
    import tango as pytango
    from tango.test_context import DeviceTestContext

    from kavri_tango.device import KavriSpectrometer

    # The instrument's host-wide lock (one device per instrument across servers) in a
    # directory of this run's own: every simulation has this serial number.
    locks = tempfile.TemporaryDirectory(prefix="kavri-reasons-locks-")
    os.environ["KAVRI_TANGO_LOCK_DIR"] = locks.name
    # The server in this process on a port the ORB picks (port 0), on loopback; the client
    # reaches it over the real network stack. It comes up within 30 s: a silent instrument
    # costs the package its wait bounds while it looks for the device's instrument.
    serial = FAULTY_SERIAL if case == "fault" else "ZT24A0117"
    with locks, DeviceTestContext(KavriSpectrometer, device_name="kavri/spectrometer/" + serial, host="127.0.0.1",
                                  port=0, process=False, timeout=30) as proxy:
        if case == "fault":
            # The device comes up without its instrument; what needs it says why.
            try:
                proxy.read_attribute("PixelCount")
            except pytango.DevFailed as failure:
                return {"reason": failure.args[0].reason, "class": "DevFailed", "message": failure.args[0].desc}
            return {"reason": None}
        deadline = time.monotonic() + 30
        while proxy.state() != pytango.DevState.ON:
            if time.monotonic() > deadline:
                raise AssertionError("the device did not come up: " + proxy.status())
            time.sleep(0.05)
        try:
            if case == "integration_time":
                proxy.write_attribute("IntegrationTime", 0)
            elif case == "boxcar_at_pixel_count":
                proxy.write_attribute("Boxcar", proxy.PixelCount)
            elif case == "boxcar_beyond_field":
                proxy.write_attribute("Boxcar", 70_000)
            elif case == "dark_settings":
                proxy.write_attribute("IntegrationTime", 100_000)
                proxy.TakeDark()
                proxy.write_attribute("IntegrationTime", 20_000)
                proxy.write_attribute("DarkCorrection", True)
            else:
                proxy.write_attribute("DarkCorrection", True)  # no TakeDark before
        except pytango.DevFailed as failure:
            return {"reason": failure.args[0].reason, "class": "DevFailed", "message": failure.args[0].desc}
    return {"reason": None}


if __name__ == "__main__":
    front_end, case = sys.argv[1:]
    print(json.dumps({"python": python, "tango": tango}[front_end](case)), flush=True)
