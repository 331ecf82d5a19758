# Run after a test program is built: writes one add_test() per suite it lists (see TestSuites.cmake).
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKING_DIRECTORY}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  file(REMOVE "${TESTS_FILE}")
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}")
endif()

# A suite line starts in the first column and ends with its dot ("Prefix/Suite.  # TypeParam = …");
# its tests follow, indented.
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "[" "(" listing "${listing}")
string(REPLACE "]" ")" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(properties "WORKING_DIRECTORY \"${WORKING_DIRECTORY}\" TIMEOUT ${TIMEOUT}")
if(ENVIRONMENT_MODIFICATION)
  string(APPEND properties " ENVIRONMENT_MODIFICATION [==[${ENVIRONMENT_MODIFICATION}]==]")
endif()
set(script "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    set(count_${suite} 0)
    list(APPEND suites "${suite}")
  elseif(suite AND line MATCHES "^  [^ ]")
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()
string(REPLACE "," ";" serial_suites "${RUN_SERIAL}")
foreach(suite IN LISTS suites)
  set(serial "")
  list(FIND serial_suites "${suite}" found)
  if(found GREATER -1)
    set(serial " RUN_SERIAL TRUE")
  endif()
  string(APPEND script
    "add_test([=[${NAME}/${suite}]=] \"${TEST_EXECUTABLE}\" [==[--gtest_filter=${suite}.*]==] --gtest_also_run_disabled_tests)\n"
    "set_tests_properties([=[${NAME}/${suite}]=] PROPERTIES ${properties} COST ${count_${suite}}${serial})\n")
endforeach()
file(WRITE "${TESTS_FILE}" "${script}")
