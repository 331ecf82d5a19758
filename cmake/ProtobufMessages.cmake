# Protocol-buffer messages compiled at build time (protoc, lite runtime) into a static library:
#
#   tovrin_protobuf_messages(<target> PROTOS Source/<folder>/<Name>.proto ...)
#
# The generated <Name>.pb.h lands under the build folder at the .proto's path below Source/, so it
# is included as "<folder>/<Name>.pb.h" and the layer check sees the folder it belongs to. The
# .proto files choose the lite runtime themselves (option optimize_for = LITE_RUNTIME).
find_package(Protobuf REQUIRED)

function(tovrin_protobuf_messages target)
  cmake_parse_arguments(PARSE_ARGV 1 MESSAGES "" "" "PROTOS")
  set(root ${PROJECT_BINARY_DIR}/protobuf)
  set(sources)
  foreach(proto ${MESSAGES_PROTOS})
    get_filename_component(absolute ${proto} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
    get_filename_component(directory ${absolute} DIRECTORY)
    get_filename_component(name ${absolute} NAME_WE)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/Source ${directory})
    set(output ${root}/${folder})
    file(MAKE_DIRECTORY ${output})
    add_custom_command(
      OUTPUT ${output}/${name}.pb.cc ${output}/${name}.pb.h
      COMMAND protobuf::protoc --cpp_out=${output} --proto_path=${directory} ${absolute}
      DEPENDS ${absolute} protobuf::protoc
      COMMENT "protoc ${folder}/${name}.proto"
      VERBATIM)
    list(APPEND sources ${output}/${name}.pb.cc)
  endforeach()
  add_library(${target} STATIC ${sources})
  # Generated code: its warnings are protoc's, not ours.
  target_compile_options(${target} PRIVATE -w)
  target_include_directories(${target} SYSTEM PUBLIC ${root})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf-lite)
endfunction()
