# kavri_add_sim_test(NAME SOURCES ... [LIBRARIES ...])
# A GoogleTest program run against simulated instruments, over the bus named by
# KAVRI_SIM_BUS (the umockdev bus by default), linked to KAVRI_TEST_LIBRARY.
#
# A suite about one bus itself names that bus in LIBRARIES: it gets the bus's ctest label
# (umockdev, standin) and is built only when that bus is KAVRI_SIM_BUS.
# In a cross build the tests run under CMAKE_CROSSCOMPILING_EMULATOR (wine, qemu-user), one ctest
# test per program rather than per test case: starting a program costs far more there.
set(KAVRI_SIM_BUS kavri_umockdev_bus CACHE STRING "Bus library the simulated-instrument tests link")
set(KAVRI_TEST_TIMEOUT 120 CACHE STRING "Per-test timeout in seconds")
set(KAVRI_PROGRAM_TIMEOUT 900 CACHE STRING "Per-program timeout in seconds (cross builds)")
if(NOT TARGET ${KAVRI_SIM_BUS})
  message(FATAL_ERROR "The tests run over ${KAVRI_SIM_BUS}, which this build has not got: "
                      "configure with -DKAVRI_USB_BACKEND=standin or -DKAVRI_BUILD_TESTS=OFF")
endif()

function(kavri_add_sim_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  set(labels "")
  foreach(bus IN ITEMS kavri_umockdev_bus kavri_standin_bus)
    if(bus IN_LIST ARG_LIBRARIES)
      if(NOT bus STREQUAL KAVRI_SIM_BUS)
        message(STATUS "${name} needs ${bus}; left out (the tests run over ${KAVRI_SIM_BUS})")
        return()
      endif()
      string(REGEX REPLACE "^kavri_(.*)_bus$" "\\1" label "${bus}")
      list(APPEND labels ${label})
    endif()
  endforeach()

  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kavri_test_support ${ARG_LIBRARIES}
    ${KAVRI_TEST_LIBRARY} ${KAVRI_SIM_BUS} GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${KAVRI_PROGRAM_TIMEOUT})
    if(labels)
      set_tests_properties(${name} PROPERTIES LABELS "${labels}")
    endif()
  else()
    set(properties TIMEOUT ${KAVRI_TEST_TIMEOUT} ENVIRONMENT "G_SLICE=always-malloc")
    if(labels)
      list(APPEND properties LABELS "${labels}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  endif()
endfunction()

# kavri_add_gtest_program(NAME): the ctest tests of a GoogleTest program that needs no
# simulated instruments: one per test case, or one per program in a cross build.
function(kavri_add_gtest_program name)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${KAVRI_PROGRAM_TIMEOUT})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${KAVRI_TEST_TIMEOUT})
  endif()
endfunction()
