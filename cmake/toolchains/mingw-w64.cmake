# Shared part of the mingw-w64 toolchain files (Debian's g++-mingw-w64-*-posix): set
# KAVRI_MINGW_TRIPLE and KAVRI_WINE_ARCH, then include this file.
#
# The posix thread variant gives std::mutex and std::thread; everything is linked with
# -static so neither the DLLs nor the test programs need libgcc, libstdc++ or
# winpthread DLLs: they import only KERNEL32.dll, msvcrt.dll and (the library)
# libusb-1.0.dll. --no-insert-timestamp keeps the PE files reproducible.
# Programs run under wine through cmake/toolchains/wine-run.sh (ctest, test discovery).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${KAVRI_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KAVRI_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KAVRI_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${KAVRI_MINGW_TRIPLE}-dlltool)
set(CMAKE_OBJDUMP ${KAVRI_MINGW_TRIPLE}-objdump)

# Libraries, headers and packages from the mingw sysroot only (and GTest_DIR, which the
# build names itself); programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KAVRI_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# No host pkg-config files: nothing of the host's libraries may leak into this build.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${KAVRI_MINGW_TRIPLE}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

set(kavri_static_runtime "-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${kavri_static_runtime}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${kavri_static_runtime}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${kavri_static_runtime}")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${KAVRI_WINE_ARCH})
