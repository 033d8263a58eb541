#!/usr/bin/env bash
# Installs what is needed and builds the release build (programs and benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Configured once: the build itself re-runs CMake when a CMakeLists.txt changes,
# and takes the commit's build information at every build.
if [[ ! -f build/release/build.ninja ]]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF
fi
cmake --build build/release -j "$(nproc)"
