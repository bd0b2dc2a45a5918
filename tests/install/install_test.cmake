# Installs the build into a fresh prefix, checks what landed there, and builds and runs a
# small consumer against it twice: with pkg-config and with find_package(kavri), and with
# SESSION the session library's consumer the same two ways (its answers compared with the
# project's version and reasons table); then installs the Python package (component
# "python") and imports it from there. Every program must use the libraries of this
# prefix, whatever else the machine has installed.
# Variables: BUILD_DIR, WORK_DIR, CONSUMER_DIR, LIBDIR, UDEV_DIR, PYTHON_DIR, MAN_PAGES,
# SESSION, VERSION, REASONS_JSON, C_COMPILER, PKG_CONFIG, READELF, PYTHON.

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${command}\n${output}\n${errors}")
  endif()
  set(run_output "${output}" PARENT_SCOPE)
endfunction()

# The consumer printed "library PATH": that path must be the prefix's library (by default
# libkavri, or the one given).
function(check_loaded_from_prefix what)
  set(expected "${installed_library}")
  if(ARGC GREATER 1)
    set(expected "${ARGV1}")
  endif()
  if(NOT run_output MATCHES "library ([^\n]+)")
    message(FATAL_ERROR "${what}: no library path in: ${run_output}")
  endif()
  file(REAL_PATH "${CMAKE_MATCH_1}" loaded)
  if(NOT loaded STREQUAL expected)
    message(FATAL_ERROR "${what} loaded ${loaded}, not the installed ${expected}")
  endif()
  message(STATUS "${what}: ${run_output}")
endfunction()

# The session consumer's answers: the project's version, and the reasons table's row
# count and first word as bindings/python/kavri/reasons.json has them.
file(READ "${REASONS_JSON}" reasons_text)
string(JSON reason_rows LENGTH "${reasons_text}" reasons)
string(JSON first_reason GET "${reasons_text}" reasons 0 reason)
function(check_session_answers what)
  set(expected "session consumer: version ${VERSION}, reasons ${reason_rows}, first ${first_reason}\n")
  string(FIND "${run_output}" "${expected}" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "${what} answered ${run_output}, not ${expected}")
  endif()
  check_loaded_from_prefix("${what}" "${installed_session_library}")
  # The libkavri it brought in (when it needs one): the prefix's too.
  if(run_output MATCHES "\nlibkavri ([^\n]+)")
    file(REAL_PATH "${CMAKE_MATCH_1}" loaded)
    if(NOT loaded STREQUAL installed_library)
      message(FATAL_ERROR "${what}: the session library brought in ${loaded}, not the installed ${installed_library}")
    endif()
  endif()
endfunction()

set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
# The loader does not search this prefix: the install must say how to reach the library.
if(NOT run_output MATCHES "is not on the loader's search path.*LD_LIBRARY_PATH=")
  message(FATAL_ERROR "the install did not tell the ldconfig step:\n${run_output}")
endif()
if(SESSION AND NOT run_output MATCHES "is not on the loader's search path.*libkavri_session\\.so\\.0.*LD_LIBRARY_PATH=")
  message(FATAL_ERROR "the ldconfig step does not name the session library:\n${run_output}")
endif()

set(files ${LIBDIR}/libkavri.so ${LIBDIR}/libkavri.so.1 include/kavri.h bin/kavri bin/kavri-sim
          ${UDEV_DIR}/60-kavri.rules ${LIBDIR}/pkgconfig/kavri.pc ${LIBDIR}/cmake/kavri/kavriConfig.cmake
          ${LIBDIR}/cmake/kavri/kavriConfigVersion.cmake ${LIBDIR}/cmake/kavri/kavriTargets.cmake)
if(MAN_PAGES)
  list(APPEND files share/man/man1/kavri.1 share/man/man1/kavri-sim.1)
endif()
if(SESSION)
  list(APPEND files ${LIBDIR}/libkavri_session.so ${LIBDIR}/libkavri_session.so.0 include/kavri_session.h
                    ${LIBDIR}/pkgconfig/kavri_session.pc)
endif()
foreach(file ${files})
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
if(EXISTS "${prefix}/${PYTHON_DIR}/kavri")
  message(FATAL_ERROR "the Python package was installed without KAVRI_INSTALL_PYTHON")
endif()

# The man pages: a synopsis from each tool's usage, a subsection per subcommand.
function(check_man_page page subsection)
  file(READ "${prefix}/share/man/man1/${page}" text)
  string(FIND "${text}" "\n.SH SYNOPSIS\n" synopsis)
  string(FIND "${text}" "\n.SS \"${subsection}\"\n" found)
  if(synopsis EQUAL -1 OR found EQUAL -1)
    message(FATAL_ERROR "man page ${page}: no SYNOPSIS or no subsection ${subsection}")
  endif()
endfunction()
if(MAN_PAGES)
  check_man_page(kavri.1 "kavri list")
  check_man_page(kavri-sim.1 "kavri-sim ctl")
endif()

# SONAME libkavri.so.1; the link name and the SONAME name lead to the same file.
run(${READELF} -d "${prefix}/${LIBDIR}/libkavri.so")
if(NOT run_output MATCHES "Library soname: \\[libkavri\\.so\\.1\\]")
  message(FATAL_ERROR "libkavri.so has not the SONAME libkavri.so.1:\n${run_output}")
