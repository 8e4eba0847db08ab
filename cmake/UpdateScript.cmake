# resources/update_script.sh compiled into libzandorix as
# libzandorix::platform::macos::update_script_template(). Included from
# Resources.cmake; the same file, run with -P, is the generator step.
if(CMAKE_SCRIPT_MODE_FILE)
  # Generator: -DOUT=<file.cpp> -DIN=<template>
  include(${CMAKE_CURRENT_LIST_DIR}/EmbedBytes.cmake)
  zandorix_embed_bytes(${IN} bytes size)
  set(body "// Generated from resources/update_script.sh by cmake/UpdateScript.cmake; do not edit.\n")
  string(APPEND body "#include \"libzandorix/platform/macos/update.hpp\"\n\n")
  string(APPEND body "namespace libzandorix::platform::macos {\n\nnamespace {\n\n")
  string(APPEND body "const unsigned char kTemplate[] = {\n    ${bytes}0x00};\n\n}  // namespace\n\n")
  string(APPEND body "std::string_view update_script_template() {\n")
  string(APPEND body "  return std::string_view(reinterpret_cast<const char*>(kTemplate), ${size});\n}\n\n")
  string(APPEND body "}  // namespace libzandorix::platform::macos\n")
  zandorix_write_if_changed(${OUT} "${body}")
  return()
endif()

set(zandorix_update_script_in ${CMAKE_SOURCE_DIR}/resources/update_script.sh)
set(zandorix_update_script_cpp ${CMAKE_BINARY_DIR}/generated/update_script_template.cpp)
add_custom_command(
  OUTPUT ${zandorix_update_script_cpp}
  COMMAND ${CMAKE_COMMAND} -DOUT=${zandorix_update_script_cpp} -DIN=${zandorix_update_script_in}
          -P ${CMAKE_SOURCE_DIR}/cmake/UpdateScript.cmake
  DEPENDS ${zandorix_update_script_in} ${CMAKE_SOURCE_DIR}/cmake/UpdateScript.cmake
          ${CMAKE_SOURCE_DIR}/cmake/EmbedBytes.cmake
  COMMENT "Embedding the update script template"
  VERBATIM)
target_sources(libzandorix PRIVATE ${zandorix_update_script_cpp})
set_source_files_properties(${zandorix_update_script_cpp} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
