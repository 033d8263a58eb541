#pragma once
// The nftables backend: table "tarnwick" in the families ip and ip6, each with
// the base chains (policy accept)
//
//   forward            filter  hook forward     priority 0
//   prerouting         nat     hook prerouting  priority -99
//   postrouting        nat     hook postrouting priority 99
//   mangle-prerouting  filter  hook prerouting  priority -150 (after connection
//                      tracking, before destination NAT)
//   mangle-output      route   hook output      priority -150 (after connection tracking)
//
// Every change is one JSON batch piped into `nft -j -f -`, which first adds the
// table and chains again (a reload of the whole ruleset takes them); rules are
// found again in `nft -j list ruleset` and deleted by handle. The object holds
// the program's path, the devices set up and the lock that runs its operations
// one at a time.
//
// "forward" holds, per device, its marking (at the top) and, in NAT mode, the
// drop of new connections into it from elsewhere; our marking always runs,
// whatever the host's own rules accept earlier. An accept in our "forward"
// chain does not outvote a drop of another table on the same hook: while
// forwarding is on, the host's iptables FORWARD chains (iptables-nft,
// iptables-legacy) accept the devices' traffic too, at their end, and every
// other table whose forward chain drops by policy is named in a WARN (see
// host_forward.hpp).

#include <mutex>
#include <set>
#include <string>

#include "tarnwick_desktop/router/netfilter.hpp"

namespace tarnwick_desktop::router {

class Nft final : public Netfilter {
public:
    explicit Nft(std::string program = "/usr/sbin/nft") : program_(std::move(program)) {}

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

    // Only this backend's own tables (the first step of remove_all).
    [[nodiscard]] std::expected<void, NetfilterError> remove_own();

private:
    [[nodiscard]] std::expected<std::set<std::string>, NetfilterError> restore_devices(bool drop);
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
