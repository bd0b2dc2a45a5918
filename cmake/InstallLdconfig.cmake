# Run by `cmake --install` after the libraries are in place (KAVRI_INSTALLED_LIBRARIES:
# libkavri.so.1, and libkavri_session.so.0 when it was built). Programs linked with
# -lkavri or -lkavri_session and the Python package find them through the loader's
# cache, which only ldconfig updates:
# - the library directory is one ldconfig reads: ldconfig runs (as root), or the user is
#   told to run it;
# - it is not: the user is told how to reach the library there;
# - a staged install (DESTDIR set, as when packaging): nothing, the package's own
#   triggers run ldconfig on the machine it is installed on.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
if(IS_ABSOLUTE "${KAVRI_INSTALLED_LIBDIR}")
  set(libdir "${KAVRI_INSTALLED_LIBDIR}")
else()
  set(libdir "${CMAKE_INSTALL_PREFIX}/${KAVRI_INSTALLED_LIBDIR}")
endif()
file(REAL_PATH "${libdir}" libdir)
list(JOIN KAVRI_INSTALLED_LIBRARIES " and " libraries)

find_program(KAVRI_LDCONFIG ldconfig PATHS /sbin /usr/sbin NO_CACHE)
if(NOT KAVRI_LDCONFIG)
  message(STATUS "libkavri: no ldconfig here; programs find ${libraries} in ${libdir} through LD_LIBRARY_PATH")
  return()
endif()

# The directories ldconfig reads: lines "DIR: (from FILE:LINE)" of its verbose dry run.
execute_process(COMMAND "${KAVRI_LDCONFIG}" -N -X -v OUTPUT_VARIABLE listing ERROR_QUIET)
string(REGEX MATCHALL "(^|\n)/[^\n:]*:" searched "${listing}")
set(on_search_path FALSE)
foreach(entry IN LISTS searched)
  string(REGEX REPLACE "^\n?(.*):$" "\\1" dir "${entry}")
  file(REAL_PATH "${dir}" dir)
  if(dir STREQUAL libdir)
    set(on_search_path TRUE)
  endif()
endforeach()

if(NOT on_search_path)
  message(STATUS "libkavri: ${libdir} is not on the loader's search path. Programs built "
    "against it and the Python package find ${libraries} there only with "
    "LD_LIBRARY_PATH=${libdir} (Python: or KAVRI_LIBRARY=${libdir}/libkavri.so.1). To add "
    "the directory for good: echo ${libdir} | sudo tee /etc/ld.so.conf.d/kavri.conf && sudo ldconfig")
  return()
endif()
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(uid STREQUAL "0")
  execute_process(COMMAND "${KAVRI_LDCONFIG}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "libkavri: ldconfig failed (${result})")
  endif()
  message(STATUS "libkavri: ran ldconfig: ${libraries} in ${libdir} now in the loader's cache")
else()
  message(STATUS "libkavri: run `sudo ldconfig` so that programs and the Python package find "
    "${libraries} in ${libdir}")
endif()
