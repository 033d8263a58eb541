#pragma once
// The iptables backend (IPv4 only): chain tw-forward in table filter, jumped to
// from the top of FORWARD, which marks the devices' traffic and, in NAT mode,
// drops new connections into a device from elsewhere; it accepts nothing:
// while forwarding is on, the devices' traffic and its replies are accepted in
// tw-forward-accept at the END of FORWARD (host_forward.hpp), after the host's
// own rules; tw-prerouting and
// tw-postrouting in table nat, the latter jumped to from POSTROUTING while
// forwarding is on; the exit-node rules
// directly in mangle PREROUTING and OUTPUT. A rule is added only when `iptables -C`
// says it is missing and deleted only when it says it is there. Every run waits
// for the xtables lock ("-w10": at most 10 s) and its exit status is checked. Port forwarding
// is not supported: those operations succeed without doing anything. While
// forwarding is on, the host's other iptables variant (legacy beside an
// iptables-nft program, or the reverse) accepts the devices' traffic too, in
// its own FORWARD. Every operation that needs them makes its chains and jumps
// again where a reload of the host's FORWARD took them.

#include <mutex>
#include <set>
#include <string>

#include "tarnwick_desktop/router/netfilter.hpp"

namespace tarnwick_desktop::router {

class Iptables final : public Netfilter {
public:
    explicit Iptables(std::string program = "/usr/sbin/iptables") : program_(std::move(program)) {}

    [[nodiscard]] std::expected<void, NetfilterError> init() override;
    [[nodiscard]] std::expected<void, NetfilterError> setup(std::string_view dev) override;
    [[nodiscard]] std::expected<void, NetfilterError> release(std::string_view dev) override;
    [[nodiscard]] std::expected<void, NetfilterError> enable_forwarding() override;
    [[nodiscard]] std::expected<void, NetfilterError> enable_routing() override;
    [[nodiscard]] std::expected<void, NetfilterError> disable_forwarding() override;
    [[nodiscard]] std::expected<void, NetfilterError> use_exit_node(std::string_view dev) override;
    [[nodiscard]] std::expected<void, NetfilterError> disable_exit_node() override;
    [[nodiscard]] std::expected<void, NetfilterError> remove_all() override;
    [[nodiscard]] std::expected<void, NetfilterError> enable_port_forwarding() override;
    [[nodiscard]] std::expected<void, NetfilterError> set_port_forwarding(Protocol protocol, std::uint16_t port,
                                                                          std::span<const SocketAddr> targets) override;
    [[nodiscard]] std::expected<std::vector<std::uint16_t>, NetfilterError> list_port_forwarding(
        Protocol protocol) override;
    [[nodiscard]] std::expected<void, NetfilterError> remove_port_forwarding(Protocol protocol,
                                                                             std::uint16_t port) override;

    // Only this backend's own chains and rules, in its own program (the first step of remove_all).
    [[nodiscard]] std::expected<void, NetfilterError> remove_own();

private:
    [[nodiscard]] std::expected<std::set<std::string>, NetfilterError> restore_devices();
    [[nodiscard]] std::expected<void, NetfilterError> open_host_forward(const std::set<std::string>& devices,
                                                                        bool drop);

    std::string program_;
    // One operation at a time, whichever thread asks: an operation lists the
    // rules and then changes them by what it found, so another one in between
    // (a logout putting the host back beside a login's set-up) made its
    // second step fail. Recursive, since one operation may run another.
    std::recursive_mutex mutex_;
    // The devices set up and not released since (under mutex_): a reload of
    // the host's firewall may have taken their rules, and forwarding turned
    // on puts them back.
    std::set<std::string> devices_;
};

}  // namespace tarnwick_desktop::router
