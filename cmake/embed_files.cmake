# Writes OUTPUT, a C++ source that holds each of FILES (a ;-separated list of paths) as a byte
# array, for page.cpp's `embedded_files()`. Run at build time by app/CMakeLists.txt, again
# whenever one of the files changes:
#   cmake -DOUTPUT=web_files.cpp -DFILES="a;b" -P embed_files.cmake
cmake_minimum_required(VERSION 3.25)

set(entries "")
set(arrays "")
set(index 0)
foreach(path IN LISTS FILES)
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # Two hex digits a byte, 32 bytes a line; an empty file still gets one element.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n    " bytes "${bytes}")
  if(size EQUAL 0)
    set(bytes "'\\0'")
  endif()
  string(APPEND arrays "constexpr char kFile${index}[] = {\n    ${bytes}};\n")
  string(APPEND entries "    EmbeddedFile{\"${name}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Written by cmake/embed_files.cmake from the files of web/: do not edit.
#include \"serve/page.hpp\"

#include <array>

namespace vizizaru::serve {
namespace {

${arrays}
constexpr std::array<EmbeddedFile, ${index}> kFiles{{
${entries}}};

}  // namespace

std::span<const EmbeddedFile> embedded_files() {
    return kFiles;
}

}  // namespace vizizaru::serve
")

# Only a changed text touches the file, so that nothing recompiles for nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
