# The ARM builds take the target's libraries (libusb, the C and C++ runtimes) from
# Debian's arm64 and armhf packages.
set -eu
for arch in arm64 armhf; do
  dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
done
