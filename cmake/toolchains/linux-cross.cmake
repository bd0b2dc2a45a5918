# Shared part of the ARM Linux toolchain files (Debian's cross compilers, g++-TRIPLE):
# set KAVRI_LINUX_TRIPLE, CMAKE_SYSTEM_PROCESSOR and KAVRI_QEMU, then include this file.
#
# The target's libraries come from Debian's multiarch packages of that architecture
# (libusb-1.0-0-dev:arm64, ...) in /usr/lib/TRIPLE; headers that are the same for every
# architecture are shared in /usr/include. Programs of the build (the tests, test
# discovery) run under qemu-user, which loads the target's C and C++ runtimes from the
# multiarch directories too.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KAVRI_LINUX_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KAVRI_LINUX_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KAVRI_LINUX_TRIPLE})

# The target's pkg-config files only: nothing of the host's libraries may leak in.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KAVRI_LINUX_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${KAVRI_QEMU})
