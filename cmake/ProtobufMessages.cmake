# Protocol-buffer messages compiled at build time (protobuf lite): one static library per folder of
# .proto files, whose generated headers are included as "<folder under Source/>/<name>.pb.h".
#
#   tovrin_protobuf_library(<target> <folder under Source/>)
#
# No generated file is kept in the tree. The generated code is compiled without warnings (it is not
# ours), in batches like the folders' sources (each generated file parses the runtime's headers
# anew), and links only the lite runtime.
find_package(Protobuf REQUIRED)

function(tovrin_protobuf_library target folder)
  set(in ${PROJECT_SOURCE_DIR}/Source/${folder})
  set(out ${CMAKE_BINARY_DIR}/generated/${folder})
  file(GLOB protos CONFIGURE_DEPENDS ${in}/*.proto)
  file(MAKE_DIRECTORY ${out})
  set(sources)
  foreach(proto ${protos})
    get_filename_component(name ${proto} NAME_WE)
    add_custom_command(
      OUTPUT ${out}/${name}.pb.cc ${out}/${name}.pb.h
      COMMAND protobuf::protoc --cpp_out=${out} -I ${in} ${proto}
      # A message may embed another file's: every file of the folder counts.
      DEPENDS ${protos} protobuf::protoc
      COMMENT "protoc ${folder}/${name}.proto"
      VERBATIM)
    list(APPEND sources ${out}/${name}.pb.cc)
  endforeach()
  tovrin_source_batches(batches generated/${folder} ${sources})
  if(NOT batches STREQUAL sources)
    # Listed but not compiled on their own: protoc runs before a batch that includes them.
    set_source_files_properties(${sources} PROPERTIES HEADER_FILE_ONLY ON)
  endif()
  add_library(${target} STATIC ${batches} ${sources})
  target_compile_options(${target} PRIVATE -w)
  # Generated files include their imports by bare name.
  target_include_directories(${target} SYSTEM PUBLIC ${CMAKE_BINARY_DIR}/generated ${out})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf-lite)
endfunction()
