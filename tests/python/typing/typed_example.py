"""A program using the package's public interface as docs/python.md shows it, with every
value given the type the hints promise: test_typing.py checks it with mypy --strict, so a
hint that is wrong or missing fails. It is only type-checked, never run."""

import threading
from typing import Dict, List, Optional

import kavri
from kavri.calibrate import Fit, LineResult


def listing() -> List[str]:
    infos: kavri.SpectrometerList = kavri.list_spectrometers()
    lines = ["%d %s %s %d %.1f-%.1f" % (info.index, info.family, info.serial_number, info.pixel_count,
                                       info.wavelength_min_nm, info.wavelength_max_nm) for info in infos]
    for failed in infos.failed:
        at: Optional[int] = failed.index
        serial: Optional[str] = failed.serial_number
        status: Optional[int] = failed.error.status
        lines.append("%s %s %s %s %s" % (at, failed.family, serial, failed.error.reason, status))
    for device in kavri.bus_devices():
        ports: List[int] = list(device.port_numbers)
        lines.append("%s %04x:%04x %d" % (device.family, device.vendor_id, device.product_id, len(ports)))
    changed: bool = kavri.bus_changed()
    kavri.reopen()
    lines.append("%s %s %s" % (changed, kavri.__version__, kavri.libusb_error_name(-7)))
    return lines


def measure(serial_number: str) -> float:
    with kavri.Spectrometer.from_serial_number(serial_number, incomplete="warn") as spectrometer:
        spectrometer.integration_time_us = 100_000
        spectrometer.averages = 2
        spectrometer.average = spectrometer.averages
        spectrometer.boxcar = 0
        settings: int = spectrometer.integration_time_us + spectrometer.boxcar + spectrometer.trigger_mode
        policy: str = spectrometer.incomplete
        index: Optional[int] = spectrometer.index
        versions: Dict[str, str] = spectrometer.firmware_versions()
        print(settings, policy, index, versions["fpga"], spectrometer.model, spectrometer.pixel_count)
        wavelengths = spectrometer.wavelengths()
        dark = spectrometer.take_dark()
        reference = spectrometer.take_reference()
        absorbance = spectrometer.absorbance()
        print(float(wavelengths[0]), float(dark.mean()), float(reference.max()), float(absorbance[100]))
        total = 0.0
        for record in spectrometer.stream(count=3, output="transmittance"):
            sequence: int = record.sequence
            complete: bool = record.complete
            total += float(record.values.max()) + sequence + record.started.timestamp()
            print(record.started_iso, record.kind, complete, record.to_dict()["values"])

        def keep(record: kavri.SpectrumRecord) -> bool:
            return record.sequence < 2

        taken: int = spectrometer.stream(None, 0.01, keep, stop=threading.Event())
        taken += spectrometer.stream(count=2, callback=keep)
        slot: bytes = spectrometer.read_eeprom_slot(0)
        spectrometer.write_eeprom_slot(17, "text")
        spectrometer.write_eeprom_slot(17, slot)
        spectrometer.set_shutter(True)
        spectrometer.set_laser(False, power=100)
        spectrometer.set_gpio(1, 0)
        celsius: float = spectrometer.cooler_temperature() + spectrometer.cooler_set_point()
        connected: bool = spectrometer.connected and spectrometer.reconnect(force=True)
        return total + taken + celsius + connected


def calibrated(spectrometer: kavri.Spectrometer) -> List[str]:
    try:
        fit: Fit = kavri.calibrate(spectrometer, lamp="hg-ar", order=3, write=True, backup="saved.eeprom")
    except kavri.CalibrationError as error:
        return [error.reason]
    except kavri.KavriError as error:
        return [error.reason, str(error.error_name)]
    table = fit.wavelengths(spectrometer.pixel_count)
    notes = ["%.3f %.3f %s %s" % (fit.rms_nm, float(table[0]), fit.thresholds_met, fit.backup)]
    lines: List[LineResult] = fit.lines
    notes += ["%.2f %s %s" % (line.reference_nm, line.fate, line.residual_nm) for line in lines]
    return notes + fit.threshold_failures + [str(kavri.REASONS["busy"]["exit"]), kavri.OUTPUTS[0]]
