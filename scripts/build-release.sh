#!/usr/bin/env bash
# Installs what is needed and builds the release build (programs and benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF
cmake --build build/release -j "$(nproc)"
