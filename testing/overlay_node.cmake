# overlay-node: one overlay device per process, driven through standard input
# and output (end-to-end tests, the demo, throughput figures).
find_package(CLI11 CONFIG REQUIRED)
add_executable(overlay-node ${CMAKE_CURRENT_SOURCE_DIR}/overlay_node/main.cpp)
target_link_libraries(overlay-node PRIVATE
  tarnwick_testing tarnwick_core logger runtime
  CLI11::CLI11 nlohmann_json::nlohmann_json spdlog::spdlog OpenSSL::Crypto)

# Two overlay-node processes in two namespaces joined by a veth pair (root).
tarnwick_test(overlay_node_e2e_test LABEL e2e TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/overlay_node_e2e_test.cpp
  DEPS tarnwick_testing tarnwick_identity nlohmann_json::nlohmann_json)
if(TARGET overlay_node_e2e_test)
  target_compile_definitions(overlay_node_e2e_test PRIVATE OVERLAY_NODE="$<TARGET_FILE:overlay-node>")
  add_dependencies(overlay_node_e2e_test overlay-node)
endif()
