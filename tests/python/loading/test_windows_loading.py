"""Where the loader looks for libkavri on Windows (the platform mocked: no Windows Python
runs here), and files of another architecture named as such on every platform."""

import os
import posixpath
import struct
import subprocess
import sys

import pytest

from kavri import _bus, _library


def pe_file(path, machine):
    """The start of a PE file: the MZ header pointing at a PE header of `machine`."""
    head = bytearray(b"MZ" + bytes(62))
    struct.pack_into("<I", head, 0x3C, 64)
    path.write_bytes(bytes(head) + b"PE\0\0" + struct.pack("<H", machine) + bytes(32))
    return str(path)


def elf_file(path, bits, machine):
    head = bytearray(b"\x7fELF" + bytes([1 if bits == 32 else 2, 1]) + bytes(58))
    struct.pack_into("<H", head, 18, machine)
    path.write_bytes(bytes(head))
    return str(path)


X86, X64 = 0x14C, 0x8664


def test_windows_search_order():
    places = _library._places(
        system="nt", environ={"PATH": r'C:\Tools;"C:\Program Files\kavri\bin";;C:\Windows\system32'},
        executable=r"C:\Python312\python.exe", package_dir=r"C:\Python312\Lib\site-packages\kavri")
    assert places == [
        ("the package's directory", r"C:\Python312\Lib\site-packages\kavri\libkavri.dll"),
        ("the program's directory", r"C:\Python312\libkavri.dll"),
        ("PATH", r"C:\Tools\libkavri.dll"),
        ("PATH", r"C:\Program Files\kavri\bin\libkavri.dll"),
        ("PATH", r"C:\Windows\system32\libkavri.dll"),
    ]


@pytest.mark.parametrize("system", ["nt", "posix"])
def test_the_environment_variable_is_the_only_place(system):
    places = _library._places(system=system, environ={"KAVRI_LIBRARY": r"D:\lab\libkavri.dll", "PATH": r"C:\x"},
                              executable=r"C:\Python312\python.exe", package_dir=r"C:\kavri")
    assert places == [("KAVRI_LIBRARY", r"D:\lab\libkavri.dll")]


class FakeLibrary:
    """What ctypes.CDLL answers: any entry point, taking prototypes."""

    def __init__(self, name):
        self._name = name

    def __getattr__(self, name):
        function = type("Function", (), {})()
        setattr(self, name, function)
        return function


class FakeDirectory:
    def __init__(self, log, path):
        self.log, self.path = log, path
        log.append(("add", path))

    def close(self):
        self.log.append(("close", self.path))


@pytest.fixture
def windows(monkeypatch, tmp_path):
    """The loader as on 64-bit x86 Windows, over directories of tmp_path: ctypes.CDLL and
    os.add_dll_directory recorded; a DLL named in `unloadable` fails to load as one whose
    libusb-1.0.dll is missing does."""
    log = []
    unloadable = set()

    def cdll(path):
        log.append(("load", path))
        if path in unloadable:
            raise OSError("[WinError 126] The specified module could not be found")
        return FakeLibrary(path)

    monkeypatch.setattr(_library, "_system", "nt")
    # Windows' order over this machine's directories: its paths joined as they are here.
    monkeypatch.setattr(_library, "ntpath", posixpath)
    monkeypatch.setattr(_library, "_library", None)
    monkeypatch.setattr(_library, "_library_path", None)
    monkeypatch.setattr(_library, "_dll_directories", [])
    monkeypatch.setattr(_library, "_own_architecture", lambda: (64, "x86-64"))
    monkeypatch.setattr(_library.ctypes, "CDLL", cdll)
    monkeypatch.setattr(os, "add_dll_directory", lambda path: FakeDirectory(log, path), raising=False)
    dirs = {name: tmp_path / name for name in ("package", "program", "tools", "kit")}
    for directory in dirs.values():
        directory.mkdir()
    path = ";".join(str(dirs[name]) for name in ("tools", "kit"))
    places = _library._places
    monkeypatch.setattr(_library, "_places", lambda **options: places(**dict(dict(
        system="nt", environ={"PATH": path}, executable=str(dirs["program"] / "python.exe"),
        package_dir=str(dirs["package"])), **options)))
    monkeypatch.setattr(_library, "_session", None)
    monkeypatch.setattr(_library, "_session_path", None)
    return dirs, log, unloadable


