# cmake -DBUILD=<build folder> -DID=<entry id> -DSIZES=<icon sizes> -DVALIDATE=<desktop-file-validate>
#       -DAPPSTREAM=<appstreamcli> -P install_check.cmake
# Installs the build into a fresh prefix and checks that exactly the launcher, its desktop
# entry, its icons in every size and its AppStream metadata arrive, each valid.
string(RANDOM LENGTH 10 _suffix)
set(prefix "${BUILD}/install-check-${_suffix}")
set(problems "")

execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${prefix}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  string(APPEND problems "cmake --install failed (${rc}):\n${out}\n")
endif()

set(expected "bin/orvn-launcher" "share/applications/${ID}.desktop" "share/metainfo/${ID}.metainfo.xml")
foreach(size IN LISTS SIZES)
  list(APPEND expected "share/icons/hicolor/${size}x${size}/apps/${ID}.png")
endforeach()
list(SORT expected)
file(GLOB_RECURSE installed RELATIVE "${prefix}" LIST_DIRECTORIES false "${prefix}/*")
list(SORT installed)
if(NOT installed STREQUAL expected)
  string(APPEND problems "installed:\n  ${installed}\nexpected:\n  ${expected}\n")
endif()

foreach(size IN LISTS SIZES)
  set(png "${prefix}/share/icons/hicolor/${size}x${size}/apps/${ID}.png")
  if(EXISTS "${png}")
    # The PNG header: width and height, big-endian, at offset 16.
    file(READ "${png}" header OFFSET 16 LIMIT 8 HEX)
    string(SUBSTRING "${header}" 0 8 w)
    string(SUBSTRING "${header}" 8 8 h)
    math(EXPR w "0x${w}")
    math(EXPR h "0x${h}")
    if(NOT w EQUAL size OR NOT h EQUAL size)
      string(APPEND problems "${png} is ${w}x${h}\n")
    endif()
  endif()
endforeach()

foreach(check IN ITEMS "${VALIDATE};${prefix}/share/applications/${ID}.desktop"
                       "${APPSTREAM};validate;--no-net;--strict;${prefix}/share/metainfo/${ID}.metainfo.xml")
  execute_process(COMMAND ${check} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(APPEND problems "${check} (${rc}):\n${out}\n")
  endif()
endforeach()

file(REMOVE_RECURSE "${prefix}")
if(problems)
  message(FATAL_ERROR "${problems}")
endif()
