# 32-bit ARM Linux, hard-float (armhf: ARMv7 with VFPv3-D16, Debian's baseline):
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/linux-armhf.cmake
set(KAVRI_LINUX_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(KAVRI_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
