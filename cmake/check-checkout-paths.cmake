# Fails when the debug information of a built file names a checkout's folder:
#   cmake -DROOT=<checkout> -DBUILD=<build folder> -P check-checkout-paths.cmake <file>...
#
# The test build shares its compiled units with checkouts in other folders
# through the compiler cache, so a unit that records the folder it was compiled
# in names, in every other checkout, the one that compiled it first. Each
# compilation unit's own name and folder are checked: neither may lie in ROOT,
# and the folder may not be another checkout's build folder (an absolute path
# ending in BUILD's path within ROOT).
if(NOT ROOT OR NOT BUILD)
  message(FATAL_ERROR "ROOT (the checkout) and BUILD (its build folder) must be set")
endif()
find_program(READELF readelf REQUIRED)
file(RELATIVE_PATH build_in_root "${ROOT}" "${BUILD}")
if(build_in_root MATCHES "^\\.\\./")
  set(build_in_root "")  # a build folder outside the checkout: no pattern to look for
endif()

# The files follow the script's name on the command line.
set(files "")
set(script_seen OFF)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE 1 ${last})
  math(EXPR before "${i} - 1")
  if(script_seen)
    list(APPEND files "${CMAKE_ARGV${i}}")
  elseif("${CMAKE_ARGV${before}}" STREQUAL "-P")
    set(script_seen ON)
  endif()
endforeach()
if(NOT files)
  message(FATAL_ERROR "no file to check")
endif()

set(failed 0)
foreach(file IN LISTS files)
  if(NOT EXISTS "${file}")
    message(SEND_ERROR "${file} is not built")
    math(EXPR failed "${failed} + 1")
    continue()
  endif()
  # Only the compilation units' own entries (their name and folder).
  execute_process(COMMAND ${READELF} --debug-dump=info --dwarf-depth=1 "${file}"
    OUTPUT_VARIABLE dump ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "${file} could not be read")
    math(EXPR failed "${failed} + 1")
    continue()
  endif()
  string(REGEX MATCHALL "DW_AT_(name|comp_dir)[^\n]*" entries "${dump}")
  set(bad "")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE ".*: " "" path "${entry}")
    string(FIND "${path}" "${ROOT}" at)
    if(NOT at EQUAL -1)
      list(APPEND bad "${path}")
    elseif(build_in_root AND entry MATCHES "^DW_AT_comp_dir" AND path MATCHES "^/"
        AND path MATCHES "/${build_in_root}$")
      list(APPEND bad "${path}")
    endif()
  endforeach()
  if(bad)
    list(REMOVE_DUPLICATES bad)
    list(JOIN bad ", " shown)
    message(SEND_ERROR "${file} names a checkout's folder: ${shown}")
    math(EXPR failed "${failed} + 1")
  endif()
endforeach()
list(LENGTH files checked)
message(STATUS "${checked} files checked, ${failed} failed")
