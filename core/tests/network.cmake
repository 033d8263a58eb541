# Network lifecycle, watchers and peer synchronisation (in-memory transport and
# control plane). The relay-status watcher has its own executable because the
# event buses are process-wide.
tarnwick_test(network_sync_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/network_sync_test.cpp
  DEPS tarnwick_core tarnwick_testing runtime logger)
tarnwick_test(network_watch_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/network_watch_test.cpp
  DEPS tarnwick_core tarnwick_testing runtime logger)
tarnwick_test(network_orb_bus_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/network_orb_bus_test.cpp
  DEPS tarnwick_core tarnwick_testing runtime logger events)
