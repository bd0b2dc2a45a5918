#!/usr/bin/python3
"""check_wheel.py SITE ARCH VERSION: the kit's wheel, installed with pip into SITE,
imported from there as on Windows (the platform mocked, as in the loader tests: no
Windows Python here): the package finds the libkavri.dll installed beside its modules
first, that DLL is of the kit's architecture, libusb is the libusb-1.0.dll beside it, and
the session library libkavri_session.dll of the same architecture lies beside libkavri.dll
(the package loads it from where it found libkavri)."""

import os
import posixpath
import sys

site, arch, version = sys.argv[1:]
sys.path.insert(0, site)
import kavri  # noqa: E402  (from SITE)
from kavri import _library  # noqa: E402

package = os.path.dirname(kavri.__file__)
assert package == os.path.join(site, "kavri"), package
assert open(os.path.join(package, "VERSION")).read().strip() == version

expected = {"i686": (32, "x86"), "x86_64": (64, "x86-64")}[arch]
loaded = []


class Loaded:
    def __init__(self, path):
        loaded.append(path)
        self._name = path

    def __getattr__(self, name):
        return lambda *arguments: 0


_library._system = "nt"
_library.ntpath = posixpath  # Windows' order over this machine's folders
_library._own_architecture = lambda: expected
_library.ctypes.CDLL = Loaded
os.add_dll_directory = lambda path: type("Directory", (), {"close": lambda self: None})()
os.environ.pop(_library.ENVIRONMENT_VARIABLE, None)
os.environ["PATH"] = ""

places = _library._places(system="nt", environ={}, executable="C:/Python/python.exe")
assert places[0] == ("the package's directory", posixpath.join(package, "libkavri.dll")), places
_library.library()
assert loaded == [posixpath.join(package, "libkavri.dll")], loaded
assert _library._architecture(loaded[0]) == expected, _library._architecture(loaded[0])
session = posixpath.join(posixpath.dirname(loaded[0]), "libkavri_session.dll")
assert os.path.isfile(session), sorted(os.listdir(package))
assert _library._architecture(session) == expected, _library._architecture(session)
# libusb is libkavri.dll's (the package loads none of its own): the one beside it.
usb = posixpath.join(package, "libusb-1.0.dll")
assert os.path.isfile(usb), sorted(os.listdir(package))
assert _library._architecture(usb) == expected
print("check_wheel.py: kavri %s from the wheel loads %s (%d-bit %s), the session library and libusb beside it"
      % (version, loaded[0], *expected))
