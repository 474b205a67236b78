# cmake -DDIR=<folder> -DOUT=<file.cpp> -DFUNCTION=<name> [-DSINGLE=1] -P embed_files.cmake
# Writes a C++ source that holds every file under DIR. With SINGLE the function returns
# the only file's bytes as std::string_view; otherwise a span of EmbeddedFile, sorted by
# path. The output is replaced only when its text changes, so an unchanged page does not
# relink the launcher.
file(GLOB_RECURSE files RELATIVE "${DIR}" LIST_DIRECTORIES false "${DIR}/*")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "embed_files: no files in ${DIR}")
endif()

set(body "")
set(entries "")
set(i 0)
foreach(rel IN LISTS files)
  file(READ "${DIR}/${rel}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  if(size EQUAL 0)
    set(bytes "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # Break the array into lines of 32 bytes; a single huge line slows compilers down.
    string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  endif()
  string(APPEND body "alignas(16) const unsigned char kFile${i}[] = {\n${bytes}};\n")
  string(APPEND entries "    {\"${rel}\", {reinterpret_cast<const char*>(kFile${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(text "// Generated from ${DIR}; do not edit.\n#include \"launcher/desktop/page_files.h\"\n\nnamespace launcher::desktop {\nnamespace {\n${body}}  // namespace\n\n")
if(SINGLE)
  if(NOT i EQUAL 1)
    message(FATAL_ERROR "embed_files: ${DIR} must hold exactly one file")
  endif()
  string(APPEND text "std::string_view ${FUNCTION}() {\n  return {reinterpret_cast<const char*>(kFile0), ${size}};\n}\n")
else()
  string(APPEND text "std::span<const EmbeddedFile> ${FUNCTION}() {\n  static const EmbeddedFile kFiles[] = {\n${entries}  };\n  return kFiles;\n}\n")
endif()
string(APPEND text "\n}  // namespace launcher::desktop\n")

file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
