#!/usr/bin/env python3
"""make-wheel.py PACKAGE_DIR VERSION PLATFORM EPOCH OUT_DIR DLL...: the kavri Python
package as a wheel for one Windows architecture (PLATFORM win32 or win_amd64), the DLLs
inside the package beside its modules, where its loader looks first. Written directly
(a wheel is a zip file with a .dist-info folder), every entry dated EPOCH, so the same
inputs give the same file. Answers the wheel's path."""

import base64
import hashlib
import pathlib
import sys
import time
import zipfile

SUMMARY = "USB array spectrometers (zelto and Ocean-compatible) through libkavri"
PACKAGE_FILES = ("*.py", "*.json", "lamps/*.lines")


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def main(package_dir, version, platform, epoch, out_dir, *dlls):
    package_dir = pathlib.Path(package_dir)
    files = {}
    for pattern in PACKAGE_FILES:
        for path in sorted(package_dir.glob(pattern)):
            files["kavri/" + path.relative_to(package_dir).as_posix()] = path.read_bytes()
    files["kavri/VERSION"] = (version + "\n").encode()
    for dll in dlls:
        files["kavri/" + pathlib.Path(dll).name] = pathlib.Path(dll).read_bytes()
    info = "kavri-%s.dist-info" % version
    files[info + "/METADATA"] = (
        "Metadata-Version: 2.1\nName: kavri\nVersion: %s\nSummary: %s\nLicense: MIT\n"
        "Requires-Python: >=3.9\nRequires-Dist: numpy\n"
        "Classifier: Operating System :: Microsoft :: Windows\n"
        "Classifier: Programming Language :: Python :: 3\n" % (version, SUMMARY)).encode()
    files[info + "/WHEEL"] = (
        "Wheel-Version: 1.0\nGenerator: libkavri make-wheel.py\nRoot-Is-Purelib: false\n"
        "Tag: py3-none-%s\n" % platform).encode()
    files[info + "/top_level.txt"] = b"kavri\n"
    record = [record_line(name, data) for name, data in files.items()] + [info + "/RECORD,,"]
    files[info + "/RECORD"] = ("\n".join(record) + "\n").encode()

    stamp = time.gmtime(max(int(epoch), 315532800))[:6]
    wheel = pathlib.Path(out_dir) / ("kavri-%s-py3-none-%s.whl" % (version, platform))
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in files.items():
            entry = zipfile.ZipInfo(name, stamp)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(entry, data)
    print(wheel)


if __name__ == "__main__":
    if len(sys.argv) < 7 or sys.argv[3] not in ("win32", "win_amd64"):
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
