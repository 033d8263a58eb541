# UDP transport, in-memory transport and TARNWICK_PORT parsing.
tarnwick_test(transport_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/transport_test.cpp
  DEPS tarnwick_core tarnwick_testing)
tarnwick_test(transport_netns_test LABEL netns
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/transport_netns_test.cpp
  DEPS tarnwick_core tarnwick_testing)
