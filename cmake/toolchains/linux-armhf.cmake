# 32-bit ARM Linux, hard-float (armhf: ARMv7 with VFPv3-D16, Debian's baseline):
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/linux-armhf.cmake
set(KAVRI_LINUX_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
# No notes that the passing of some C++ arguments changed in GCC 7.1: only code built by
# older compilers would notice, and the C interface (int, double, pointers) is untouched.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
set(KAVRI_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
