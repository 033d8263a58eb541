/*
 * Keeps the --udp-offload choice in a function-local static string that CLI11 fills while parsing;
 * udp_offload_options must therefore be called after parsing, or it sees the default "on".
 */
#include "udp_offload.hpp"

#include <string>

namespace overlay_node {

namespace {
std::string& choice() {
    static std::string value = "on";
    return value;
}
}  // namespace

void add_udp_offload_option(CLI::App& app) {
    app.add_option("--udp-offload", choice(), "UDP offloads of the overlay socket: on (default), off, send, receive")
        ->check(CLI::IsMember({"on", "off", "send", "receive"}));
}

tarnwick_core::UdpTransport::Options udp_offload_options() {
    const std::string& c = choice();
    return {.send_offload = c == "on" || c == "send", .receive_offload = c == "on" || c == "receive"};
}

}  // namespace overlay_node
