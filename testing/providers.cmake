# The in-memory control plane that the core's tests script.
tarnwick_test(testing_providers_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/providers_test.cpp
  DEPS tarnwick_testing runtime)
