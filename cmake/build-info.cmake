# Writes the build information header; run at every build:
#   cmake -DSOURCE_DIR=<checkout> -DOUTPUT=<header> -P build-info.cmake
#
# The values come from the checked-out commit: its id, its date and, as the
# build timestamp, its commit time (SOURCE_DATE_EPOCH when the environment sets
# one), so that two builds of one commit are the same and a build with nothing
# changed compiles nothing. The header is written only when its text changes.
# Outside a git checkout the commit lines say "unknown" and the timestamp is
# SOURCE_DATE_EPOCH, else the time the header was first written (kept after).

set(commit_sha "unknown")
set(commit_date "unknown")
set(commit_time "")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" log -1 --format=%H%n%cs%n%ct
    OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND out MATCHES "^([0-9a-f]+)\n([0-9-]+)\n([0-9]+)$")
    set(commit_sha "${CMAKE_MATCH_1}")
    set(commit_date "${CMAKE_MATCH_2}")
    set(commit_time "${CMAKE_MATCH_3}")
  endif()
endif()

if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(commit_time "$ENV{SOURCE_DATE_EPOCH}")
endif()
if(commit_time STREQUAL "" AND EXISTS "${OUTPUT}")
  return()  # no revision information: keep the first build's values
endif()
if(NOT commit_time STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${commit_time}")  # string(TIMESTAMP) takes its time from it
endif()
string(TIMESTAMP build_time "%Y-%m-%dT%H:%M:%S.000000000Z" UTC)

set(text "// Generated at build time from the checked-out commit; do not edit.
#pragma once
#define TARNWICK_BUILD_TIMESTAMP \"${build_time}\"
#define TARNWICK_COMMIT_SHA \"${commit_sha}\"
#define TARNWICK_COMMIT_DATE \"${commit_date}\"
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
