#!/usr/bin/env bash
# Builds the libFuzzer target over segmentation-offload splitting and receive
# coalescing with clang and runs it for a bounded time:
# scripts/fuzz-gso-gro.sh [seconds] (default 30).
# Exits non-zero when the fuzzer finds a crash; exits 77 (skip) without clang++.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
out="${FUZZ_OUT:-fuzz-out}/gso-gro"
cxx="${FUZZ_CXX:-clang++}"

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz-gso-gro: $cxx not found, skipping" >&2
  exit 77
fi
mkdir -p "$out/corpus" "$out/artifacts"

source scripts/fuzz-build.sh
fuzz_build "$out/fuzz_gso_gro" -Idesktop/include -Iprotocol/include -- \
  desktop/fuzz/fuzz_gso_gro.cpp \
  desktop/src/network/gso.cpp desktop/src/network/gro.cpp desktop/src/network/linux/tap_read.cpp \
  protocol/src/buff.cpp protocol/src/buff_pool.cpp

# Seeds: a TCP/IPv4 frame for splitting (gso_size 100, 250 payload bytes), two
# in-order segments of one flow for coalescing (lengths and checksums fixed up),
# and full-size offload frames for split-then-coalesce (with and without options).
eth='\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00'
ip='\x45\x00\x00\x00\x12\x34\x40\x00\x40\x06\x00\x00\x0a\x00\x00\x01\x0a\x00\x00\x02'
tcp1='\x9c\x40\x13\x88\x00\x00\x03\xe8\x00\x00\x13\x88\x50\x10\xff\xff\x00\x00\x00\x00'
tcp2='\x9c\x40\x13\x88\x00\x00\x03\xee\x00\x00\x13\x88\x50\x18\xff\xff\x00\x00\x00\x00'
{ printf '\x00\x01\x01\x00\x00\x64\x00\x22\x00\x10\x00'"$eth$ip$tcp1"; head -c 250 /dev/zero | tr '\0' 'a'; } \
  >"$out/corpus/seed-split"
printf '\x01\x80\x3c'"$eth$ip$tcp1"'payld!\x80\x3c'"$eth$ip$tcp2"'second' >"$out/corpus/seed-coalesce"
{ printf '\x02\x00\x00\x05\x1e\x00\x00\x00\x03\xe8'; head -c 65000 /dev/urandom; } >"$out/corpus/seed-full"
{ printf '\x02\x02\x03\x05\x1e\x01\xff\xff\xff\x00'; head -c 40000 /dev/urandom; } >"$out/corpus/seed-options"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
"$out/fuzz_gso_gro" -max_total_time="$seconds" -timeout=10 -max_len=65600 -print_final_stats=1 \
  -artifact_prefix="$out/artifacts/" "$out/corpus"
