#!/usr/bin/python3
"""check-resources.py VERSION FILE...: every PE file (program or DLL) carries a version
resource, and ours (ProductName libkavri) carry VERSION in it; every program carries a
manifest that makes UTF-8 its active code page and makes it long-path aware. Read with
pefile (Debian: python3-pefile). Exit status 1, with a line per fault, when one fails."""

import sys
import xml.etree.ElementTree as ElementTree

import pefile

RT_MANIFEST = 24
SETTINGS_2019 = "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"


def version_strings(pe):
    strings = {}
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return strings


def manifest(pe):
    resources = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in resources.entries if resources else []:
        if kind.id != RT_MANIFEST:
            continue
        for name in kind.directory.entries:
            for language in name.directory.entries:
                data = language.data.struct
                return pe.get_data(data.OffsetToData, data.Size)
    return None


def faults_of(path, version):
    pe = pefile.PE(path)
    faults = []
    strings = version_strings(pe)
    if not strings.get("FileVersion"):
        faults.append("no version resource (FileVersion)")
    elif strings.get("ProductName") == "libkavri":
        for key in ("FileVersion", "ProductVersion"):
            if not strings.get(key, "").startswith(version):
                faults.append("%s is '%s', not %s" % (key, strings.get(key), version))
    if pe.is_exe() and not pe.is_dll():
        text = manifest(pe)
        if text is None:
            faults.append("no manifest")
        else:
            root = ElementTree.fromstring(text)
            code_page = [e.text for e in root.iter(SETTINGS_2019 + "activeCodePage")]
            long_paths = [e.text for e in root.iter(SETTINGS_2016 + "longPathAware")]
            if code_page != ["UTF-8"]:
                faults.append("the manifest's activeCodePage is %s, not UTF-8" % code_page)
            if long_paths != ["true"]:
                faults.append("the manifest's longPathAware is %s, not true" % long_paths)
    return faults


def main(version, *paths):
    if not version:
        raise SystemExit("check-resources.py: no version given")
    failed = False
    for path in paths:
        for fault in faults_of(path, version):
            print("check-resources.py: %s: %s" % (path, fault), file=sys.stderr)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
