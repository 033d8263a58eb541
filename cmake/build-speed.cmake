# What keeps the build fast (see "Keeping the build fast" in docs/ARCHITECTURE.md).
#
# Precompiled headers: the standard library, the Asio core, fmt and spdlog's
# common header are parsed once per build instead of once per translation unit
# (they were more than half of a typical unit's compile time). Every library
# made by tarnwick_library reuses the set of `tarnwick_pch`; every test program
# made by tarnwick_test reuses the set of `tarnwick_test_pch`, which adds
# GoogleTest. Headers that only some units need (nlohmann-json, gRPC, Beast)
# stay out: a header in the set costs every unit that loads it.
#
# A precompiled header is only valid with the same definitions and code model,
# so the definitions that fmt and spdlog carry and gRPC's -pthread are made global, and each set is
# built by a target of the kind that reuses it (a static library for libraries,
# a program for test programs: -fPIC against -fPIE).
option(TARNWICK_PCH "Reuse precompiled headers for the common heavy headers" ON)
# Off by default: CMake writes absolute paths into the batch files, so a
# checkout in another folder misses the shared compiler cache for every batch.
# (On two cores with an empty cache the batches took a CI run from 76 to 59
# minutes: 13% off the sanitizer build, half off the ThreadSanitizer build.)
option(TARNWICK_UNITY "Compile each library's and test program's sources in batches" OFF)
set(TARNWICK_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")

# The linker: mold when installed (the test build links about a hundred programs).
find_program(TARNWICK_MOLD mold)
if(TARNWICK_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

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
  <fmt/format.h> <spdlog/common.h>)

if(TARNWICK_PCH)
  add_library(tarnwick_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/empty.cpp)
  target_link_libraries(tarnwick_pch PRIVATE Boost::headers fmt::fmt spdlog::spdlog)
  target_precompile_headers(tarnwick_pch PRIVATE ${TARNWICK_PCH_HEADERS})
  if(TARNWICK_TESTS)
    add_executable(tarnwick_test_pch ${PROJECT_SOURCE_DIR}/cmake/pch/main.cpp)
    target_link_libraries(tarnwick_test_pch PRIVATE Boost::headers fmt::fmt spdlog::spdlog
      GTest::gtest GTest::gmock)
    target_precompile_headers(tarnwick_test_pch PRIVATE ${TARNWICK_PCH_HEADERS}
      <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endif()

# tarnwick_use_pch(TARGET library|test): reuse the matching set (the project has no C units).
function(tarnwick_use_pch target kind)
  if(NOT TARNWICK_PCH)
    return()
  endif()
  if(kind STREQUAL "test")
    target_precompile_headers(${target} REUSE_FROM tarnwick_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM tarnwick_pch)
  endif()
endfunction()

# tarnwick_use_unity(TARGET): compile the target's sources in batches of
# TARNWICK_UNITY_BATCH. With the sanitizers most of a unit's time is code
# generation, and the inline and template code that several sources of a target
# share (tasks, Asio, fmt) is generated once per batch instead of once per
# source. File-local names must therefore be unique within a target.
function(tarnwick_use_unity target)
  if(NOT TARNWICK_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TARNWICK_UNITY_BATCH})
  # A batch includes its sources, so GCC takes their anonymous-namespace types
  # (in coroutine frames) for types of a header; each source's own build has the check.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()
