# What keeps the build fast (see "Keeping the build fast" in docs/ARCHITECTURE.md).
#
# Precompiled headers: the standard library, the Asio core, fmt and spdlog's
# common header are parsed once per build instead of once per translation unit
# (they were more than half of a typical unit's compile time). Every library
# made by tarnwick_library reuses the set of `tarnwick_pch`; every test program
# made by tarnwick_test reuses the set of `tarnwick_test_pch`, which adds
# GoogleTest. Headers that only some units need (nlohmann-json, gRPC, Beast)
# stay out: a header in the set costs every unit that loads it. The sets also
# declare fmt's formatting engine as compiled in the fmt library
# (cmake/pch/include/tarnwick_build/fmt_engine.hpp), so that no unit compiles
# its own copy: 7% less code in the sanitizer build, 9% off its libraries.
#
# A precompiled header is only valid with the same definitions and code model,
# so the definitions that fmt and spdlog carry and gRPC's -pthread are made global, and each set is
# built by a target of the kind that reuses it (a static library for libraries,
# a program for test programs: -fPIC against -fPIE).
# Test programs' own code in the sanitizer builds: not optimised (also the
# stand-in programs that end-to-end tests start and the runtime's demo: their
# own code is a driver; the libraries they run keep -O1). With the
# sanitizers most of a test unit's compile time is optimisation and code
# generation of assertion and coroutine bodies (-O0 takes about a third off a
# test unit); the libraries under test keep -O1 in the Sanitize build, so the
# tests still exercise optimised, instrumented library code at nearly the same
# speed. (The Tsan build is not optimised at all; see CMakeLists.txt.)
function(tarnwick_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Sanitize,Tsan>:-O0>)
endfunction()

option(TARNWICK_PCH "Reuse precompiled headers for the common heavy headers" ON)
# Batches (see tarnwick_use_unity): on two cores with an empty cache they took a
# CI run from 76 to 59 minutes (13% off the sanitizer build, half off the
# ThreadSanitizer build), and their files are the same in every checkout, so a
# clone in another folder still hits the shared compiler cache. Sixteen sources
# a batch rather than eight: only the targets with more than eight sources (the
# daemon's library, the control-plane client, the local API, the command-line
# client, ...) change, to fewer batches, each parsing and generating the code
# they share once (tarnwick_core_p2p's two batches as one: 87 -> 75 CPU seconds,
# compiled side by side; the largest batch takes about 2 GB).
option(TARNWICK_UNITY "Compile each library's and test program's sources in batches" ON)
set(TARNWICK_UNITY_BATCH 16 CACHE STRING "Sources per unity batch")

# The linker: mold when installed (the test build links about a hundred programs).
find_program(TARNWICK_MOLD mold)
if(TARNWICK_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# The paths a unit records (debug information, __FILE__) are relative to the
# checkout ("." is its root). The compiler cache hashes units relative to the
# checkout and not the folder they are compiled in, so a clone in another
# folder takes the objects and precompiled headers that a build in the first
# folder left: with absolute paths they named that folder, and the clone's
# sanitizer reports and debugger pointed at the other checkout's sources (or at
# nothing, once it is gone). The cache hashes only the "." of the mapping, so
# the clones still share their units. checkout_paths_test (below) holds every
# library and test program to it.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.)

add_compile_definitions(FMT_SHARED SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL SPDLOG_SHARED_LIB)
# gRPC's flags carry -pthread (which defines _REENTRANT); every unit gets it.
add_compile_options(-pthread)

set(TARNWICK_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <expected> <functional>
  <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread> <unordered_map>
  <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/address.hpp> <boost/asio/ip/udp.hpp> <boost/asio/use_awaitable.hpp>
  <boost/container/small_vector.hpp>
  <fmt/format.h> <tarnwick_build/fmt_engine.hpp> <spdlog/common.h>)

if(TARNWICK_PCH)
  add_library(tarnwick_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/empty.cpp)
  target_link_libraries(tarnwick_pch PRIVATE Boost::headers fmt::fmt spdlog::spdlog)
  target_include_directories(tarnwick_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/include)
  target_precompile_headers(tarnwick_pch PRIVATE ${TARNWICK_PCH_HEADERS})
  if(TARNWICK_TESTS)
    add_executable(tarnwick_test_pch ${PROJECT_SOURCE_DIR}/cmake/pch/main.cpp)
    tarnwick_test_code(tarnwick_test_pch)
    target_link_libraries(tarnwick_test_pch PRIVATE Boost::headers fmt::fmt spdlog::spdlog
      GTest::gtest GTest::gmock)
    target_include_directories(tarnwick_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/include)
    target_precompile_headers(tarnwick_test_pch PRIVATE ${TARNWICK_PCH_HEADERS}
      <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endif()

# tarnwick_use_pch(TARGET library|test|program): reuse the matching set (the
# project has no C units); "program" is for the stand-in programs that
# end-to-end tests start.
function(tarnwick_use_pch target kind)
  if(NOT TARNWICK_PCH)
    return()
  endif()
  # The sets name the project's own header by this folder.
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/include)
  if(kind STREQUAL "test")
    target_precompile_headers(${target} REUSE_FROM tarnwick_test_pch)
  elseif(kind STREQUAL "program")
    # The stand-in programs that end-to-end tests start: compiled as test code,
    # so they take the test set, with the definition GoogleTest gave it (a set
    # is only used with the definitions it was built with). A build without
    # tests has no such set and builds them without one.
    if(TARGET tarnwick_test_pch)
      target_precompile_headers(${target} REUSE_FROM tarnwick_test_pch)
      target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>)
    endif()
  else()
    target_precompile_headers(${target} REUSE_FROM tarnwick_pch)
  endif()
