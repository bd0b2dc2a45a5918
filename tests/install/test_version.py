"""The project's one version (VERSION) and what follows it: CMake's project version, the
kavri tool and its man pages, the Python package (__version__ and the wheel's metadata)
and debian/changelog's upstream part. Then a bump of VERSION alone, in a copy of the
tree, reaching every one of them.

The ctest sets KAVRI_SOURCE_DIR, KAVRI_PROJECT_VERSION (CMake's), and where this build has
them KAVRI_CLI and KAVRI_MAN_DIR.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import zipfile

import pytest

TOP = pathlib.Path(os.environ["KAVRI_SOURCE_DIR"])
VERSION = (TOP / "VERSION").read_text().strip()


def python_version(tree):
    """kavri.__version__ of the Python package in tree, imported afresh."""
    return subprocess.run([sys.executable, "-c", "import kavri; print(kavri.__version__)"], check=True,
                          env=dict(os.environ, PYTHONPATH=str(tree / "bindings/python")),
                          stdout=subprocess.PIPE, text=True).stdout.strip()


def wheel_version(tree, out):
    """The version in the name and metadata of the wheel built from tree's Python package."""
    built = subprocess.run([sys.executable, "-c", "import sys, setuptools.build_meta as b; print(b.build_wheel(sys.argv[1]))",
                            str(out)], cwd=tree / "bindings/python", check=True, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True).stdout.split()[-1]
    shutil.rmtree(tree / "bindings/python/kavri.egg-info", ignore_errors=True)
    shutil.rmtree(tree / "bindings/python/build", ignore_errors=True)
    with zipfile.ZipFile(out / built) as wheel:
        metadata = next(n for n in wheel.namelist() if n.endswith(".dist-info/METADATA"))
        version = re.search(r"^Version: (.*)$", wheel.read(metadata).decode(), re.M)[1]
    return re.match(r"kavri-([^-]+)-", built)[1], version


def debian_version(tree):
    return subprocess.run([str(tree / "scripts/debian-version.sh"), str(tree)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)


def test_everything_is_at_the_one_version(tmp_path):
    assert re.fullmatch(r"\d+\.\d+\.\d+", VERSION), VERSION
    assert os.environ["KAVRI_PROJECT_VERSION"] == VERSION
    assert python_version(TOP) == VERSION
    assert wheel_version(TOP, tmp_path) == (VERSION, VERSION)
    checked = debian_version(TOP)
    assert checked.returncode == 0, checked.stderr
    if os.environ.get("KAVRI_CLI"):
        shown = subprocess.run([os.environ["KAVRI_CLI"], "--version"], check=True, stdout=subprocess.PIPE, text=True)
        assert shown.stdout.strip() == VERSION
    man_dir = pathlib.Path(os.environ.get("KAVRI_MAN_DIR", "/nonexistent"))
    for page in sorted(man_dir.glob("*.1")):
        assert re.search(r'^\.TH .* "%s %s"' % (page.stem, re.escape(VERSION)), page.read_text(), re.M), page


def test_a_bump_of_version_reaches_every_artefact(tmp_path):
    tree = tmp_path / "tree"
    files = subprocess.run(["git", "-C", str(TOP), "ls-files", "-z", "--cached", "--others", "--exclude-standard"], check=True, stdout=subprocess.PIPE).stdout
    for name in filter(None, files.decode().split("\0")):
        source = TOP / name
        if source.is_symlink():
            (tree / name).parent.mkdir(parents=True, exist_ok=True)
            os.symlink(os.readlink(source), tree / name)
        elif source.is_file():
            (tree / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, tree / name)
    bumped = "9.8.7"
    (tree / "VERSION").write_text(bumped + "\n")

    build = tmp_path / "build"
    man_pages = shutil.which("help2man") is not None
    subprocess.run(["cmake", "-S", str(tree), "-B", str(build), "-DKAVRI_BUILD_TESTS=OFF", "-DKAVRI_VIEW=OFF",
                    "-DKAVRI_MAN_PAGES=%s" % ("ON" if man_pages else "OFF")], check=True, stdout=subprocess.DEVNULL)
    cache = (build / "CMakeCache.txt").read_text()
    assert "CMAKE_PROJECT_VERSION:STATIC=%s\n" % bumped in cache
    # What the configure wrote for the build steps (the generator's files, whichever it is).
    steps = "".join(p.read_text(errors="replace") for p in build.rglob("*") if p.is_file())
    assert "libkavri.so.1.8.7" in steps                      # the library's file name
    assert 'KAVRI_VERSION=\\"%s\\"' % bumped in steps        # kavri --version
    for page in ("kavri.1", "kavri-sim.1") if man_pages else ():  # the man pages
        assert re.search(r"-DVERSION=%s\b.*%s" % (re.escape(bumped), re.escape(page)), steps), page
    assert 'set(PROJECT_VERSION "%s")' % bumped in (build / "cmake_install.cmake").read_text()  # kavri.pc
    assert 'set(PACKAGE_VERSION "%s")' % bumped in (build / "kavriConfigVersion.cmake").read_text()

    assert python_version(tree) == bumped
    assert wheel_version(tree, tmp_path) == (bumped, bumped)

    # The changelog must follow before packages are built: with a packaging-only suffix or
    # none, and no Debian revision or epoch (the source format is native).
    assert "upstream %s" % VERSION in debian_version(tree).stderr
    changelog = tree / "debian/changelog"
    text = changelog.read_text()
    for version, accepted in [("9.8.7", True), ("9.8.7+local1", True), ("9.8.7-2", False),
                              ("9.8.7+local1-2", False), ("1:9.8.7", False), ("9.8.70", False), ("9.8", False)]:
        changelog.write_text(text.replace("(%s)" % VERSION, "(%s)" % version, 1))
        checked = debian_version(tree)
        assert (checked.returncode == 0) == accepted, (version, checked.stderr)
        if accepted:
            assert checked.stdout.strip() == version
