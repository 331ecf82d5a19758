# Strips one installed program or module, in place. With KEEP_DEBUG its debug information is kept
# first in .debug/<name>.debug beside it, and the stripped file names that file (a GNU debug link:
# its name and checksum; gdb looks for it in the program's folder and its .debug folder).
#
#   cmake -DFILE=/usr/local/bin/tovrin-agent -DOBJCOPY=objcopy [-DKEEP_DEBUG=ON] -P StripInstalled.cmake
#
# The install rules of the root CMakeLists.txt include it once per installed file.
if(NOT FILE OR NOT OBJCOPY)
  message(FATAL_ERROR "StripInstalled.cmake needs FILE and OBJCOPY")
endif()
get_filename_component(directory "${FILE}" DIRECTORY)
get_filename_component(name "${FILE}" NAME)
set(debugFile "${directory}/.debug/${name}.debug")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE problem)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${problem}")
  endif()
endfunction()

if(KEEP_DEBUG)
  file(MAKE_DIRECTORY "${directory}/.debug")
  run(${OBJCOPY} --only-keep-debug "${FILE}" "${debugFile}")
  file(CHMOD "${debugFile}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
# The dynamic symbols stay: the agent finds its modules' entry points through them.
run(${OBJCOPY} --strip-all "${FILE}")
if(KEEP_DEBUG)
  run(${OBJCOPY} "--add-gnu-debuglink=${debugFile}" "${FILE}")
  message(STATUS "Debug information: ${debugFile}")
else()
  file(REMOVE "${debugFile}")  # no stale one left beside a new program
endif()
