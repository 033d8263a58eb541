#!/usr/bin/env bash
# Builds the libFuzzer target for received binding datagrams (packet header,
# Binding body, CBOR binding message) with clang and runs it for a bounded time:
# scripts/fuzz-binding.sh [seconds] (default 30).
# Exits non-zero when the fuzzer finds a crash; exits 77 (skip) without clang++.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
out="${FUZZ_OUT:-fuzz-out}/binding"
cxx="${FUZZ_CXX:-clang++}"

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz-binding: $cxx not found, skipping" >&2
  exit 77
fi
mkdir -p "$out/corpus" "$out/artifacts"

source scripts/fuzz-build.sh
fuzz_build "$out/fuzz_binding" -DBOOST_ASIO_NO_DEPRECATED \
  -Icore/p2p/include -Icore/config/include -Iprotocol/include -Iidentity/include -Iutils/logger/include -- \
  core/p2p/fuzz/fuzz_binding.cpp \
  core/p2p/src/message.cpp core/p2p/src/cbor.cpp identity/src/utf8.cpp \
  protocol/src/packet.cpp protocol/src/buff.cpp protocol/src/buff_pool.cpp protocol/src/error.cpp \
  -- -lfmt -lcrypto

# Seeds: a request and a response message alone, and the request in a binding packet.
request='\xa2\x6etransaction_id\x01\x64body\xa1\x67Request\xa4\x68priority\x1a\x6e\x7f\xff\xff\x6duse_candidate\xf4\x6bcontrolling\x05\x6acontrolled\xf6'
response='\xa2\x6etransaction_id\x01\x64body\xa1\x68Response\xa2\x65error\x00\x6emapped_address\xa1\x62V4\x82\x84\x18\xc0\x00\x02\x01\x19\x0d\x97'
# The same request with indefinite-length maps, and the response's address in indefinite arrays.
request_indefinite='\xbf\x6etransaction_id\x01\x64body\xbf\x67Request\xbf\x68priority\x1a\x6e\x7f\xff\xff\x6duse_candidate\xf4\x6bcontrolling\x05\x6acontrolled\xf6\xff\xff\xff'
response_indefinite='\xa2\x6etransaction_id\x01\x64body\xa1\x68Response\xa2\x65error\x00\x6emapped_address\xbf\x62V4\x9f\x9f\x18\xc0\x00\x02\x01\xff\x19\x0d\x97\xff\xff'
printf "${request}" >"$out/corpus/seed-request"
printf "${request_indefinite}" >"$out/corpus/seed-request-indefinite"
printf "${response_indefinite}" >"$out/corpus/seed-response-indefinite"
printf "${response}" >"$out/corpus/seed-response"
printf '\xe0\x00\x00\x00\x00\x00\x00\x01\x06\x01\x02\x03\x04\x05\x00\x00\x00\x00\x00\x01\x02\x03\x04\x05\x00\x00\x00\x56'"${request}"'\x00\x00\x00\x03sig' >"$out/corpus/seed-packet"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
"$out/fuzz_binding" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$out/artifacts/" "$out/corpus"
