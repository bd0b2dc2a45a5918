# Man pages kavri(1) and kavri-sim(1), made at build time by help2man from the tools' own
# --help (and, for kavri, each subcommand's --help), so they always show the options the
# tools have. KAVRI_MAN_PAGES: ON (help2man required), OFF, or AUTO (when help2man is
# found; never when cross compiling or in sanitizer builds, whose tools cannot simply
# run here). A cross build with ON runs the tools under CMAKE_CROSSCOMPILING_EMULATOR.
set(KAVRI_MAN_PAGES AUTO CACHE STRING "Make the man pages with help2man: ON, OFF or AUTO")
set_property(CACHE KAVRI_MAN_PAGES PROPERTY STRINGS ON OFF AUTO)
find_program(KAVRI_HELP2MAN help2man DOC "help2man, for the man pages of the tools")

set(make_man_pages ${KAVRI_MAN_PAGES})
if(KAVRI_MAN_PAGES STREQUAL "AUTO")
  set(make_man_pages OFF)
  if(KAVRI_HELP2MAN AND NOT CMAKE_CROSSCOMPILING AND NOT KAVRI_SANITIZE)
    set(make_man_pages ON)
  endif()
elseif(KAVRI_MAN_PAGES AND NOT KAVRI_HELP2MAN)
  message(FATAL_ERROR "KAVRI_MAN_PAGES=ON needs help2man (Debian: help2man)")
endif()
if(NOT make_man_pages OR NOT TARGET kavri-cli)
  return()
endif()

# tool target, its command name, the NAME line of its page, subcommands its help does
# not list in a "Subcommands:" section
set(man_pages
  kavri-cli kavri "drive zelto and Ocean-compatible USB spectrometers" ""
  kavri-sim kavri-sim "run a command against simulated USB spectrometers" ctl)
set(KAVRI_MAN_DIR "${CMAKE_CURRENT_BINARY_DIR}/man")
set(man_files "")
while(man_pages)
  list(POP_FRONT man_pages target command description subcommands)
  if(NOT TARGET ${target})
    continue()   # kavri-sim where umockdev is missing (a cross build without it)
  endif()
  set(page "${KAVRI_MAN_DIR}/${command}.1")
  add_custom_command(OUTPUT "${page}"
    COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${KAVRI_HELP2MAN} -DPROGRAM=$<TARGET_FILE:${target}>
            -DCOMMAND=${command} "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}" "-DDESCRIPTION=${description}" -DVERSION=${PROJECT_VERSION}
            "-DSUBCOMMANDS=${subcommands}"
            -DEXTRA=${CMAKE_CURRENT_SOURCE_DIR}/packaging/man/${command}.h2m -DOUTPUT=${page}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/packaging/man/help2man.cmake
    DEPENDS ${target} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/man/help2man.cmake
            ${CMAKE_CURRENT_SOURCE_DIR}/packaging/man/${command}.h2m
    COMMENT "Man page ${command}(1)" VERBATIM)
  list(APPEND man_files "${page}")
endwhile()
add_custom_target(kavri-man-pages ALL DEPENDS ${man_files})
install(FILES ${man_files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
