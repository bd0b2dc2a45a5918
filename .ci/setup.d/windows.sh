# wine32 (32-bit Windows programs under wine) is an i386 package.
set -eu
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
