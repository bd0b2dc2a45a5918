#!/usr/bin/env bash
# run_test.sh LIBRARY_DIR KAVRI_CLI WORK: builds the .NET assembly and BindingTest.cs with
# mcs, runs the test under mono against LIBRARY_DIR/libkavri.so (the DllImport name
# "libkavri", as on Windows), and compares its listing with `kavri list`. Run under
# kavri-sim.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
library_dir=$1 cli=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
"$here/../../bindings/dotnet/build.sh" "$work"
mcs -nologo -warnaserror+ -r:"$work/Kavri.dll" -out:"$work/BindingTest.exe" "$here/BindingTest.cs"
LD_LIBRARY_PATH=$library_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} MONO_PATH=$work \
  mono "$work/BindingTest.exe" > "$work/listing.txt"
"$cli" list > "$work/kavri-list.txt"
diff "$work/kavri-list.txt" "$work/listing.txt" || { echo "run_test.sh: the .NET listing differs from kavri list" >&2; exit 1; }
echo "run_test.sh: $(wc -l < "$work/listing.txt") instruments listed and read through Kavri.dll under mono"
