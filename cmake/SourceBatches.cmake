# Source files of one folder are compiled a batch at a time, so that the heavy headers (Boost.Asio,
# GoogleTest, the value type) are parsed, and their templates made, once per batch rather than once
# per file. Batch files include their sources by paths relative to the build folder, so that ccache
# shares the objects between clones (CMake's own unity build writes absolute paths).
# Two files of one batch share a translation unit: names in their anonymous namespaces must differ.
set(TOVRIN_BATCH_SIZE 16 CACHE STRING "Source files of a folder compiled together as one batch (1: one by one)")

# tovrin_source_batches(<out-var> <batch-name> <sources...>): the batch files for the sources.
function(tovrin_source_batches out name)
  if(TOVRIN_BATCH_SIZE LESS_EQUAL 1)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(folder ${CMAKE_BINARY_DIR}/batches/${name})
  set(batches "")
  set(content "")
  set(filled 0)
  list(LENGTH ARGN remaining)
  foreach(source ${ARGN})
    file(RELATIVE_PATH relative ${folder} ${source})
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR filled "${filled} + 1")
    math(EXPR remaining "${remaining} - 1")
    if(filled EQUAL TOVRIN_BATCH_SIZE OR remaining EQUAL 0)
      list(LENGTH batches index)
      file(GENERATE OUTPUT ${folder}/batch${index}.cpp CONTENT "${content}")
      list(APPEND batches ${folder}/batch${index}.cpp)
      set(content "")
      set(filled 0)
    endif()
  endforeach()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()
