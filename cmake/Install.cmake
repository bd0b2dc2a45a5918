# cmake --install: the library and its header, the session library and its header (built
# with the tools), the kavri and kavri-sim tools with their man pages, the udev rules, a
# pkg-config file for each library, a CMake package (find_package(kavri) -> kavri::kavri
# and kavri::kavri_session), the Python package where asked, and the ldconfig step.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# udev reads /usr/lib/udev/rules.d and /etc/udev/rules.d only; with another prefix the
# rules land inside it and are copied from there (or set this to /etc/udev/rules.d).
set(KAVRI_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rules are installed (relative: below the install prefix)")
set(KAVRI_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/kavri")

# The install directories follow the prefix given at configure time (on Debian, /usr has
# the multiarch libdir lib/<triplet>, any other prefix lib). `cmake --install --prefix /usr`
# of a build configured for another prefix keeps that prefix's layout: say so.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$"
   AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  install(CODE "if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr/?$\")
    message(WARNING \"installing into /usr a build configured for ${CMAKE_INSTALL_PREFIX}: the library goes to /usr/${CMAKE_INSTALL_LIBDIR}, not /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}. Configure with -DCMAKE_INSTALL_PREFIX=/usr for Debian's layout.\")
  endif()")
endif()

install(TARGETS kavri EXPORT kavriTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/include/kavri.h" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
  # Beside libkavri.dll.a: what other compilers make their import library from.
  install(FILES "${KAVRI_GENERATED_DIR}/libkavri.def" DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

# The session library, in the same export set: find_package(kavri) gives
# kavri::kavri_session too (the component "session", which an install without the tools
# lacks). Its static parts are linked in; what it needs at run time is libkavri.
set(KAVRI_INSTALLED_LIBRARIES "libkavri.so.1")
if(TARGET kavri_session)
  install(TARGETS kavri_session EXPORT kavriTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/include/kavri_session.h" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  if(WIN32)
    install(FILES "${CMAKE_CURRENT_BINARY_DIR}/session/libkavri_session.def" DESTINATION ${CMAKE_INSTALL_LIBDIR})
  else()
    # It loads the libkavri.so.1 installed beside it: in a prefix the loader does not
    # search, a program's own run path reaches only the libraries it names itself, and
    # elsewhere another copy of libkavri could stand in. (The Debian packages install
    # into the system's directory without run paths, debian/rules.)
    set_target_properties(kavri_session PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  list(APPEND KAVRI_INSTALLED_LIBRARIES "libkavri_session.so.0")
endif()

foreach(tool kavri-cli kavri-sim)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/ManPages.cmake)

if(NOT WIN32)
  install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/packaging/linux/60-kavri.rules" DESTINATION ${KAVRI_UDEV_RULES_DIR})
endif()

# pkg-config: literal paths of the prefix installed into (`cmake --install --prefix` too),
# written at install time, so that pkgconf recognises /usr/include and the system libdir
# and leaves them off the command lines it prints.
set(pc_files kavri)
if(TARGET kavri_session)
  list(APPEND pc_files kavri_session)
endif()
foreach(pc IN LISTS pc_files)
  install(CODE "set(KAVRI_PC_TEMPLATE \"${CMAKE_CURRENT_SOURCE_DIR}/packaging/${pc}.pc.in\")
    set(KAVRI_PC_OUTPUT \"${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc\")
    set(KAVRI_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(KAVRI_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")")
  install(SCRIPT "${CMAKE_CURRENT_LIST_DIR}/InstallPkgConfig.cmake")
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# CMake package
install(EXPORT kavriTargets NAMESPACE kavri:: DESTINATION ${KAVRI_CMAKE_PACKAGE_DIR})
configure_package_config_file("${CMAKE_CURRENT_SOURCE_DIR}/packaging/kavriConfig.cmake.in"
  "${CMAKE_CURRENT_BINARY_DIR}/kavriConfig.cmake" INSTALL_DESTINATION ${KAVRI_CMAKE_PACKAGE_DIR})
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/kavriConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/kavriConfig.cmake" "${CMAKE_CURRENT_BINARY_DIR}/kavriConfigVersion.cmake"
  DESTINATION ${KAVRI_CMAKE_PACKAGE_DIR})

# The Python package (install component "python"): part of every install with
# KAVRI_INSTALL_PYTHON=ON, otherwise only with `cmake --install BUILD --component python`.
option(KAVRI_INSTALL_PYTHON "Install the kavri Python package with the library" OFF)
if(NOT WIN32)
  if(NOT DEFINED CACHE{KAVRI_PYTHON_INSTALL_DIR})
    # Where this system's Python 3 looks below the prefix: Debian's dist-packages
    # directories (lib/python3/dist-packages for /usr, lib/python3.X/dist-packages for
    # /usr/local), elsewhere site-packages.
    # The system's Python 3 first (a Python of one's own may come earlier on PATH).
    find_program(KAVRI_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH
                 DOC "Python 3 whose package directories the Python package is installed into")
    find_program(KAVRI_PYTHON python3)
    set(python_dir "lib/python3/dist-packages")
    if(KAVRI_PYTHON)
      execute_process(COMMAND "${KAVRI_PYTHON}" -c [[
import os, sys, sysconfig
prefix = sys.argv[1]
if "deb_system" in sysconfig.get_scheme_names():
    print("lib/python3/dist-packages" if prefix == "/usr" else "lib/python%d.%d/dist-packages" % sys.version_info[:2])
else:
    print(os.path.relpath(sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix}), prefix))
]] "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE python_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
    set(KAVRI_PYTHON_INSTALL_DIR "${python_dir}" CACHE STRING
        "Where the Python package is installed (relative: below the install prefix)")
  endif()
  if(KAVRI_INSTALL_PYTHON)
    set(python_exclude "")
  else()
    set(python_exclude EXCLUDE_FROM_ALL)
  endif()
  install(DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/bindings/python/kavri"
    DESTINATION "${KAVRI_PYTHON_INSTALL_DIR}" COMPONENT python ${python_exclude}
    FILES_MATCHING PATTERN "*.py" PATTERN "*.json" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
  # kavri/VERSION is a link to the repository's VERSION: the file itself goes in its place.
  install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/VERSION"
    DESTINATION "${KAVRI_PYTHON_INSTALL_DIR}/kavri" COMPONENT python ${python_exclude})

  # Last: make the installed library known to the loader, or say how.
  install(CODE "set(KAVRI_INSTALLED_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(KAVRI_INSTALLED_LIBRARIES \"${KAVRI_INSTALLED_LIBRARIES}\")")
  install(SCRIPT "${CMAKE_CURRENT_LIST_DIR}/InstallLdconfig.cmake")
endif()
