# find_package(kavri) from the Windows kit, unpacked or installed, wherever it lies:
# the imported target kavri::kavri (libkavri.dll, kavri.h, and the import library of the
# compiler in use: libkavri.lib for MSVC and clang-cl, libkavri.dll.a for MinGW).
# kavriConfigVersion.cmake beside it refuses a kit of the other bitness.
get_filename_component(_kavri_kit "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET kavri::kavri)
  add_library(kavri::kavri SHARED IMPORTED)
  if(MSVC)
    set(_kavri_import_library "${_kavri_kit}/lib/libkavri.lib")
  else()
    set(_kavri_import_library "${_kavri_kit}/lib/libkavri.dll.a")
  endif()
  set_target_properties(kavri::kavri PROPERTIES
    IMPORTED_LOCATION "${_kavri_kit}/bin/libkavri.dll"
    IMPORTED_IMPLIB "${_kavri_import_library}"
    INTERFACE_INCLUDE_DIRECTORIES "${_kavri_kit}/include")
  unset(_kavri_import_library)
endif()
unset(_kavri_kit)
set(kavri_FOUND TRUE)
