# zandorix_component(<target> [DEPS <targets...>] [PCH <header>])
# One static library per component directory: public headers under include/,
# sources under src/ (found by glob, so adding a file needs no CMake edit).
function(zandorix_component target)
  cmake_parse_arguments(ARG "" "PCH" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(NOT sources)
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include ${ZANDORIX_SETTINGS_HEADER_DIR}
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  zandorix_warnings(${target})
  if(ARG_PCH)
    target_precompile_headers(${target} PRIVATE ${ARG_PCH})
  endif()
endfunction()

function(zandorix_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(ZANDORIX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
