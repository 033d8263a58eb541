#!/usr/bin/env bash
# Installs what is needed, builds the release build and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-release.sh
exec build/release/utils/runtime/runtime-demo
