# zandorix_fuzz_target(<name> SOURCES <files...> LIBS <targets...>)
# One libFuzzer entry point per target. With ZANDORIX_BUILD_FUZZ (the fuzz preset,
# clang) it becomes the fuzzer fuzz_<name>; otherwise a replay program
# fuzz_replay_<name> that feeds every file of the target's corpus and regression
# folders to the same entry point, registered as the unit test fuzz.<name>.
set(ZANDORIX_FUZZ_DIR ${CMAKE_SOURCE_DIR}/tests/fuzz)

function(zandorix_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(ZANDORIX_BUILD_FUZZ)
    set(exe fuzz_${name})
    add_executable(${exe} ${ARG_SOURCES})
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
  else()
    set(exe fuzz_replay_${name})
    add_executable(${exe} ${ARG_SOURCES} ${ZANDORIX_FUZZ_DIR}/replay_main.cpp)
    add_test(NAME fuzz.${name}
             COMMAND ${exe} ${ZANDORIX_FUZZ_DIR}/corpus/${name} ${ZANDORIX_FUZZ_DIR}/regressions/${name})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS unit TIMEOUT 300)
  endif()
  target_include_directories(${exe} PRIVATE ${ZANDORIX_FUZZ_DIR})
  target_link_libraries(${exe} PRIVATE ${ARG_LIBS})
  zandorix_warnings(${exe})
endfunction()
