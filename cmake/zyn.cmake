# zyn_test(NAME <name> SRCS <files...> DEPS <targets...>)
#
# Adds one GoogleTest executable beside the code it tests and registers its
# cases with CTest. Each test gets its own runtime root through the fixtures in
# testing/, so tests may run in parallel.
function(zyn_test)
  if(NOT ZYN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${T_NAME} ${T_SRCS})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