def test_windows_loads_the_first_that_serves_by_full_path(windows):
    dirs, log, unloadable = windows
    pe_file(dirs["program"] / "libkavri.dll", X86)       # 32-bit: not for this Python
    unloadable.add(pe_file(dirs["tools"] / "libkavri.dll", X64))  # its libusb missing
    good = pe_file(dirs["kit"] / "libkavri.dll", X64)
    loaded = _library.library()
    assert loaded._name == good and _library._library_path == good
    # Every load by full path, each with its directory added for libusb-1.0.dll beside it;
    # the one that failed gives its directory back, the one loaded keeps it.
    assert log == [("add", str(dirs["tools"])), ("load", str(dirs["tools"] / "libkavri.dll")),
                   ("close", str(dirs["tools"])),
                   ("add", str(dirs["kit"])), ("load", good)]
    assert [d.path for d in _library._dll_directories] == [str(dirs["kit"])]


def test_windows_error_names_every_place_and_cause(windows):
    dirs, log, unloadable = windows
    pe_file(dirs["program"] / "libkavri.dll", X86)
    unloadable.add(pe_file(dirs["tools"] / "libkavri.dll", X64))
    with pytest.raises(OSError) as raised:
        _library.library()
    message = str(raised.value)
    assert message.startswith("libkavri not found (set KAVRI_LIBRARY to its path); tried: ")
    tried = message.split("; tried: ", 1)[1].split("; ")
    assert tried == [
        "the package's directory: %s: no such file" % (dirs["package"] / "libkavri.dll"),
        "the program's directory: %s: a 32-bit x86 library, not one for this 64-bit x86-64 Python "
        "(take the libkavri of its architecture)" % (dirs["program"] / "libkavri.dll"),
        "PATH: %s: [WinError 126] The specified module could not be found" % (dirs["tools"] / "libkavri.dll"),
        "PATH: %s: no such file" % (dirs["kit"] / "libkavri.dll"),
    ]


@pytest.mark.parametrize("make, expected", [
    (lambda p: pe_file(p, X86), (32, "x86")),
    (lambda p: pe_file(p, X64), (64, "x86-64")),
    (lambda p: pe_file(p, 0xAA64), (64, "ARM64")),
    (lambda p: elf_file(p, 32, 40), (32, "ARM")),
    (lambda p: elf_file(p, 64, 183), (64, "ARM64")),
    (lambda p: elf_file(p, 32, 3), (32, "x86")),
])
def test_architecture_read_from_the_header(tmp_path, make, expected):
    assert _library._architecture(make(tmp_path / "file")) == expected


def test_architecture_of_this_python_and_the_built_library():
    own = _library._architecture(sys.executable)
    assert own is not None and own[0] == struct.calcsize("P") * 8
    assert _library._architecture(os.environ["KAVRI_LIBRARY"]) == own


def test_linux_names_a_library_of_another_architecture(tmp_path):
    """A real load on this platform: the message says what the file is, not only that
    the dynamic loader refused it."""
    own = _library._architecture(sys.executable)
    other = (32, 40, "32-bit ARM") if own != (32, "ARM") else (64, 62, "64-bit x86-64")
    path = elf_file(tmp_path / "libkavri.so.1", other[0], other[1])
    env = dict(os.environ, KAVRI_LIBRARY=path)
    result = subprocess.run([sys.executable, "-c", "import kavri._library as l; l.library()"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, timeout=60)
    assert result.returncode != 0
    assert "KAVRI_LIBRARY: %s: a %s library, not one for this %s Python" % (
        path, other[2], _library._describe(own)) in result.stderr


# The session library on Windows: the libkavri_session.dll beside the libkavri.dll loaded,
# by its full path, libkavri loaded first (its DLL then serves the session's own need).
def test_windows_session_library_beside_the_libkavri_loaded(windows):
    dirs, log, unloadable = windows
    pe_file(dirs["kit"] / "libkavri.dll", X64)
    session = pe_file(dirs["kit"] / "libkavri_session.dll", X64)
    pe_file(dirs["package"] / "libkavri_session.dll", X64)  # after beside libkavri
    assert _library.session_library()._name == session and _library._session_path == session
    assert [entry for entry in log if entry[0] == "load"] == [
        ("load", str(dirs["kit"] / "libkavri.dll")), ("load", session)]


@pytest.mark.parametrize("status, system, expected, not_expected", [
    (-3, "nt", "another program has it open", "udev"),
    (-12, "nt", "bind WinUSB (see README-windows.txt)", "udev"),
    (-3, "posix", "sudo udevadm", "WinUSB"),
    (-12, "posix", "the open failed", "WinUSB"),
])
def test_refusals_in_the_words_of_the_system(monkeypatch, status, system, expected, not_expected):
    monkeypatch.setattr(_library, "_system", system)
    text = _bus.refusal_text(status)
    assert expected in text and not_expected not in text
