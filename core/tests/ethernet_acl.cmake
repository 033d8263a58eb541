# Ethernet/ARP/MAC and the ACL filter. The ACL cases live in their own executable
# because they use the process-wide connection-tracking table.
tarnwick_test(ethernet_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/ethernet_test.cpp
  DEPS tarnwick_core tarnwick_testing)
tarnwick_test(acl_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/acl_test.cpp
  DEPS tarnwick_core tarnwick_testing)
tarnwick_bench(bench_acl
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_acl.cpp
  DEPS tarnwick_core tarnwick_testing)
