#!/usr/bin/env bash
# build.sh OUT: the .NET assembly OUT/Kavri.dll (AnyCPU, any .NET or mono): Kavri.Native,
# generated from the export list, and Kavri.Spectrometer. Built with mono's mcs
# (Debian: mono-mcs); the version from VERSION.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
out=$(realpath -m "${1:?usage: build.sh OUT}")
version=$(head -n 1 "$top/VERSION" | tr -d '[:space:]')
[ -n "$version" ] || { echo "build.sh: VERSION is empty" >&2; exit 1; }
mkdir -p "$out"
python3 "$here/generate_native.py" "$top/include/kavri.h" "$top/api/sets/exports.list" "$out/Native.g.cs"
cat > "$out/AssemblyInfo.g.cs" <<CS
using System.Reflection;
[assembly: AssemblyTitle("Kavri: libkavri for .NET")]
[assembly: AssemblyProduct("libkavri")]
[assembly: AssemblyCompany("the libkavri developers")]
[assembly: AssemblyCopyright("Copyright (c) the libkavri developers; MIT licence")]
[assembly: AssemblyVersion("$version.0")]
[assembly: AssemblyFileVersion("$version.0")]
[assembly: AssemblyInformationalVersion("$version")]
CS
# -deterministic: the same sources give the same file.
mcs -nologo -deterministic -target:library -platform:anycpu -optimize+ -warnaserror+ \
  -out:"$out/Kavri.dll" "$out/Native.g.cs" "$out/AssemblyInfo.g.cs" "$here/Spectrometer.cs"
