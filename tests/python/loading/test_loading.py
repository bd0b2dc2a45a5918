"""Finding libkavri (no instrument needed). KAVRI_LIBRARY names the built library."""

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


def test_library_beside_the_package(tmp_path):
    copy = tmp_path / "kavri"
    shutil.copytree(PACKAGE_DIR, copy)
    shutil.copy(os.environ["KAVRI_LIBRARY"], copy / "libkavri.so")
    env = {k: v for k, v in os.environ.items() if k != "KAVRI_LIBRARY"}
    env["PYTHONPATH"] = str(tmp_path)
    result = subprocess.run([sys.executable, "-c", LOAD], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(copy / "libkavri.so")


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
