#!/usr/bin/env bash
# Builds the libFuzzer target for the packet decoders with clang and runs it for
# a bounded time: scripts/fuzz-decoders.sh [seconds] (default 30).
# Exits non-zero when the fuzzer finds a crash; exits 77 (skip) without clang++.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
out="${FUZZ_OUT:-fuzz-out}/decoders"
cxx="${FUZZ_CXX:-clang++}"

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz-decoders: $cxx not found, skipping" >&2
  exit 77
fi
mkdir -p "$out/corpus" "$out/artifacts"

source scripts/fuzz-build.sh
fuzz_build "$out/fuzz_decoders" -Iprotocol/include -Iidentity/include -Iutils/logger/include -- \
  protocol/fuzz/fuzz_decoders.cpp \
  protocol/src/packet.cpp protocol/src/buff.cpp protocol/src/buff_pool.cpp protocol/src/error.cpp \
  -- -lfmt

# A few well-formed seeds: a data packet, a handshake reply and a binding.
hdr='\xe0\x00\x00\x00\x00\x00\x00\x01'
printf "${hdr}"'\x01\x01\x02\x03\x04\x05\x00\x00\x00\x00\x00\x0a\x0b\x0c\x0dNONCENONCE12TAGTAGTAGTAGTAGTfr' >"$out/corpus/seed-data"
printf "${hdr}"'\x03\x00\x00\x00\x00\x00\x01\x02\x03\x04\x05\x00\x00\x00\x07\x00\x00\x00\x00\x00\x00\x00\x09\x01' >"$out/corpus/seed-reply"
printf "${hdr}"'\x06\x01\x02\x03\x04\x05\x00\x00\x00\x00\x00\x01\x02\x03\x04\x05\x00\x00\x00\x02hi\x00\x00\x00\x03sig' >"$out/corpus/seed-binding"
printf "${hdr}"'\x07\x01\x02\x03\x04\x05\x00\x00\x00\x00\x00\x00\x00\x00\x09\x0a\x0b\x0c\x0d' >"$out/corpus/seed-relay"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
"$out/fuzz_decoders" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$out/artifacts/" "$out/corpus"
