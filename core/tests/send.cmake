# The network send path: packet layout per path, frame-by-frame failures,
# broadcasts, batches sealed on threads and sent in order (in-memory transport).
tarnwick_test(send_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/send_test.cpp
  DEPS tarnwick_core tarnwick_testing logger runtime)
# Sealing plus the ordered send on 1, 2 and 4 threads.
tarnwick_bench(bench_send
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_send.cpp
  DEPS tarnwick_core tarnwick_testing runtime)
