# Installs the build into a fresh prefix, checks what landed there, and builds and runs a
# small consumer against it twice: with pkg-config and with find_package(kavri).
# Variables: BUILD_DIR, WORK_DIR, CONSUMER_DIR, LIBDIR, UDEV_DIR, C_COMPILER, PKG_CONFIG.

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${command}\n${output}\n${errors}")
  endif()
  set(run_output "${output}" PARENT_SCOPE)
endfunction()

set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

foreach(file ${LIBDIR}/libkavri.so include/kavri.h bin/kavri ${UDEV_DIR}/60-kavri.rules
             ${LIBDIR}/pkgconfig/kavri.pc ${LIBDIR}/cmake/kavri/kavriConfig.cmake
             ${LIBDIR}/cmake/kavri/kavriConfigVersion.cmake ${LIBDIR}/cmake/kavri/kavriTargets.cmake)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

file(READ "${prefix}/${UDEV_DIR}/60-kavri.rules" rules)
foreach(vendor 088d 2f4b)
  if(NOT rules MATCHES "ATTR{idVendor}==\"${vendor}\", TAG\\+=\"uaccess\"")
    message(FATAL_ERROR "the udev rules do not grant access to vendor ${vendor}")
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
message(STATUS "pkg-config: ${run_output}")

# find_package
run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${WORK_DIR}/cmake-consumer" "-DCMAKE_PREFIX_PATH=${prefix}"
    "-DCMAKE_C_COMPILER=${C_COMPILER}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/cmake-consumer")
run("${WORK_DIR}/cmake-consumer/consumer")
message(STATUS "find_package: ${run_output}")
