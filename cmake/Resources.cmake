# Files of resources/ compiled into libzandorix as a table of (name, contents),
# in the fixed order below. Included from src/CMakeLists.txt; the same file,
# run with -P, is the generator step.
set(ZANDORIX_EMBEDDED_FILES agent.plist daemon.plist install.scpt uninstall.scpt update.scpt)

if(CMAKE_SCRIPT_MODE_FILE)
  # Generator: -DOUT=<file.cpp> -DDIR=<resources dir> -DFILES=<a,b,...>
  string(REPLACE "," ";" FILES "${FILES}")
  include(${CMAKE_CURRENT_LIST_DIR}/EmbedBytes.cmake)
  set(body "// Generated from resources/ by cmake/Resources.cmake; do not edit.\n")
  string(APPEND body "#include \"libzandorix/platform/macos/plists.hpp\"\n\n")
  string(APPEND body "namespace libzandorix::platform::macos {\n\nnamespace {\n\n")
  set(table "")
  set(index 0)
  foreach(name ${FILES})
    zandorix_embed_bytes(${DIR}/${name} bytes size)
    string(APPEND body "const unsigned char kFile${index}[] = {\n    ${bytes}0x00};\n\n")
    string(APPEND table "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(kFile${index}), ${size})},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  string(APPEND body "const EmbeddedFile kFiles[] = {\n${table}};\n\n}  // namespace\n\n")
  string(APPEND body "std::span<const EmbeddedFile> embedded_files() { return kFiles; }\n\n")
  string(APPEND body "}  // namespace libzandorix::platform::macos\n")
  zandorix_write_if_changed(${OUT} "${body}")
  return()
endif()

set(zandorix_resources_dir ${CMAKE_SOURCE_DIR}/resources)
set(zandorix_resources_cpp ${CMAKE_BINARY_DIR}/generated/embedded_resources.cpp)
set(zandorix_resource_paths "")
foreach(name ${ZANDORIX_EMBEDDED_FILES})
  list(APPEND zandorix_resource_paths ${zandorix_resources_dir}/${name})
endforeach()
string(REPLACE ";" "," zandorix_resource_list "${ZANDORIX_EMBEDDED_FILES}")
add_custom_command(
  OUTPUT ${zandorix_resources_cpp}
  COMMAND ${CMAKE_COMMAND} -DOUT=${zandorix_resources_cpp} -DDIR=${zandorix_resources_dir}
          "-DFILES=${zandorix_resource_list}" -P ${CMAKE_SOURCE_DIR}/cmake/Resources.cmake
  DEPENDS ${zandorix_resource_paths} ${CMAKE_SOURCE_DIR}/cmake/Resources.cmake
          ${CMAKE_SOURCE_DIR}/cmake/EmbedBytes.cmake
  COMMENT "Embedding resources/"
  VERBATIM)
target_sources(libzandorix PRIVATE ${zandorix_resources_cpp})
set_source_files_properties(${zandorix_resources_cpp} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)

# The update script template lives apart from the table above, which holds exactly
# its five files.
include(${CMAKE_SOURCE_DIR}/cmake/UpdateScript.cmake)
