# Run by `cmake --install` (cmake/Install.cmake): writes kavri.pc with the literal paths
# of the prefix being installed into, so that pkgconf knows /usr/include and the system
# library directory for what they are and prints no -I or -L for them.
set(pc_prefix "${CMAKE_INSTALL_PREFIX}")
foreach(name libdir includedir)
  string(TOUPPER "${name}" upper)
  set(path "${KAVRI_PC_${upper}}")
  if(NOT IS_ABSOLUTE "${path}")
    set(path "${pc_prefix}/${path}")
  endif()
  set(pc_${name} "${path}")
endforeach()
configure_file("${KAVRI_PC_TEMPLATE}" "${KAVRI_PC_OUTPUT}" @ONLY)
