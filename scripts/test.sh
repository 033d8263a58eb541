#!/usr/bin/env bash
# Installs what is needed, builds the test build (AddressSanitizer +
# UndefinedBehaviorSanitizer, warnings as errors) and runs every test, then
# builds the ThreadSanitizer build and runs the unit tests under it. Tests
# labelled netns and e2e need root (they create their own network namespaces).
#
#   TARNWICK_TEST_LABELS  labels of the Sanitize run (default unit|netns|e2e)
#   TARNWICK_TSAN=0       skips the ThreadSanitizer run
#   TARNWICK_TSAN_TESTS   ctest -R regex of the ThreadSanitizer run (default: all unit tests)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs="$(nproc)"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

build=build/sanitize
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DTARNWICK_BENCHMARKS=OFF -DTARNWICK_WERROR=ON \
  "${launcher[@]}"
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
labels="${TARNWICK_TEST_LABELS:-unit|netns|e2e}"
ctest --test-dir "$build" -L "$labels" --output-on-failure -j "$jobs" --timeout 300

if [[ "${TARNWICK_TSAN:-1}" != 0 ]]; then
  tsan=build/tsan
  cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Tsan -DTARNWICK_BENCHMARKS=OFF -DTARNWICK_WERROR=ON \
    "${launcher[@]}"
  cmake --build "$tsan" -j "$jobs"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
  # The fuzz run is a clang build of its own, not a TSan program.
  ctest --test-dir "$tsan" -L unit -E protocol_fuzz_decoders -R "${TARNWICK_TSAN_TESTS:-.}" \
    --output-on-failure -j "$jobs" --timeout 600
fi
