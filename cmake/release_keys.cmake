# orvn_release_keys_text(<setting> <out>): the release keys of the build setting as one
# blank-separated line. A key that is not the base64 text of 32 bytes stops the
# configuration: a launcher built with it would refuse every release.
# Also a script: `cmake -DKEYS=... -P cmake/release_keys.cmake` checks a value.
function(orvn_release_keys_text setting out)
  string(REGEX REPLACE "[ \t\n,;]+" ";" _keys "${setting}")
  set(_text "")
  foreach(_key IN LISTS _keys)
    if(_key STREQUAL "")
      continue()
    endif()
    string(LENGTH "${_key}" _len)
    # 32 bytes are 43 characters and one "=", the last character carrying 4 bits.
    if(NOT _len EQUAL 44 OR NOT _key MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
      message(FATAL_ERROR "ORVN_RELEASE_PUBLIC_KEYS: \"${_key}\" ist kein Ed25519-Schlüssel (Base64 von 32 Bytes)")
    endif()
    string(APPEND _text " ${_key}")
  endforeach()
  string(STRIP "${_text}" _text)
  set(${out} "${_text}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED KEYS)
  orvn_release_keys_text("${KEYS}" _checked)
  message(STATUS "${_checked}")
endif()
