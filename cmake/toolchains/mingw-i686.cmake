# 32-bit Windows (the primary target): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR x86)
set(KAVRI_MINGW_TRIPLE i686-w64-mingw32)
set(KAVRI_WINE_ARCH win32)
# Doubles in SSE2 registers, rounded to 64 bits after every operation as on every other
# target; the x87 default keeps 80-bit intermediates and the wavelength tables would
# differ in the last bit depending on what the compiler spills.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
