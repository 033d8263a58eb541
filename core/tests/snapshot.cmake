# SnapshotPtr, the swappable pointer that the packet paths read.
tarnwick_test(snapshot_ptr_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/snapshot_ptr_test.cpp
  DEPS tarnwick_core)
