# The core object and its receive pipeline (in-memory transport), the receive
# loop's error handling, and the receive benchmark on loopback.
tarnwick_test(receive_pipeline_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/receive_pipeline_test.cpp
  DEPS tarnwick_core tarnwick_testing runtime logger)
tarnwick_test(receive_errors_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/receive_errors_test.cpp
  DEPS tarnwick_core runtime logger)
tarnwick_bench(bench_receive
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_receive.cpp
  DEPS tarnwick_core tarnwick_testing runtime logger)
