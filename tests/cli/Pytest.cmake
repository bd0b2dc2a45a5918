# kavri_add_pytest(NAME DIRECTORY [ENVIRONMENT var=value ...])
# A ctest running pytest on a directory with Debian's python3 (pytest's own exit codes:
# anything but 0, "no tests collected" included, fails the test).
find_program(KAVRI_TEST_PYTHON python3 HINTS /usr/bin DOC "Python with pytest, for the CLI and Python tests")
if(KAVRI_TEST_PYTHON)
  execute_process(COMMAND ${KAVRI_TEST_PYTHON} -c "import pytest" RESULT_VARIABLE KAVRI_PYTEST_MISSING
                  OUTPUT_QUIET ERROR_QUIET)
endif()
# ON (what CI asks): a missing pytest is an error, so a stage cannot pass without them.
set(KAVRI_PYTHON_TESTS AUTO CACHE STRING "The pytest suites: ON (pytest required) or AUTO")
if(NOT KAVRI_TEST_PYTHON OR KAVRI_PYTEST_MISSING)
  if(KAVRI_PYTHON_TESTS STREQUAL "ON")
    message(FATAL_ERROR "KAVRI_PYTHON_TESTS=ON, but Debian's python3 with pytest is missing")
  endif()
  message(WARNING "python3-pytest is missing: the CLI and Python tests are not built")
endif()

# SHARDS N: N ctests (NAME.1 ... NAME.N), each running every N-th test of the file (the
# kavri_test_shard plugin), for a file long enough to hold up `ctest -j` alone; each part
# pays the file's module fixtures once. Every ctest finds tests/support/python (the
# simulator launcher kavri_test_sim and the plugin) on PYTHONPATH.
function(kavri_add_pytest name directory)
  cmake_parse_arguments(ARG "" "SHARDS" "ENVIRONMENT" ${ARGN})
  if(NOT KAVRI_TEST_PYTHON OR KAVRI_PYTEST_MISSING)
    return()
  endif()
  set(pytest ${KAVRI_TEST_PYTHON} -m pytest -q -p no:cacheprovider -p kavri_test_shard)
  set(tests "")
  if(ARG_SHARDS)
    foreach(k RANGE 1 ${ARG_SHARDS})
      add_test(NAME ${name}.${k} COMMAND ${pytest} --shard ${k}/${ARG_SHARDS} ${directory})
      list(APPEND tests ${name}.${k})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${pytest} ${directory})
    set(tests ${name})
  endif()
  set_tests_properties(${tests} PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;${ARG_ENVIRONMENT}"
    ENVIRONMENT_MODIFICATION "PYTHONPATH=path_list_prepend:${CMAKE_SOURCE_DIR}/tests/support/python")
endfunction()