endfunction()

# tarnwick_use_unity(TARGET): compile the target's sources in batches of
# TARNWICK_UNITY_BATCH. With the sanitizers most of a unit's time is code
# generation, and the inline and template code that several sources of a target
# share (tasks, Asio, fmt) is generated once per batch instead of once per
# source. File-local names must therefore be unique within a target.
#
# The batches are written here rather than by CMake's UNITY_BUILD, which puts
# absolute paths into its batch files: our batch files include their sources by
# paths relative to the batch file's own folder, so every checkout (whose build
# folder is <checkout>/build/<type>) writes byte-identical batches and a
# checkout in another folder hits the shared compiler cache. The batches are
# made once every directory is read (a source's properties may be set after its
# target), a file is rewritten only when its text changes (so an unchanged
# batch is not recompiled), and batches a target no longer has are removed.
# A target opts out with the target property TARNWICK_UNITY OFF; a source with
# SKIP_UNITY_BUILD_INCLUSION, its own compile settings, generated at build time
# or also compiled by a target without batches is compiled on its own.
function(tarnwick_use_unity target)
  if(NOT TARNWICK_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES TARNWICK_UNITY ON)
  set_property(GLOBAL APPEND PROPERTY TARNWICK_UNITY_TARGETS ${target})
endfunction()

