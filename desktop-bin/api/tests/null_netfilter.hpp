// A netfilter backend that does nothing, for a Daemon in tests and benchmarks
// whose operations never reach the host's rules.
#pragma once

#include "tarnwick_desktop/router/netfilter.hpp"

namespace api_test {

// Each override returns a value-initialized result, which for std::expected means success, so a
// caller runs through its normal path and never sees a NetfilterError. The object keeps no state,
// so the calls work in whatever order they come.
class NullNetfilter final : public tarnwick_desktop::router::Netfilter {
public:
    using Error = tarnwick_desktop::router::NetfilterError;
    // With the default of void, a plain R<> carries only success or an error.
    template <class T = void>
    using R = std::expected<T, Error>;
    R<> init() override { return {}; }
    R<> setup(std::string_view) override { return {}; }
    R<> release(std::string_view) override { return {}; }
    R<> enable_forwarding() override { return {}; }
    R<> enable_routing() override { return {}; }
    R<> disable_forwarding() override { return {}; }
    R<> use_exit_node(std::string_view) override { return {}; }
    R<> disable_exit_node() override { return {}; }
    R<> remove_all() override { return {}; }
    R<> enable_port_forwarding() override { return {}; }
    R<> set_port_forwarding(tarnwick_desktop::router::Protocol, std::uint16_t,
                            std::span<const tarnwick_desktop::router::SocketAddr>) override {
        return {};
    }
    // Success with an empty list, even after set_port_forwarding was given targets, because
    // nothing is remembered.
    R<std::vector<std::uint16_t>> list_port_forwarding(tarnwick_desktop::router::Protocol) override { return {}; }
    R<> remove_port_forwarding(tarnwick_desktop::router::Protocol, std::uint16_t) override { return {}; }
};

}  // namespace api_test
