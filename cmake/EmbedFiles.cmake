# Turns files into a C++ source that holds their bytes, so that a program can serve them from
# memory without reading anything at run time.
#
# In a CMakeLists.txt:
#   include(${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake)
#   quennet_embed_files(
#     OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/page_files.cpp
#     INCLUDE "area/page_files.hpp"       # declares struct EmbeddedFile {std::string_view name, content;}
#     NAMESPACE quennet::area
#     SYMBOL page_files                   # defines page_files[] and page_files_count
#     FILES name1 /path/to/file1 name2 /path/to/file2 ...)
# The source is made again whenever one of the files (or this script) changes.
#
# Run as a script (cmake -P) by the build step that quennet_embed_files registers.

set(QUENNET_EMBED_FILES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(quennet_embed_files)
  cmake_parse_arguments(PARSE_ARGV 0 embed "" "OUTPUT;INCLUDE;NAMESPACE;SYMBOL" "FILES")
  list(LENGTH embed_FILES count)
  math(EXPR odd "${count} % 2")
  if(count EQUAL 0 OR odd)
    message(FATAL_ERROR "quennet_embed_files: FILES takes pairs of a name and a path")
  endif()
  set(paths "")
  set(index 0)
  while(index LESS count)
    math(EXPR path_index "${index} + 1")
    list(GET embed_FILES ${path_index} path)
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "quennet_embed_files: ${path} is missing")
    endif()
    list(APPEND paths ${path})
    math(EXPR index "${index} + 2")
  endwhile()
  string(REPLACE ";" "|" entries "${embed_FILES}")
  add_custom_command(
    OUTPUT ${embed_OUTPUT}
    COMMAND ${CMAKE_COMMAND}
      -DEMBED_OUTPUT=${embed_OUTPUT}
      -DEMBED_INCLUDE=${embed_INCLUDE}
      -DEMBED_NAMESPACE=${embed_NAMESPACE}
      -DEMBED_SYMBOL=${embed_SYMBOL}
      "-DEMBED_ENTRIES=${entries}"
      -P ${QUENNET_EMBED_FILES_SCRIPT}
    DEPENDS ${paths} ${QUENNET_EMBED_FILES_SCRIPT}
    COMMENT "Embedding ${embed_SYMBOL}"
    VERBATIM)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED EMBED_OUTPUT)
  string(REPLACE "|" ";" entries "${EMBED_ENTRIES}")
  list(LENGTH entries count)
  set(arrays "")
  set(table "")
  set(index 0)
  set(file_number 0)
  while(index LESS count)
    math(EXPR path_index "${index} + 1")
    list(GET entries ${index} name)
    list(GET entries ${path_index} path)
    file(READ ${path} hex HEX)
    # 16 bytes a line, every byte as a hexadecimal escape: no byte needs special care, and an
    # escape is always followed by another escape or the end of the literal.
    string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])"
           "\\1\n" hex "${hex}")
    string(REPLACE "\n" "\"\n\"" hex "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
    string(APPEND arrays "constexpr char file_${file_number}[] =\n\"${hex}\";\n\n")
    string(APPEND table "    {\"${name}\", {file_${file_number}, sizeof file_${file_number} - 1}},\n")
    math(EXPR index "${index} + 2")
    math(EXPR file_number "${file_number} + 1")
  endwhile()
  set(content "// Made by cmake/EmbedFiles.cmake at build time; edits are lost.\n")
  string(APPEND content "#include \"${EMBED_INCLUDE}\"\n\n#include <cstddef>\n\n")
  string(APPEND content "namespace ${EMBED_NAMESPACE} {\n\nnamespace {\n\n${arrays}}  // namespace\n\n")
  string(APPEND content "const EmbeddedFile ${EMBED_SYMBOL}[] = {\n${table}};\n")
  string(APPEND content "const std::size_t ${EMBED_SYMBOL}_count = ${file_number};\n\n}  // namespace ${EMBED_NAMESPACE}\n")
  file(WRITE ${EMBED_OUTPUT}.tmp "${content}")
  file(RENAME ${EMBED_OUTPUT}.tmp ${EMBED_OUTPUT})
endif()
