# Writes the man page of one tool with help2man from its --help. For a tool with
# subcommands (a "Subcommands:" list in its help, or those named in SUBCOMMANDS), each
# subcommand's --help becomes a subsection of COMMANDS. Static sections come from EXTRA
# (help2man's include format).
# Variables: HELP2MAN, PROGRAM, COMMAND, DESCRIPTION, VERSION, EXTRA, OUTPUT, SUBCOMMANDS,
# EMULATOR (optional).
get_filename_component(program_dir "${PROGRAM}" DIRECTORY)
# A cross-built tool runs under EMULATOR (qemu-user), through a wrapper of the tool's name
# that gives it that name as argv[0].
if(EMULATOR)
  set(program_dir "${OUTPUT}.bin")
  file(MAKE_DIRECTORY "${program_dir}")
  file(WRITE "${program_dir}/${COMMAND}" "#!/bin/sh\nexec ${EMULATOR} -0 ${COMMAND} ${PROGRAM} \"$@\"\n")
  file(CHMOD "${program_dir}/${COMMAND}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endif()
# Run by its bare name, so that usage lines show "kavri", not the build path.
set(ENV{PATH} "${program_dir}:$ENV{PATH}")
set(ENV{LC_ALL} C.UTF-8)

function(help out)
  execute_process(COMMAND ${COMMAND} ${ARGN} --help RESULT_VARIABLE result
                  OUTPUT_VARIABLE text ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${COMMAND} ${ARGN} --help failed (${result}): ${errors}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Verbatim text in roff: backslashes and minus signs escaped, no line read as a request.
function(roff_verbatim out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} ".nf\n${text}.fi\n" PARENT_SCOPE)
endfunction()

get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${output_dir}")
set(include_file "${OUTPUT}.h2m")
file(READ "${EXTRA}" extra)

# Every subcommand at any depth ("kavri eeprom read"), each as a subsection.
function(subcommands out help_text)
  set(sections "")
  set(names "")
  if(help_text MATCHES "\nSubcommands:\n(([ ]+[^\n]*\n)+)")
    string(REGEX MATCHALL "(^|\n)  [a-z][a-z0-9-]*" names "${CMAKE_MATCH_1}")
  elseif(NOT ARGN)
    set(names ${SUBCOMMANDS})
  endif()
  if(names)
    foreach(name IN LISTS names)
      string(STRIP "${name}" name)
      help(text ${ARGN} ${name})
      roff_verbatim(verbatim "${text}")
      set(words ${COMMAND} ${ARGN} ${name})
      string(JOIN " " words ${words})
      string(APPEND sections ".SS \"${words}\"\n${verbatim}")
      subcommands(deeper "${text}" ${ARGN} ${name})
      string(APPEND sections "${deeper}")
    endforeach()
  endif()
  set(${out} "${sections}" PARENT_SCOPE)
endfunction()

help(top)
subcommands(commands "${top}")
if(commands)
  set(commands "[COMMANDS]\nEach command's own options, as `${COMMAND} COMMAND --help` shows them.\n${commands}\n")
endif()
file(WRITE "${include_file}" "${commands}${extra}")

execute_process(
  COMMAND "${HELP2MAN}" --no-info --no-discard-stderr "--version-string=${VERSION}"
          "--name=${DESCRIPTION}" "--include=${include_file}" "--output=${OUTPUT}" ${COMMAND}
  RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${COMMAND} (${result}): ${errors}")
endif()
