"""The public interface's type hints, checked with mypy --strict: typed_example.py (every
value typed as the hints promise) must pass, and each misuse below must be reported, so a
hint that is missing (mypy would take Any and see nothing) or wrong fails."""

import inspect
import pathlib
import subprocess
import sys
import typing

import pytest

pytest.importorskip("mypy", reason="mypy is missing (Debian: mypy)")

HERE = pathlib.Path(__file__).resolve().parent
PACKAGE_ROOT = HERE.parents[2] / "bindings" / "python"

# As a user's project sees an installed package with py.typed: its own code is not
# checked, only what its hints promise to the caller.
CONFIGURATION = """[mypy]
strict = True
[mypy-kavri.*]
follow_imports = silent
"""

# Each line is wrong by the hints; mypy must report an error on every one of them.
MISUSES = [
    's.integration_time_us = "fast"',
    "s.averages = 2.5",
    "text: str = s.spectrum()",
    "number: int = s.stream(3)",
    "text = s.stream(3, 0.0, lambda record: None) + 'x'",
    "s.stream(3).sequence",
    "s.stream(kind=3)",
    "s.stream(3, stop=True)",
    "next(s.stream(3)).sequence.upper()",
    "next(s.stream(3)).started.upper()",
    "s.average = 'two'",
    "missing: int = s.index",
    "s.read_eeprom_slot(0).upper() + 'x'",
    "s.write_eeprom_slot(17, 5)",
    "s.set_laser('on')",
    "kavri.calibrate(s, order='three')",
    "kavri.calibrate(s, lamp=5)",
    "kavri.calibrate(s).rms_nm.upper()",
    "kavri.KavriError('m').status.bit_length()",
    "kavri.list_spectrometers()[0].index.upper()",
    "kavri.list_spectrometers().failed[0].index + 1",
    "kavri.bus_changed().upper()",
    "kavri.set_library_path(5)",
    "kavri.Spectrometer(serial_number=5)",
    "kavri.field_limits('boxcar', 'zelto')[0]",
    "kavri.correction_mismatch('dark', (1, 1, 0), (1, 1)).upper()",
]


def mypy(tmp_path, source):
    program = tmp_path / "program.py"
    program.write_text(source)
    configuration = tmp_path / "mypy.ini"
    configuration.write_text(CONFIGURATION)
    environment = {"MYPYPATH": str(PACKAGE_ROOT), "PATH": "/usr/bin:/bin"}
    return subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(configuration),
                           "--cache-dir", str(tmp_path / "cache"), "--no-error-summary", str(program)],
                          capture_output=True, text=True, env=environment, timeout=600, cwd=tmp_path)


def test_the_example_type_checks_strictly(tmp_path):
    checked = mypy(tmp_path, (HERE / "typed_example.py").read_text())
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_every_misuse_is_reported(tmp_path):
    header = "import kavri\n\n\ndef misuses(s: kavri.Spectrometer) -> None:\n"
    first_line = header.count("\n") + 1
    source = header + "".join("    %s\n" % misuse for misuse in MISUSES)
    checked = mypy(tmp_path, source)
    reported = {int(line.split(":")[1]) for line in checked.stdout.splitlines()
                if line.startswith("program.py:") and ": error:" in line}
    missed = [misuse for number, misuse in enumerate(MISUSES, first_line) if number not in reported]
    assert not missed, "not reported: %s\n%s%s" % (missed, checked.stdout, checked.stderr)


def test_every_public_hint_resolves_at_run_time():
    """typing.get_type_hints() of every public function and method (what tools that read
    hints at run time see): no name that only a type checker knows."""
    import kavri
    import kavri.calibrate

    checked = []
    for name in kavri.__all__:
        item = getattr(kavri, name)
        members = [item] if inspect.isfunction(item) else [
            member for member_name, member in vars(item).items()
            if not member_name.startswith("_") or member_name == "__init__"] if inspect.isclass(item) else []
        for member in members:
            functions = [member.fget, member.fset] if isinstance(member, property) else [
                getattr(member, "__func__", member)]
            for function in functions:
                if inspect.isfunction(function) and function.__module__.startswith("kavri"):
                    hints = typing.get_type_hints(function)
                    assert "return" in hints, function.__qualname__
                    checked.append(function.__qualname__)
    assert "Spectrometer.stream" in checked and "calibrate" in checked and "KavriError.__init__" in checked