# The absolute paths of TARGET's plain sources (generator expressions left out).
function(_tarnwick_unity_sources target out)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(srcs ${target} SOURCES)
  set(result "")
  if(srcs)
    foreach(src IN LISTS srcs)
      if(src MATCHES "\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
      list(APPEND result ${abs})
    endforeach()
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Chooses the sources of TARGET that go into batches (before any is marked as
# compiled through a batch) and keeps them in the target property TARNWICK_UNITY_SOURCES.
function(_tarnwick_unity_select target)
  get_target_property(target_dir ${target} SOURCE_DIR)
  # HEADER_FILE_ONLY is a property of the directory, not of the target: a source
  # that a target of the directory without batches lists too is compiled on its
  # own. (Every other test below gives the same answer for each target of the
  # directory, so a source two batched targets share is in a batch of each.)
  get_directory_property(neighbours DIRECTORY ${target_dir} BUILDSYSTEM_TARGETS)
  set(shared "")
  foreach(other IN LISTS neighbours)
    get_target_property(batched ${other} TARNWICK_UNITY)
    if(NOT batched)
      _tarnwick_unity_sources(${other} other_sources)
      list(APPEND shared ${other_sources})
    endif()
  endforeach()

  _tarnwick_unity_sources(${target} sources)
  set(batchable "")
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.(cpp|cc|cxx)$" OR NOT EXISTS ${src} OR src IN_LIST shared)
      continue()
    endif()
    set(own_settings OFF)
    foreach(property GENERATED SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY SKIP_PRECOMPILE_HEADERS
        COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${src} TARGET_DIRECTORY ${target} ${property})
      if(value)
        set(own_settings ON)
      endif()
    endforeach()
    if(NOT own_settings)
      list(APPEND batchable ${src})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES batchable)
  set_target_properties(${target} PROPERTIES TARNWICK_UNITY_SOURCES "${batchable}")
endfunction()

function(_tarnwick_unity_write target)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(batch_dir ${binary_dir}/unity/${target})
  get_target_property(batchable ${target} TARNWICK_UNITY_SOURCES)
  if(NOT batchable)
    set(batchable "")
  endif()

  set(written "")
  set(index 0)
  set(start 0)
  list(LENGTH batchable total)
  while(start LESS total)
    math(EXPR left "${total} - ${start}")
    set(count ${TARNWICK_UNITY_BATCH})
    if(count GREATER left)
      set(count ${left})
    endif()
    list(SUBLIST batchable ${start} ${count} members)
    math(EXPR start "${start} + ${count}")

    set(text "// Generated by cmake/build-speed.cmake: one compilation of several sources.\n")
    foreach(src IN LISTS members)
      file(RELATIVE_PATH rel ${batch_dir} ${src})
      string(APPEND text "#include \"${rel}\"\n")
    endforeach()
    set(batch ${batch_dir}/batch_${index}.cpp)
    set(old "")
    if(EXISTS ${batch})
      file(READ ${batch} old)
    endif()
    if(NOT old STREQUAL text)
      file(WRITE ${batch} "${text}")
    endif()
    list(APPEND written ${batch})

    target_sources(${target} PRIVATE ${batch})
    # A batch includes its sources, so GCC takes their anonymous-namespace types
    # (in coroutine frames) for types of a header; each source's own build has the check.
    set_source_files_properties(${batch} TARGET_DIRECTORY ${target} PROPERTIES
      COMPILE_OPTIONS -Wno-subobject-linkage)
    # The sources stay listed (for editors) but are compiled through the batch.
    set_source_files_properties(${members} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
    math(EXPR index "${index} + 1")
  endwhile()

  # A batch the target no longer has must not linger (nor be picked up later).
  file(GLOB existing ${batch_dir}/*)
  foreach(file IN LISTS existing)
    if(NOT file IN_LIST written)
      file(REMOVE ${file})
    endif()
  endforeach()
endfunction()

function(_tarnwick_unity_write_all)
  get_property(targets GLOBAL PROPERTY TARNWICK_UNITY_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(batched ${target} TARNWICK_UNITY)
    if(batched)
      _tarnwick_unity_select(${target})
    endif()
  endforeach()
  foreach(target IN LISTS targets)
    get_target_property(batched ${target} TARNWICK_UNITY)
    if(batched)
      _tarnwick_unity_write(${target})
    else()
      get_target_property(binary_dir ${target} BINARY_DIR)
      file(REMOVE_RECURSE ${binary_dir}/unity/${target})
    endif()
  endforeach()
endfunction()

if(TARNWICK_UNITY)
  # Once every directory is read: a source's properties may be set after its target.
  cmake_language(DEFER CALL _tarnwick_unity_write_all)
endif()

# checkout_paths_test: no library or test program records the checkout's folder
# (see -ffile-prefix-map above). Made once every directory is read.
function(_tarnwick_add_checkout_paths_test)
  get_property(libraries GLOBAL PROPERTY TARNWICK_LIBRARIES)
  get_property(programs GLOBAL PROPERTY TARNWICK_TEST_PROGRAMS)
  set(files "")
  foreach(target IN LISTS libraries programs)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND files $<TARGET_FILE:${target}>)
    endif()
  endforeach()
  add_test(NAME checkout_paths_test
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DBUILD=${PROJECT_BINARY_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/check-checkout-paths.cmake
      ${files})
  # COST: it reads every program of the build (see tarnwick_test).
  set_tests_properties(checkout_paths_test PROPERTIES LABELS unit TIMEOUT 300 COST 75)
endfunction()

if(TARNWICK_TESTS)
  cmake_language(DEFER CALL _tarnwick_add_checkout_paths_test)
endif()
