"""The Python package as pip and build make it from bindings/python, offline: Debian's
setuptools, no build isolation, no package index. KAVRI_LIBRARY names the built library."""

import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parents[2]
PACKAGE = TOP / "bindings" / "python" / "kavri"


def run(*command, **environment):
    result = subprocess.run([str(c) for c in command], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, **environment}, timeout=240)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


@pytest.fixture
def source(tmp_path):
    """A copy of bindings/python: building writes into the source directory."""
    copy = tmp_path / "src"
    shutil.copytree(TOP / "bindings" / "python", copy, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    return copy


def package_files(directory=PACKAGE):
    """The package's modules and data (VERSION too), as paths inside it."""
    return sorted(str(p.relative_to(directory)) for p in directory.rglob("*")
                  if (p.suffix in (".py", ".json", ".lines") or p.name in ("VERSION", "py.typed")) and "__pycache__" not in p.parts)


def test_pip_installs_offline_without_build_isolation(tmp_path, source):
    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", "--system-site-packages", venv)
    run(venv / "bin" / "python", "-m", "pip", "install", "--no-index", "--no-build-isolation", source)
    installed = venv / "lib" / ("python%d.%d" % sys.version_info[:2]) / "site-packages" / "kavri"
    assert package_files(installed) == package_files()
    # Imported from the venv, not from the source tree or a system install; the library loads.
    script = ("import importlib.metadata as m, kavri, kavri._library as l; l.library(); "
              "print(kavri.__file__); print(m.requires('kavri'))")
    output = run(venv / "bin" / "python", "-c", script, PYTHONPATH="").splitlines()
    assert output == [str(installed / "__init__.py"), "['numpy']"]


def test_wheel_builds_offline(tmp_path, source):
    run(sys.executable, "-m", "build", "--no-isolation", "--wheel", "--outdir", tmp_path / "dist", source)
    import kavri
    wheel = tmp_path / "dist" / ("kavri-%s-py3-none-any.whl" % kavri.__version__)
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        metadata = archive.read("kavri-%s.dist-info/METADATA" % kavri.__version__).decode()
    assert sorted(n[len("kavri/"):] for n in names if n.startswith("kavri/")) == package_files()
    assert "kavri/field_limits.json" in names
    assert "kavri/py.typed" in names
    assert "kavri/reasons.json" in names
    assert "Requires-Dist: numpy" in metadata.splitlines()
