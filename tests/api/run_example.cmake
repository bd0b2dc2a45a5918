# Runs an example program under kavri-sim with the given instruments and checks what it
# printed: one identity line and one spectrum line per instrument, the lamp's strongest
# line (546.07 nm) first in every spectrum, and every instrument closed.
#   cmake -DSIM=... -DEXAMPLE=... -DZELTO=n -DOCEAN=n -P run_example.cmake
# In a sanitizer build the example's sanitizer runtime follows the umockdev preload
# library, which kavri-sim puts first.
if(DEFINED ENV{ASAN_OPTIONS})
  set(ENV{ASAN_OPTIONS} "$ENV{ASAN_OPTIONS}:verify_asan_link_order=0")
else()
  set(ENV{ASAN_OPTIONS} "verify_asan_link_order=0")
endif()
execute_process(
  COMMAND "${SIM}" --zelto ${ZELTO} --ocean ${OCEAN} -- "${EXAMPLE}"
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 100)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the example ended with ${rc}")
endif()

math(EXPR total "${ZELTO} + ${OCEAN}")
function(expect_count regex wanted)
  string(REGEX MATCHALL "${regex}" found "${out}")
  list(LENGTH found n)
  if(NOT n EQUAL wanted)
    message(FATAL_ERROR "expected ${wanted} lines matching '${regex}', found ${n}")
  endif()
endfunction()

expect_count("${ZELTO} zelto and ${OCEAN} Ocean-compatible spectrometers open" 1)
expect_count("zelto  model [^ \n]+  serial [^ \n]+  [0-9]+ pixels  [0-9.]+-[0-9.]+ nm" ${ZELTO})
expect_count("Ocean-compatible  model [^ \n]+  serial [^ \n]+  [0-9]+ pixels  [0-9.]+-[0-9.]+ nm" ${OCEAN})
expect_count("strongest lines: 546\\.[01] nm \\([0-9]+ counts\\)" ${total})
expect_count("\n${total} closed" 1)
