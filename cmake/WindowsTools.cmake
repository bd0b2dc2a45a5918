# The kavri tool's cross build for Windows (kavri.exe): CLI11 and nlohmann-json are
# header-only, so Debian's headers serve the mingw build too. Only their own include
# directories become visible (a directory of the build holding links to /usr/include/CLI
# and /usr/include/nlohmann), never the host's whole /usr/include, and find_package finds
# them through package redirects instead of the host's CMake packages.
set(kavri_header_only "${CMAKE_BINARY_DIR}/header-only")
set(kavri_header_only_packages
  CLI11 /usr/include/CLI CLI11::CLI11
  nlohmann_json /usr/include/nlohmann nlohmann_json::nlohmann_json)
file(MAKE_DIRECTORY "${kavri_header_only}/include" "${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}")
while(kavri_header_only_packages)
  list(POP_FRONT kavri_header_only_packages package headers target)
  if(NOT IS_DIRECTORY "${headers}")
    message(FATAL_ERROR "${headers} not found: kavri.exe needs Debian's libcli11-dev and nlohmann-json3-dev")
  endif()
  get_filename_component(name "${headers}" NAME)
  file(CREATE_LINK "${headers}" "${kavri_header_only}/include/${name}" SYMBOLIC)
  string(TOLOWER "${package}" lower)
  file(CONFIGURE OUTPUT "${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${lower}-config.cmake" CONTENT
"if(NOT TARGET ${target})
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"${kavri_header_only}/include\")
endif()
")
  # The version Debian ships, for find_package(nlohmann_json 3).
  file(GLOB version_file "/usr/share/cmake/${package}/${package}ConfigVersion.cmake")
  if(version_file)
    configure_file("${version_file}" "${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${lower}-config-version.cmake" COPYONLY)
  endif()
endwhile()

# No cpp-httplib for mingw-w64 in Debian: no live view.
set(KAVRI_VIEW OFF CACHE STRING "Build the live view into the kavri tool: AUTO, ON or OFF")
# What kavri.exe leaves out, named in its --help.
set(KAVRI_TOOLS_LEFT_OUT
  "Not in this Windows build: --hdf5 (no HDF5 for mingw-w64 in Debian), PNG plots (--plot writes SVG) and kavri view.")

# GCC 12 at -O3 warns of overlapping copies inside std::string's operator+ where there
# are none (GCC bug 105329); the tools' sources only, for a build log that shows what counts.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
