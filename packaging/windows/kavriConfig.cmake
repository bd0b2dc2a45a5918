# find_package(kavri) from the Windows kit, unpacked or installed, wherever it lies:
# the imported targets kavri::kavri (libkavri.dll, kavri.h) and kavri::kavri_session
# (libkavri_session.dll, kavri_session.h; the component "session"), each with the import
# library of the compiler in use: .lib for MSVC and clang-cl, .dll.a for MinGW.
# kavriConfigVersion.cmake beside it refuses a kit of the other bitness.
get_filename_component(_kavri_kit "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
foreach(_kavri_library kavri kavri_session)
  if(NOT TARGET kavri::${_kavri_library} AND EXISTS "${_kavri_kit}/bin/lib${_kavri_library}.dll")
    add_library(kavri::${_kavri_library} SHARED IMPORTED)
    if(MSVC)
      set(_kavri_import_library "${_kavri_kit}/lib/lib${_kavri_library}.lib")
    else()
      set(_kavri_import_library "${_kavri_kit}/lib/lib${_kavri_library}.dll.a")
    endif()
    set_target_properties(kavri::${_kavri_library} PROPERTIES
      IMPORTED_LOCATION "${_kavri_kit}/bin/lib${_kavri_library}.dll"
      IMPORTED_IMPLIB "${_kavri_import_library}"
      INTERFACE_INCLUDE_DIRECTORIES "${_kavri_kit}/include")
  endif()
endforeach()
unset(_kavri_import_library)
unset(_kavri_library)
unset(_kavri_kit)
set(kavri_FOUND FALSE)
set(kavri_session_FOUND FALSE)
if(TARGET kavri::kavri)
  set(kavri_FOUND TRUE)
endif()
if(TARGET kavri::kavri_session)
  set(kavri_session_FOUND TRUE)
endif()
foreach(_kavri_component IN LISTS kavri_FIND_COMPONENTS)
  if(kavri_FIND_REQUIRED_${_kavri_component} AND NOT kavri_${_kavri_component}_FOUND)
    set(kavri_FOUND FALSE)
    set(kavri_NOT_FOUND_MESSAGE "the kit has no component ${_kavri_component}")
  endif()
endforeach()
unset(_kavri_component)
