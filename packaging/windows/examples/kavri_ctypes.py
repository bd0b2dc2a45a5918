"""Calling libkavri.dll from Python with plain ctypes (no package to install).

Run it with a Python of the same bitness as the kit (32-bit Python for the x86 kit,
64-bit for x64), from the kit's folder or with the path below changed:

    py kavri_ctypes.py

Python 3.8 and later no longer look for a DLL's own dependencies on PATH: load
libkavri.dll by its full path and name its folder with os.add_dll_directory so that
libusb-1.0.dll beside it is found. Use ctypes.CDLL (the C calling convention), not WinDLL.
"""
import ctypes
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
bin_dir = os.path.join(here, os.pardir, "bin")
if hasattr(os, "add_dll_directory"):
    os.add_dll_directory(os.path.abspath(bin_dir))
kavri = ctypes.CDLL(os.path.abspath(os.path.join(bin_dir, "libkavri.dll")))

c_int_p = ctypes.POINTER(ctypes.c_int)
c_double_p = ctypes.POINTER(ctypes.c_double)
kavri.libkavri_open_all_spectrometers.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]
kavri.libkavri_close_all_spectrometers.argtypes = [ctypes.c_int]
kavri.libkavri_get_serial_number.argtypes = [ctypes.c_int, c_int_p, ctypes.c_char_p, ctypes.c_int]
kavri.libkavri_get_raw_spectrum_length.argtypes = [ctypes.c_int, c_int_p]
kavri.libkavri_get_wavelengths.argtypes = [ctypes.c_int, c_int_p, c_double_p, ctypes.c_int]
kavri.libkavri_get_raw_spectrum.argtypes = [ctypes.c_int, c_int_p, c_double_p, ctypes.c_int]

FAMILY_ZELTO = 0
opened = kavri.libkavri_open_all_spectrometers(FAMILY_ZELTO, 0, -1)
print(opened, "zelto instrument(s) open")
if opened < 1:
    sys.exit(1)
status = ctypes.c_int(0)
serial = ctypes.create_string_buffer(64)
kavri.libkavri_get_serial_number(0, ctypes.byref(status), serial, len(serial) - 1)
length = kavri.libkavri_get_raw_spectrum_length(0, ctypes.byref(status))
wavelengths = (ctypes.c_double * length)()
counts = (ctypes.c_double * length)()
kavri.libkavri_get_wavelengths(0, ctypes.byref(status), wavelengths, length)
read = kavri.libkavri_get_raw_spectrum(0, ctypes.byref(status), counts, length)
strongest = max(range(min(read, length)), key=lambda i: counts[i])
print("%s: %d values, strongest at %.1f nm (status %d)"
      % (serial.value.decode(), read, wavelengths[strongest], status.value))
kavri.libkavri_close_all_spectrometers(0)
sys.exit(0 if status.value == 0 else 1)
