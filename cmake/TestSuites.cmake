# One ctest test per GoogleTest suite: a sanitized test program spends a third of a second starting
# and leak-scanning its globals, so a process per suite rather than per test saves most of the
# suite's time and runs every test just the same (a failure names the suite; its output names the test).
#
#   tovrin_add_test_suites(<target> NAME <folder> TIMEOUT <seconds> [ENVIRONMENT_MODIFICATION <change>]
#                          [RUN_SERIAL <suite>...])
#
# A suite named under RUN_SERIAL runs with no other test beside it (one that must keep a deadline).
# A suite's test is named <folder>/<suite>: two programs may hold suites of the same name.
# The suites are listed after each build of <target> (as gtest_discover_tests does), and each suite's
# cost is its number of tests, so that ctest starts the long ones first.
set(TOVRIN_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TestSuitesList.cmake)

function(tovrin_add_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;TIMEOUT;ENVIRONMENT_MODIFICATION" "RUN_SERIAL")
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  # Only what is given is passed on, so that the command of a program without either stays the same.
  set(extra "")
  if(arg_ENVIRONMENT_MODIFICATION)
    list(APPEND extra -D "ENVIRONMENT_MODIFICATION=${arg_ENVIRONMENT_MODIFICATION}")
  endif()
  if(arg_RUN_SERIAL)
    list(JOIN arg_RUN_SERIAL "," serial)
    list(APPEND extra -D "RUN_SERIAL=${serial}")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS "${tests_file}"
    COMMAND "${CMAKE_COMMAND}"
            -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
            -D "WORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR}"
            -D "TIMEOUT=${arg_TIMEOUT}"
            ${extra}
            -D "NAME=${arg_NAME}"
            -D "TESTS_FILE=${tests_file}"
            -P "${TOVRIN_TEST_SUITES_SCRIPT}"
    VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS \"${tests_file}\")\n  include(\"${tests_file}\")\n"
    "else()\n  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
