# The network stacks module (stacks/, qem_common/stacks.hpp) and the programs
# that open it.
#
# The stamp both halves are built with: a digest of the tables between them
# (every <area>_stack.hpp), so that a module left from another build is refused
# rather than called through a table of another shape.
file(GLOB_RECURSE zandorix_stack_tables CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/libs/*_stack.hpp ${CMAKE_SOURCE_DIR}/src/*_stack.hpp)
list(SORT zandorix_stack_tables)
set(zandorix_stack_table_text "")
foreach(table IN LISTS zandorix_stack_tables)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  file(READ ${table} text)
  string(APPEND zandorix_stack_table_text "${text}")
endforeach()
string(SHA256 ZANDORIX_STACKS_BUILD_STAMP "${zandorix_stack_table_text}")
string(SUBSTRING "${ZANDORIX_STACKS_BUILD_STAMP}" 0 32 ZANDORIX_STACKS_BUILD_STAMP)
unset(zandorix_stack_table_text)

# The module's file name.
set(ZANDORIX_STACKS_FILE ${CMAKE_SHARED_LIBRARY_PREFIX}zandorix-stacks${CMAKE_SHARED_LIBRARY_SUFFIX})

# Every executable target in `dir` and below.
function(zandorix_executables_in dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    zandorix_executables_in(${subdir} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Makes every executable of the build one that can open the module: it exports
# what the module takes from it and every inline variable, template and type the
# module carries a copy of (so that the process holds one of each), it carries
# every function of our libraries the module calls, both lists made from the
# module after each build (cmake/stacks_imports.py), and it finds the module
# beside itself (a hard link to the one built). Called once, after every target
# exists.
function(zandorix_stacks_programs)
  # A program built with the C++ runtime inside it (the service) gives the module
  # that runtime too, whole: one heap of exceptions, one set of its globals.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.a
                  OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(imports ${CMAKE_BINARY_DIR}/stacks_imports.ld)
  set(exports ${CMAKE_BINARY_DIR}/stacks_exports.list)
  add_custom_command(OUTPUT ${imports} ${exports}
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/cmake/stacks_imports.py
            $<TARGET_FILE:zandorix_stacks> ${imports} ${exports}
            $<TARGET_FILE:macsys> $<TARGET_FILE:qem_common> $<TARGET_FILE:libzandorix> ${runtime}
    DEPENDS zandorix_stacks macsys qem_common libzandorix ${CMAKE_SOURCE_DIR}/cmake/stacks_imports.py
    VERBATIM)

  zandorix_executables_in(${CMAKE_SOURCE_DIR} programs)
  set(folders)
  foreach(program IN LISTS programs)
    set_property(TARGET ${program} APPEND PROPERTY LINK_DEPENDS ${imports} ${exports})
    target_link_libraries(${program} PRIVATE libzandorix)
    target_link_options(${program} PRIVATE ${imports} "LINKER:--dynamic-list=${exports}")
    add_dependencies(${program} zandorix_stacks_beside)
    get_target_property(folder ${program} BINARY_DIR)
    list(APPEND folders ${folder})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  set(links)
  foreach(folder IN LISTS folders)
    set(link ${folder}/${ZANDORIX_STACKS_FILE})
    add_custom_command(OUTPUT ${link}
      COMMAND ${CMAKE_COMMAND} -E rm -f ${link}
      COMMAND ${CMAKE_COMMAND} -E create_hardlink $<TARGET_FILE:zandorix_stacks> ${link}
      DEPENDS zandorix_stacks $<TARGET_FILE:zandorix_stacks>
      VERBATIM)
    list(APPEND links ${link})
  endforeach()
  add_custom_target(zandorix_stacks_beside ALL DEPENDS ${imports} ${exports} ${links})
endfunction()
