# Writes a C++ source holding every file under a folder as a byte array,
# so the program serves them from memory and never from disk.
#
#   cmake -DROOT=<folder> -DPREFIX=<name prefix> -DOUT=<file.cpp> -P EmbedFiles.cmake
#
# Each file is named PREFIX + its path below ROOT ("dist/personal/index.html").
# The source defines tovarin::app::detail::EmbeddedDistFiles(); a missing
# ROOT gives an empty list.
cmake_minimum_required(VERSION 3.20)

set(files)
if(IS_DIRECTORY "${ROOT}")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ROOT}" "${ROOT}/*")
  list(SORT files)
endif()

set(body "// Generated from ${ROOT}; do not edit.\n#include \"app/web_assets.hpp\"\n\nnamespace tovarin::app::detail {\nnamespace {\n")
set(table "")
set(i 0)
foreach(rel IN LISTS files)
  file(READ "${ROOT}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # An empty file still needs one element; its size stays 0.
  if(size EQUAL 0)
    set(bytes "0")
  endif()
  string(APPEND body "constexpr unsigned char kFile${i}[] = {${bytes}};\n")
  string(APPEND table "    {\"${PREFIX}${rel}\", std::string_view(reinterpret_cast<const char*>(kFile${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nstd::span<const EmbeddedFile> EmbeddedDistFiles() {\n")
if(i EQUAL 0)
  string(APPEND body "  return {};\n")
else()
  string(APPEND body "  static const EmbeddedFile kFiles[] = {\n${table}  };\n  return kFiles;\n")
endif()
string(APPEND body "}\n\n}  // namespace tovarin::app::detail\n")

file(WRITE "${OUT}" "${body}")
