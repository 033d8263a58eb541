#!/usr/bin/env bash
# Installs what is needed, builds the test build (AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs every test. Tests labelled netns and
# e2e need root (they create their own network namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=build/sanitize
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DTARNWICK_BENCHMARKS=OFF
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
labels="${TARNWICK_TEST_LABELS:-unit|netns|e2e}"
ctest --test-dir "$build" -L "$labels" --output-on-failure -j "$(nproc)" --timeout 300
