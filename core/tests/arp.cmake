# The ARP table's rule that a member's MAC is not taken over by another member.
tarnwick_test(arp_takeover_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/arp_takeover_test.cpp
  DEPS tarnwick_core runtime logger)
