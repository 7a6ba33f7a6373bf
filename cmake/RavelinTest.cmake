# ravelin_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#                  [DEPENDS <targets...>])
# Builds one GoogleTest program and registers each of its tests with CTest; DEPENDS names the
# programs it starts, built first. The default label is "unit".
include(GoogleTest)

# Tests make their scratch folders under the build's test-output folder, not in the machine's
# /tmp: GoogleTest's TempDir() and std::filesystem::temp_directory_path() both follow these.
set(RAVELIN_TEST_TMPDIR ${CMAKE_BINARY_DIR}/test-output/tmp)
file(MAKE_DIRECTORY ${RAVELIN_TEST_TMPDIR})

function(ravelin_add_test name)
  if(NOT RAVELIN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;DEPENDS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  ravelin_test_wanted(wanted ${T_LABELS})
  if(NOT wanted)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  ravelin_register_gtests(${name} LABELS ${T_LABELS})
endfunction()

# ravelin_test_wanted(<out> <labels...>)
# Whether a test with these labels belongs in this build: RAVELIN_SKIP_TEST_LABELS names the
# labels a build leaves out (the sanitizer builds: the browser tests, and under ThreadSanitizer
# the GUI tests, whose toolkit is not instrumented). Leaving them out here rather than in a test
# preset's filter keeps `ctest --preset tsan -LE slow` from bringing them back.
set(RAVELIN_SKIP_TEST_LABELS "" CACHE STRING "Test labels this build neither builds nor registers")
function(ravelin_test_wanted out)
  foreach(label IN LISTS ARGN)
    if(label IN_LIST RAVELIN_SKIP_TEST_LABELS)
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# ravelin_register_gtests(<target> LABELS <labels...> [ENVIRONMENT <VAR=value...>])
# Registers each test of a GoogleTest program with CTest. Where the build's programs cannot run
# (a Windows build whose Wine does not run on this kernel) the program is one test instead, which
# reports itself skipped. Where each start is slow (32-bit Wine under qemu-i386) the program is
# one test too, and runs all of its tests in one start.
function(ravelin_register_gtests name)
  cmake_parse_arguments(T "" "" "LABELS;ENVIRONMENT" ${ARGN})
  if(RAVELIN_EMULATOR_FAILS OR RAVELIN_WINE_WHOLE_PROGRAMS)
    set(environment ${T_ENVIRONMENT} "TMPDIR=${RAVELIN_TEST_TMPDIR}"
      "TEST_TMPDIR=${RAVELIN_TEST_TMPDIR}")
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" SKIP_RETURN_CODE 77
      TIMEOUT 900 ENVIRONMENT "${environment}")
    return()
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60)
  # Labels and environment are set by a file of our own that runs after discovery: a list of
  # several values does not survive the discovery's PROPERTIES.
  set(environment ${T_ENVIRONMENT} "TMPDIR=${RAVELIN_TEST_TMPDIR}"
    "TEST_TMPDIR=${RAVELIN_TEST_TMPDIR}")
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file}
    "foreach(t IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${T_LABELS}\"\n"
    "    ENVIRONMENT [==[${environment}]==])\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

# ravelin_add_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
# A libFuzzer target; built only with RAVELIN_FUZZ (the 'fuzz' preset). Every fuzzer lands in
# <build>/fuzz/, where .ci/run finds and runs each for a bounded time.
function(ravelin_add_fuzzer name)
  if(NOT RAVELIN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()
