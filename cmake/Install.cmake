# cmake --install: the library and its header, the kavri and kavri-sim tools, the udev
# rules, a pkg-config file and a CMake package (find_package(kavri) -> kavri::kavri).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# udev reads /usr/lib/udev/rules.d and /etc/udev/rules.d only; with another prefix the
# rules land inside it and are copied from there (or set this to /etc/udev/rules.d).
set(KAVRI_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rules are installed (relative: below the install prefix)")
set(KAVRI_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/kavri")

install(TARGETS kavri EXPORT kavriTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/include/kavri.h" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

foreach(tool kavri-cli kavri-sim)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

if(NOT WIN32)
  install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/packaging/linux/60-kavri.rules" DESTINATION ${KAVRI_UDEV_RULES_DIR})
endif()

# pkg-config
file(RELATIVE_PATH KAVRI_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" KAVRI_PC_TO_PREFIX "${KAVRI_PC_TO_PREFIX}")
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/packaging/kavri.pc.in" "${CMAKE_CURRENT_BINARY_DIR}/kavri.pc" @ONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/kavri.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# CMake package
install(EXPORT kavriTargets NAMESPACE kavri:: DESTINATION ${KAVRI_CMAKE_PACKAGE_DIR})
configure_package_config_file("${CMAKE_CURRENT_SOURCE_DIR}/packaging/kavriConfig.cmake.in"
  "${CMAKE_CURRENT_BINARY_DIR}/kavriConfig.cmake" INSTALL_DESTINATION ${KAVRI_CMAKE_PACKAGE_DIR})
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/kavriConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/kavriConfig.cmake" "${CMAKE_CURRENT_BINARY_DIR}/kavriConfigVersion.cmake"
  DESTINATION ${KAVRI_CMAKE_PACKAGE_DIR})
