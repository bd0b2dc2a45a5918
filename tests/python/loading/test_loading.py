"""Finding libkavri (no instrument needed). KAVRI_LIBRARY names the built library."""

import ctypes.util
import os
import shutil
import subprocess
import sys

import pytest

import kavri

PACKAGE_DIR = os.path.dirname(kavri.__file__)


def run(script, **environment):
    env = {k: v for k, v in os.environ.items() if k != "KAVRI_LIBRARY"}
    env.update(environment)
    return subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, env=env, timeout=60)


LOAD = "import kavri._library as l; l.library(); print(l._library_path)"


def test_environment_variable_names_the_library():
    result = run(LOAD, KAVRI_LIBRARY=os.environ["KAVRI_LIBRARY"])
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == os.environ["KAVRI_LIBRARY"]


def test_a_wrong_environment_variable_is_not_papered_over():
    result = run(LOAD, KAVRI_LIBRARY="/nonexistent/libkavri.so")
    assert result.returncode != 0
    assert "libkavri not found (set KAVRI_LIBRARY to its path)" in result.stderr
    assert "/nonexistent/libkavri.so: no such file" in result.stderr


# The file the library was loaded from, as the process mapped it.
# (Not the stand-in libusb, libkavri-standin-usb.so, which a stand-in build maps too.)
LOADED_FILE = LOAD + ("; import os; print(next(l.split()[-1] for l in open('/proc/self/maps')"
                      " if os.path.basename(l.split()[-1]).startswith('libkavri.so')))")


def run_without_configuration(script, **environment):
    env = {k: v for k, v in os.environ.items() if k not in ("KAVRI_LIBRARY", "LD_LIBRARY_PATH")}
    env.update(environment)
    return subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, env=env, timeout=60)


@pytest.mark.parametrize("name", ["libkavri.so.1", "libkavri.so"])
def test_library_beside_the_package(tmp_path, name):
    copy = tmp_path / "kavri"
    shutil.copytree(PACKAGE_DIR, copy)
    shutil.copy(os.environ["KAVRI_LIBRARY"], copy / name)
    result = run_without_configuration(LOADED_FILE, PYTHONPATH=str(tmp_path))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [str(copy / name)] * 2


def test_loader_search_path_finds_the_soname(tmp_path):
    # Only the SONAME file in the directory, as the runtime package installs it.
    shutil.copy(os.environ["KAVRI_LIBRARY"], tmp_path / "libkavri.so.1")
    result = run_without_configuration(LOADED_FILE, LD_LIBRARY_PATH=str(tmp_path))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["libkavri.so.1", str(tmp_path / "libkavri.so.1")]


def test_another_library_is_refused_with_oserror():
    libm = ctypes.util.find_library("m")
    result = run(LOAD, KAVRI_LIBRARY=libm)
    assert result.returncode != 0
    assert "OSError: libkavri not found (set KAVRI_LIBRARY to its path)" in result.stderr
    assert libm + ": not libkavri (it has no libkavri_open_all_spectrometers)" in result.stderr
    assert "AttributeError" not in result.stderr


def test_set_library_path_before_loading():
    script = ("import kavri, kavri._library as l; kavri.set_library_path(%r); l.library(); print(l._library_path)"
              % os.environ["KAVRI_LIBRARY"])
    result = run(script)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == os.environ["KAVRI_LIBRARY"]


@pytest.mark.parametrize("status, name", [(-1, "LIBUSB_ERROR_IO"), (-4, "LIBUSB_ERROR_NO_DEVICE"),
                                          (-7, "LIBUSB_ERROR_TIMEOUT"), (-99, "LIBUSB_ERROR_OTHER"),
                                          (-50, "LIBUSB_ERROR_OTHER")])
def test_error_names(status, name):
    error = kavri.KavriError("instrument 0: reading a raw spectrum failed", status, 0)
    assert error.error_name == name
    assert str(error) == "instrument 0: reading a raw spectrum failed: %s (%d)" % (name, status)


def test_calibrating_without_numpy_goes_through_the_library(monkeypatch):
    # The fit is the session library's: without numpy its refusals and tables come as well.
    import importlib
    calibrate = importlib.import_module("kavri.calibrate")  # kavri.calibrate is also a function
    monkeypatch.setattr(calibrate, "np", None)
    table = calibrate.parse_line_table("404.656 1 Hg I\n410.0 2 Hg I\n", "two")
    with pytest.raises(kavri.CalibrationError, match="0 usable peaks and 2 usable two lines") as caught:
        calibrate.fit_spectrum([0.0] * 16, [400.0 + i for i in range(16)], table)
    assert caught.value.reason == "invalid_value"
    assert calibrate.library_table([400.0, 0.5], False, 3) == [400.0, 400.5, 401.0]


# The session library: found beside the libkavri loaded (a build tree: in session/ below
# it), and bound to that very copy of libkavri.
# (Only the two libraries: a build over the stand-in libusb maps libkavri-standin-usb too.)
SESSION = ("import kavri._library as l; l.session_library(); print(l._session_path)\n"
           "import os, re\n"
           "mapped = {l.split()[-1] for l in open('/proc/self/maps')\n"
           "          if re.match(r'libkavri(_session)?\\.so', os.path.basename(l.split()[-1]))}\n"
           "print(' '.join(sorted(os.path.basename(m) for m in mapped)))\n"
           "print(' '.join(sorted(os.path.realpath(m) for m in mapped)))\n")
BUILT_SESSION = os.path.join(os.path.dirname(os.environ["KAVRI_LIBRARY"]), "session", "libkavri_session.so.0")


def test_session_library_in_the_build_tree_beside_libkavri():
    result = run(SESSION, KAVRI_LIBRARY=os.environ["KAVRI_LIBRARY"])
    assert result.returncode == 0, result.stderr
    path, names, real = result.stdout.splitlines()
    assert path == BUILT_SESSION
    # One libkavri in the process: the session library's own need of it is the one loaded.
    assert [n.split(".so")[0] for n in names.split()] == ["libkavri", "libkavri_session"]
    assert os.path.realpath(os.environ["KAVRI_LIBRARY"]) in real.split()


def test_session_library_beside_the_package(tmp_path):
    copy = tmp_path / "kavri"
    shutil.copytree(PACKAGE_DIR, copy)
    shutil.copy(os.environ["KAVRI_LIBRARY"], copy / "libkavri.so.1")
    shutil.copy(BUILT_SESSION, copy / "libkavri_session.so.0")
    result = run_without_configuration(SESSION, PYTHONPATH=str(tmp_path))
    assert result.returncode == 0, result.stderr
    path, names, real = result.stdout.splitlines()
    assert path == str(copy / "libkavri_session.so.0")
    assert real.split() == [str(copy / "libkavri.so.1"), str(copy / "libkavri_session.so.0")]


@pytest.mark.parametrize("configured, expected", [
    ("/nonexistent/libkavri_session.so.0", "KAVRI_SESSION_LIBRARY: /nonexistent/libkavri_session.so.0: no such file"),
    (ctypes.util.find_library("m"), "not libkavri_session (it has no kavri_session_version)"),
])
def test_a_wrong_session_library_is_named(configured, expected):
    result = run(SESSION, KAVRI_LIBRARY=os.environ["KAVRI_LIBRARY"], KAVRI_SESSION_LIBRARY=configured)
    assert result.returncode != 0
    assert "libkavri_session not found (set KAVRI_SESSION_LIBRARY to its path); tried: " in result.stderr
    assert expected in result.stderr
