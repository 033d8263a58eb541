# The receive side's replay guard and its per-packet cost.
tarnwick_test(replay_window_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/replay_window_test.cpp
  DEPS tarnwick_core)
tarnwick_bench(bench_replay
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_replay.cpp
  DEPS tarnwick_core)
