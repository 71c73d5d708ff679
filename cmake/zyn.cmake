# How a folder declares its target and its tests.
#
# zyn_library(<ns>_<name> [INTERFACE] [TESTING]
#             [SRCS <files...>] [HEADERS <headers...>]
#             [PUBLIC <targets...>] [PRIVATE <targets...>]
#             [TEST <test name> TEST_SRCS <files...> [TEST_DEPS <targets...>]])
#
# One library target of the folder, with the alias <ns>::<name> (the first
# '_' of the target name becomes '::': zyn_base -> zyn::base,
# platform_win_core -> platform::win_core). Every target includes from the
# repository root and is compiled with the project's warnings. PUBLIC lists
# the targets its headers include, PRIVATE the ones only its sources include;
# scripts/check-deps fails when a file includes a header of a target its own
# target does not link.
#
# A header belongs to the target whose sources sit in its folder (headers in
# <folder>/internal/ belong to the folder's target and are included only by
# it). A header-only target (INTERFACE), or a second target in one folder,
# names the headers it owns with HEADERS.
#
# TESTING marks a test-support library (<folder>/testing/): built only when a
# test, a fuzz target or a benchmark links it. TEST adds one GoogleTest
# executable of the library's tests (TEST_DEPS besides the library itself);
# zyn_test adds more.
function(zyn_library name)
  cmake_parse_arguments(L "INTERFACE;TESTING" "TEST" "SRCS;HEADERS;PUBLIC;PRIVATE;TEST_SRCS;TEST_DEPS" ${ARGN})
  string(FIND ${name} "_" split)
  string(SUBSTRING ${name} 0 ${split} ns)
  math(EXPR split "${split} + 1")
  string(SUBSTRING ${name} ${split} -1 rest)
  set(alias ${ns}::${rest})
  if(L_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    if(L_PUBLIC)
      target_link_libraries(${name} INTERFACE ${L_PUBLIC})
    endif()
  else()
    if(L_TESTING AND NOT ZYN_BUILD_TESTS)
      add_library(${name} STATIC EXCLUDE_FROM_ALL ${L_SRCS})
    else()
      add_library(${name} STATIC ${L_SRCS})
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE zyn_warnings)
    if(L_PUBLIC)
      target_link_libraries(${name} PUBLIC ${L_PUBLIC})
    endif()
    if(L_PRIVATE)
      target_link_libraries(${name} PRIVATE ${L_PRIVATE})
    endif()
  endif()
  add_library(${alias} ALIAS ${name})
  if(L_HEADERS)
    list(TRANSFORM L_HEADERS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    set_property(TARGET ${name} PROPERTY ZYN_HEADERS ${L_HEADERS})
  endif()
  if(L_TEST)
    zyn_test(NAME ${L_TEST} SRCS ${L_TEST_SRCS} DEPS ${alias} ${L_TEST_DEPS})
  endif()
endfunction()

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
  target_link_libraries(${T_NAME} PRIVATE zyn_warnings ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# zyn_test_module(NAME <target> OUTPUT <file name> SRCS <files...> [DEPS <targets...>])
#
# A shared object that tests load at run time (a stand-in for a module from
# outside the system), named <file name>.so, built only with the tests. Tests
# find it through $<TARGET_FILE:<target>>.
function(zyn_test_module)
  if(NOT ZYN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(M "" "NAME;OUTPUT" "SRCS;DEPS" ${ARGN})
  add_library(${M_NAME} MODULE ${M_SRCS})
  target_link_libraries(${M_NAME} PRIVATE zyn_warnings ${M_DEPS})
  set_target_properties(${M_NAME} PROPERTIES PREFIX "" OUTPUT_NAME ${M_OUTPUT})
endfunction()

# zyn_executable(NAME <name> SRCS <files...> DEPS <targets...>)
#
# A program (apps/, bench/, fuzz/) with the project's warnings.
function(zyn_executable)
  cmake_parse_arguments(E "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${E_NAME} ${E_SRCS})
  target_link_libraries(${E_NAME} PRIVATE zyn_warnings ${E_DEPS})
endfunction()

# Writes <build>/zyn_targets.txt for scripts/check-deps: every target of the
# project with its folder, sources, claimed headers and link lists (aliases
# resolved to target names).
function(zyn_write_target_list)
  set(out "")
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "STATIC_LIBRARY|INTERFACE_LIBRARY|EXECUTABLE|OBJECT_LIBRARY|SHARED_LIBRARY")
        continue()
      endif()
      string(APPEND out "target ${t} ${type} ${dir}\n")
      get_target_property(srcs ${t} SOURCES)
      if(srcs)
        foreach(s IN LISTS srcs)
          if(NOT IS_ABSOLUTE ${s})
            set(s ${dir}/${s})
          endif()
          string(APPEND out "src ${s}\n")
        endforeach()
      endif()
      get_target_property(headers ${t} ZYN_HEADERS)
      if(headers)
        foreach(h IN LISTS headers)
          string(APPEND out "hdr ${h}\n")
        endforeach()
      endif()
      foreach(kind LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        if(type STREQUAL "INTERFACE_LIBRARY" AND kind STREQUAL "LINK_LIBRARIES")
          continue()
        endif()
        get_target_property(links ${t} ${kind})
        if(NOT links)
          continue()
        endif()
        foreach(l IN LISTS links)
          # Private links of a static library show as $<LINK_ONLY:x> in its
          # interface: they give no headers to the library's users.
          if(l MATCHES "^\\$<LINK_ONLY:")
            continue()
          endif()
          if(TARGET ${l})
            get_target_property(real ${l} ALIASED_TARGET)
            if(real)
              set(l ${real})
            endif()
          endif()
          if(kind STREQUAL "LINK_LIBRARIES")
            string(APPEND out "link ${l}\n")
          else()
            string(APPEND out "ilink ${l}\n")
          endif()
        endforeach()
      endforeach()
    endforeach()
  endwhile()
  file(WRITE ${CMAKE_BINARY_DIR}/zyn_targets.txt "${out}")
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL zyn_write_target_list)
