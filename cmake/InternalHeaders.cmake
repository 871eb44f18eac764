# Keeps the headers under an area's detail/ folder inside the area: only the area's own .cpp files,
# its other detail headers and tests/<area>/ may include "<area>/detail/...". A public header that
# did would pass them on to every includer.
#
# Included by the top-level CMakeLists.txt: registers the build step quennet_internal_headers, which
# scans the sources again whenever one of them changes, and quennet_after_internal_header_check(dir),
# which makes every target of a folder wait for that step.
#
# Run as a script (cmake -P) by that step, with SOURCE_DIR and SOURCES_FILE (the sources to scan,
# one per line, relative to SOURCE_DIR): fails on every include that breaks the rule.

if(CMAKE_SCRIPT_MODE_FILE)
  file(STRINGS ${SOURCES_FILE} sources)
  set(violations "")
  foreach(source IN LISTS sources)
    file(STRINGS ${SOURCE_DIR}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]*detail/")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "\"([a-z0-9_]+)/detail/")
        string(APPEND violations "\n  ${source}: ${line} (name internal headers as \"<area>/detail/...\")")
        continue()
      endif()
      set(area ${CMAKE_MATCH_1})
      if(source MATCHES "^(src/)?${area}/detail/" OR source MATCHES "^(src/)?${area}/.*\\.cpp$"
         OR source MATCHES "^tests/${area}/")
        continue()
      endif()
      string(APPEND violations "\n  ${source}: ${line}")
    endforeach()
  endforeach()
  if(violations)
    message(FATAL_ERROR "Headers internal to an area are included from outside it:${violations}\n"
                        "Include the area's public header instead, or make the header public (move it out of detail/).")
  endif()
  return()
endif()

set(scanned_sources "")
foreach(folder IN ITEMS src tests tools bench test_doubles common proto evaluator)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${PROJECT_SOURCE_DIR}
       ${PROJECT_SOURCE_DIR}/${folder}/*.hpp ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  list(APPEND scanned_sources ${found})
endforeach()
string(REPLACE ";" "\n" scanned_lines "${scanned_sources}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/scanned_sources.txt CONTENT "${scanned_lines}\n")
list(TRANSFORM scanned_sources PREPEND ${PROJECT_SOURCE_DIR}/)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/internal_headers.checked
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DSOURCES_FILE=${CMAKE_BINARY_DIR}/scanned_sources.txt
          -P ${CMAKE_CURRENT_LIST_FILE}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/internal_headers.checked
  DEPENDS ${scanned_sources} ${CMAKE_BINARY_DIR}/scanned_sources.txt ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Checking that internal headers stay inside their areas"
  VERBATIM)
add_custom_target(quennet_internal_headers ALL DEPENDS ${CMAKE_BINARY_DIR}/internal_headers.checked)

function(quennet_after_internal_header_check directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    add_dependencies(${target} quennet_internal_headers)
  endforeach()
endfunction()
