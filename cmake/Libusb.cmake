# kavri::libusb: the libusb the library is linked with.
#
# Linux, KAVRI_USB_BACKEND=system (the default): Debian's libusb-1.0 through pkg-config.
# Linux, KAVRI_USB_BACKEND=standin: the stand-in libusb of sim/standin, which serves the
#   simulated instruments only (no real USB); KAVRI_SIM_BUS then defaults to
#   kavri_standin_bus, so the simulated-instrument suites run over it.
# Windows (cross build): libusb-1.0.dll through an import library made here with dlltool
#   from a .def of the functions the library calls. The header is Debian's portable
#   libusb.h, copied on its own into the build tree so no host include directory is on
#   the compiler's path. The tests load the stand-in libusb-1.0.dll built from sim/standin.

if(TARGET kavri::libusb)
  return()
endif()

# The libusb functions the library calls, each with the bytes of arguments its stdcall
# name carries on 32-bit Windows (libusb_init@4, ...).
set(KAVRI_LIBUSB_FUNCTIONS
  libusb_init 4
  libusb_exit 4
  libusb_get_device_list 8
  libusb_free_device_list 8
  libusb_get_device_descriptor 8
  libusb_open 8
  libusb_close 4
  libusb_kernel_driver_active 8
  libusb_claim_interface 8
  libusb_bulk_transfer 24)
# And those that tests and tools call too; the stand-in implements all of them.
set(KAVRI_LIBUSB_MORE_FUNCTIONS
  libusb_error_name 4
  libusb_strerror 4
  libusb_get_device 4
  libusb_set_log_cb 12
  libusb_get_bus_number 4
  libusb_get_device_address 4
  libusb_get_port_numbers 12)

if(WIN32)
  # The library links libusb-1.0.dll's import library, as shipped; the tests find the
  # stand-in libusb-1.0.dll beside them at run time.
  set(KAVRI_USB_BACKEND system)
  set(KAVRI_SIM_BUS kavri_standin_bus CACHE STRING "Bus library the simulated-instrument tests link")
else()
  set(KAVRI_USB_BACKEND system CACHE STRING "libusb the library links: system or standin")
  set_property(CACHE KAVRI_USB_BACKEND PROPERTY STRINGS system standin)
endif()
if(KAVRI_USB_BACKEND STREQUAL "standin")
  # Read by cmake/KavriTesting.cmake, which is included later; a value given on the
  # command line still wins.
  set(KAVRI_SIM_BUS kavri_standin_bus CACHE STRING "Bus library the simulated-instrument tests link")
elseif(NOT KAVRI_USB_BACKEND STREQUAL "system")
  message(FATAL_ERROR "KAVRI_USB_BACKEND must be system or standin, not '${KAVRI_USB_BACKEND}'")
endif()

if(WIN32)
  set(KAVRI_LIBUSB_HEADER "/usr/include/libusb-1.0/libusb.h" CACHE FILEPATH
      "The portable libusb.h the Windows build compiles against")
  if(NOT EXISTS "${KAVRI_LIBUSB_HEADER}")
    message(FATAL_ERROR "libusb.h not found at ${KAVRI_LIBUSB_HEADER} (Debian: libusb-1.0-0-dev)")
  endif()
  set(KAVRI_LIBUSB_INCLUDE_DIR "${CMAKE_BINARY_DIR}/libusb/include")
  configure_file("${KAVRI_LIBUSB_HEADER}" "${KAVRI_LIBUSB_INCLUDE_DIR}/libusb.h" COPYONLY)

  # libusb-1.0.def: stdcall names with their @N on 32-bit, plain names on 64-bit. The
  # stand-in DLL exports these names too (linked with --kill-at: without the @N).
  set(def "LIBRARY \"libusb-1.0.dll\"\nEXPORTS\n")
  set(functions ${KAVRI_LIBUSB_FUNCTIONS} ${KAVRI_LIBUSB_MORE_FUNCTIONS})
  while(functions)
    list(POP_FRONT functions name bytes)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      string(APPEND def "    ${name}@${bytes}\n")
    else()
      string(APPEND def "    ${name}\n")
    endif()
  endwhile()
  set(KAVRI_LIBUSB_DEF "${CMAKE_BINARY_DIR}/libusb/libusb-1.0.def")
  file(CONFIGURE OUTPUT "${KAVRI_LIBUSB_DEF}" CONTENT "${def}" @ONLY)

  if(NOT CMAKE_DLLTOOL)
    message(FATAL_ERROR "CMAKE_DLLTOOL is not set: use a toolchain file of cmake/toolchains/")
  endif()
  set(KAVRI_LIBUSB_IMPORT_LIBRARY "${CMAKE_BINARY_DIR}/libusb/libusb-1.0.dll.a")
  file(REMOVE "${KAVRI_LIBUSB_IMPORT_LIBRARY}")
  execute_process(
    COMMAND "${CMAKE_DLLTOOL}" --kill-at --input-def "${KAVRI_LIBUSB_DEF}"
            --dllname libusb-1.0.dll --output-lib "${KAVRI_LIBUSB_IMPORT_LIBRARY}"
    RESULT_VARIABLE dlltool_result)
  if(NOT dlltool_result EQUAL 0 OR NOT EXISTS "${KAVRI_LIBUSB_IMPORT_LIBRARY}")
    message(FATAL_ERROR "dlltool could not make ${KAVRI_LIBUSB_IMPORT_LIBRARY}")
  endif()

  add_library(kavri_libusb_import INTERFACE)
  target_include_directories(kavri_libusb_import INTERFACE "${KAVRI_LIBUSB_INCLUDE_DIR}")
  target_link_libraries(kavri_libusb_import INTERFACE "${KAVRI_LIBUSB_IMPORT_LIBRARY}")
  add_library(kavri::libusb ALIAS kavri_libusb_import)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
  set(KAVRI_LIBUSB_INCLUDE_DIR "${LIBUSB_INCLUDE_DIRS}")
  if(KAVRI_USB_BACKEND STREQUAL "standin")
    # The target itself is defined in sim/standin; an alias may name it before that.
    add_library(kavri_libusb_standin INTERFACE)
    target_link_libraries(kavri_libusb_standin INTERFACE kavri_standin_libusb)
    add_library(kavri::libusb ALIAS kavri_libusb_standin)
  else()
    add_library(kavri::libusb ALIAS PkgConfig::LIBUSB)
  endif()
endif()
