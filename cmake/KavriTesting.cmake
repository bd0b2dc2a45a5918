# kavri_add_sim_test(NAME SOURCES ... [LIBRARIES ...])
# A GoogleTest program run against simulated instruments, over the bus named by
# KAVRI_SIM_BUS (the umockdev bus by default), linked to KAVRI_TEST_LIBRARY.
set(KAVRI_SIM_BUS kavri_umockdev_bus CACHE STRING "Bus library the simulated-instrument tests link")
set(KAVRI_TEST_TIMEOUT 120 CACHE STRING "Per-test timeout in seconds")

function(kavri_add_sim_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kavri_test_support ${ARG_LIBRARIES}
    ${KAVRI_TEST_LIBRARY} ${KAVRI_SIM_BUS} GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${KAVRI_TEST_TIMEOUT} ENVIRONMENT "G_SLICE=always-malloc")
endfunction()
