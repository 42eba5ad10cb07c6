# Project-wide warnings for our own targets.
function(fielddesk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter
    $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
endfunction()

# One static library per subsystem folder:
#   fielddesk_library(<name> SOURCES ... DEPS ... [PRIVATE_DEPS ...])
# DEPS are the libraries the folder's headers need (users of the library get
# them too); PRIVATE_DEPS are those only its .cpp files use.
#
# The library publishes only its own folder's headers: they are linked into
# ${CMAKE_BINARY_DIR}/include/<name>/<folder>/ and that tree is the library's
# include directory. A source that writes #include "session/x.h" therefore
# compiles only in a target that links fd_session, so the link graph is the
# layering. The links are remade at every configure, and a header added to or
# removed from the folder makes the next build configure again.
function(fielddesk_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  fielddesk_public_headers(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  fielddesk_warnings(${name})
endfunction()

# Stages the headers of the current source folder (not its subfolders, which
# are libraries of their own) for <name> and makes them its include directory.
function(fielddesk_public_headers name)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  set(stage ${root}/${folder})
  file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  file(MAKE_DIRECTORY ${stage})
  file(GLOB staged RELATIVE ${stage} ${stage}/*)
  foreach(old IN LISTS staged)
    if(NOT old IN_LIST headers)
      file(REMOVE ${stage}/${old})
    endif()
  endforeach()
  foreach(header IN LISTS headers)
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${stage}/${header} SYMBOLIC)
  endforeach()
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${root}>)
endfunction()
