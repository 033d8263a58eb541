# Per-packet AEAD, peers and the core's error texts.
tarnwick_test(aead_peer_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/aead_peer_test.cpp
  DEPS tarnwick_core)
tarnwick_bench(bench_aead
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_aead.cpp
  DEPS tarnwick_core)
