# kuvo_add_tests(<target> <libs...>): one test executable from the *_test.cpp files
# of the calling folder; each test is registered on its own so that it runs in
# its own process (process-wide objects cannot be reset between tests).
function(kuvo_add_tests target)
  if(NOT KUVO_TESTS)
    return()
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  if(NOT _tests)
    return()
  endif()
  add_executable(${target} ${_tests})
  target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KUVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