endif()
# The file behind the SONAME name: every program below must load this one.
file(REAL_PATH "${prefix}/${LIBDIR}/libkavri.so.1" installed_library)
file(REAL_PATH "${prefix}/${LIBDIR}/libkavri.so" link_target)
if(NOT link_target STREQUAL installed_library)
  message(FATAL_ERROR "libkavri.so -> ${link_target}, but libkavri.so.1 -> ${installed_library}")
endif()
# The same for the session library: SONAME libkavri_session.so.0, and the run path $ORIGIN
# alone (the build's is gone; it loads the libkavri.so.1 beside it).
if(SESSION)
  run(${READELF} -d "${prefix}/${LIBDIR}/libkavri_session.so")
  string(REGEX MATCHALL "R(UN)?PATH\\)[^\n]*" run_paths "${run_output}")
  if(NOT run_output MATCHES "Library soname: \\[libkavri_session\\.so\\.0\\]"
     OR NOT run_paths MATCHES "^RUNPATH\\) +Library runpath: \\[\\$ORIGIN\\]$")
    message(FATAL_ERROR "libkavri_session.so: not SONAME libkavri_session.so.0 with the run path $ORIGIN alone:\n${run_output}")
  endif()
  file(REAL_PATH "${prefix}/${LIBDIR}/libkavri_session.so.0" installed_session_library)
  file(REAL_PATH "${prefix}/${LIBDIR}/libkavri_session.so" link_target)
  if(NOT link_target STREQUAL installed_session_library)
    message(FATAL_ERROR "libkavri_session.so -> ${link_target}, but libkavri_session.so.0 -> ${installed_session_library}")
  endif()
endif()

file(READ "${prefix}/${UDEV_DIR}/60-kavri.rules" rules)
foreach(vendor 088d 2f4b)
  if(NOT rules MATCHES "ATTR{idVendor}==\"${vendor}\", TAG\\+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\"")
    message(FATAL_ERROR "the udev rules do not grant access to vendor ${vendor} (seat and plugdev)")
  endif()
endforeach()

# The installed tool finds the installed library on its own.
run("${prefix}/bin/kavri" --version)

# pkg-config
set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
run(${PKG_CONFIG} --cflags --libs kavri)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${PKG_CONFIG} --variable=libdir kavri)
string(STRIP "${run_output}" libdir)
run(${C_COMPILER} "${CONSUMER_DIR}/consumer.c" ${flags} "-Wl,-rpath,${libdir}" -o "${WORK_DIR}/pkg-config-consumer")
run("${WORK_DIR}/pkg-config-consumer")
check_loaded_from_prefix("pkg-config consumer")
if(SESSION)
  run(${PKG_CONFIG} --cflags --libs kavri_session)
  string(STRIP "${run_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${C_COMPILER} "${CONSUMER_DIR}/session_consumer.c" ${flags} "-Wl,-rpath,${libdir}"
      -o "${WORK_DIR}/pkg-config-session-consumer")
  run("${WORK_DIR}/pkg-config-session-consumer")
  check_session_answers("pkg-config session consumer")
endif()

# find_package, from this prefix and no other
if(SESSION)
  set(session_option -DKAVRI_SESSION=ON)
endif()
run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${WORK_DIR}/cmake-consumer" "-DCMAKE_PREFIX_PATH=${prefix}"
    "-DCMAKE_C_COMPILER=${C_COMPILER}" ${session_option})
file(STRINGS "${WORK_DIR}/cmake-consumer/CMakeCache.txt" kavri_dir REGEX "^kavri_DIR:")
if(NOT kavri_dir STREQUAL "kavri_DIR:PATH=${prefix}/${LIBDIR}/cmake/kavri")
  message(FATAL_ERROR "find_package(kavri) found another package: ${kavri_dir}")
endif()
run(${CMAKE_COMMAND} --build "${WORK_DIR}/cmake-consumer")
run("${WORK_DIR}/cmake-consumer/consumer")
check_loaded_from_prefix("find_package consumer")
if(SESSION)
  run("${WORK_DIR}/cmake-consumer/session_consumer")
  check_session_answers("find_package session consumer")
endif()

# The Python package, with its data, found beside this prefix's library.
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}" --component python)
if(NOT EXISTS "${prefix}/${PYTHON_DIR}/kavri/field_limits.json")
  message(FATAL_ERROR "the Python package was installed without field_limits.json")
endif()
set(ENV{PYTHONPATH} "${prefix}/${PYTHON_DIR}")
set(ENV{LD_LIBRARY_PATH} "${prefix}/${LIBDIR}")
unset(ENV{KAVRI_LIBRARY})
run(${PYTHON} -c [[
import os, kavri, kavri._library as l
l.library()
print(kavri.__file__)
print("library " + next(f for f in (line.split()[-1] for line in open("/proc/self/maps"))
                        if os.path.basename(f).startswith("libkavri.so")))
]])
if(NOT run_output MATCHES "^${prefix}/${PYTHON_DIR}/kavri/__init__.py\n")
  message(FATAL_ERROR "imported another kavri package: ${run_output}")
endif()
check_loaded_from_prefix("Python package")
