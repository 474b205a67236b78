# orvn_test(NAME <target> LABELS <label>... SOURCES <file>... LIBS <lib>...)
# A GoogleTest binary whose cases are registered with CTest under the given labels.
function(orvn_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  if(NOT ORVN_BUILD_TESTS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} test_support GTest::gtest GTest::gmock GTest::gtest_main
                                          Threads::Threads)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    EXTRA_ARGS --gtest_brief=1)
endfunction()

# orvn_include_root(<target> <folder> [FROM <dir>] [HEADERS <header>...])
# Gives <target> an include root of its own in the build tree, ${CMAKE_BINARY_DIR}/include/<target>,
# in which <folder> (a path below FROM, default src/) appears under the spelling the sources
# use ("update/http.h"): as one link to the folder, or with HEADERS as a link per header.
# The root is public, so a target sees its own headers and those of the targets it links,
# and no others.
function(orvn_include_root target folder)
  cmake_parse_arguments(R "" "FROM" "HEADERS" ${ARGN})
  if(NOT R_FROM)
    set(R_FROM ${PROJECT_SOURCE_DIR}/src)
  endif()
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  set(link ${root}/${folder})
  # A link left by an earlier configuration is replaced; file(REMOVE) takes the link only.
  if(IS_SYMLINK ${link})
    file(REMOVE ${link})
  endif()
  if(R_HEADERS)
    file(MAKE_DIRECTORY ${link})
    foreach(header IN LISTS R_HEADERS)
      if(IS_SYMLINK ${link}/${header})
        file(REMOVE ${link}/${header})
      endif()
      file(CREATE_LINK ${R_FROM}/${folder}/${header} ${link}/${header} SYMBOLIC)
    endforeach()
  else()
    get_filename_component(parent ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${R_FROM}/${folder} ${link} SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
