#pragma once
// The host's packet-filter and NAT rules for forwarding, masquerading and
// exit-node use, behind one interface with two backends: `Nft` (nftables
// through the `nft` program, JSON in and out) and `Iptables` (the `iptables`
// program). `new_netfilter` picks one.
//
// The rules live in the kernel's tables, and every operation looks at the
// current rules first, so running it again leaves one copy of each rule. A
// backend remembers only the devices it set up, so that after a reload of the
// host's firewall (which takes our table, chains or jumps) turning forwarding
// off and on puts their rules back; every operation first creates again the
// table, chains and jumps it needs. A disconnect releases its device's rules;
// when the daemon exits, `remove_all` takes every rule and chain of ours away.
//
// Every operation blocks until the programs it runs have ended. From a task,
// call it through `off_runtime` so that no runtime thread waits for a program:
//
//   auto r = co_await router::off_runtime([nf] { return nf->init(); });
//
// Device names (`dev`) must be a network id's text form, exactly 8 lowercase
// hex digits; anything else is refused with the backend's error before any
// program runs, so no name can widen a rule (nft wildcards) or become an option.

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "runtime/own_thread.hpp"
#include "runtime/task.hpp"
#include "tarnwick_desktop/router/errors.hpp"

namespace tarnwick_desktop::router {

// Set on every packet that enters the host from a TAP device and is forwarded;
// the forward filter accepts it and, in NAT mode, it is masqueraded on output.
// While an exit node is in use, also the connection mark of connections opened
// toward this host through the exit network's device (never restored).
inline constexpr std::uint32_t kForwardMark = 0xA9223374;
// Connection mark of connections opened toward this host's own addresses
// through any interface but the exit-node network's TAP device (a container's
// published port among them, before its destination NAT); copied back to the
// packet mark of the host's own replies and of replies forwarded from its
// containers (set from output too, when the host speaks first in such a
// connection that stayed quiet since before the exit node), so that the policy rules route them as before the exit node
// (main, table 95 without its default route, the host's own later rules). Also
// the packet mark of whatever else arrives for the host's own addresses from
// outside the exit network, for a reverse-path check that looks the source up
// with the packet's mark.
inline constexpr std::uint32_t kExitNodeMark = 0xB9223374;
// The daemon's own sockets' mark (os::interface::kDefaultInterfaceMark): the
// restore above leaves it on their datagrams, also on a connection a peer
// opened toward the host, since past the main table rule 8000 leads on to the
// overlay's table, whose exit-node default route enters the TAP device.
inline constexpr std::uint32_t kOwnSocketMark = 38200;

enum class Protocol : std::uint8_t { Tcp, Udp };

// "tcp" or "udp".
std::string_view protocol_name(Protocol p);

using SocketAddr = boost::asio::ip::udp::endpoint;

// True for a TAP device name: exactly 8 lowercase hex digits.
bool is_device_name(std::string_view dev);

class Netfilter {
public:
    virtual ~Netfilter() = default;

    // The backend's table or chains and the rules that depend neither on a
    // device nor on the mode. Run once, right after the backend is chosen.
    [[nodiscard]] virtual std::expected<void, NetfilterError> init() = 0;
    // Marks traffic forwarded from TAP device `dev` with kForwardMark (and,
    // while forwarding is on, accepts it at the end of the host's iptables
    // FORWARD; in NAT mode new connections into `dev` from any other interface
    // are dropped). Marking accepts nothing: until forwarding is on, the
    // host's own forward policy decides. The backend remembers `dev`.
    [[nodiscard]] virtual std::expected<void, NetfilterError> setup(std::string_view dev) = 0;
    // Undoes setup(dev): the device's marking, acceptance and drop rules go
    // (in every iptables variant of the host), other devices' stay.
    [[nodiscard]] virtual std::expected<void, NetfilterError> release(std::string_view dev) = 0;
    // NAT mode and the exit-node offer: forwarded marked traffic and its
    // replies are accepted, also at the END of the host's own iptables FORWARD
    // chains (the host's own rules decide first), and masqueraded on output;
    // new connections from any other interface into a device are dropped, so
    // that forwarding turned on makes no router into the network. Another
    // nftables table whose forward chain drops by policy is named in a WARN.
    [[nodiscard]] virtual std::expected<void, NetfilterError> enable_forwarding() = 0;
    // Layer-3 router mode: accepted, never masqueraded; new connections into
    // the devices are not dropped, since the advertised subnets are meant to
    // reach the network untranslated.
    [[nodiscard]] virtual std::expected<void, NetfilterError> enable_routing() = 0;
    // Withdraws what the two above add, in the host's chains too; the
    // per-device marking rules stay.
    [[nodiscard]] virtual std::expected<void, NetfilterError> disable_forwarding() = 0;
    // Exit-node rules for the network whose TAP device is `dev`; the rules of
    // an earlier exit device are removed first. A reverse-path check of another
    // nftables table that these marks cannot satisfy is named in a WARN.
    [[nodiscard]] virtual std::expected<void, NetfilterError> use_exit_node(std::string_view dev) = 0;
    // Removes every exit-node rule, whatever its device.
    [[nodiscard]] virtual std::expected<void, NetfilterError> disable_exit_node() = 0;
    // Removes everything either backend ever added (tables, chains, the jumps
    // to them and the rules in the system's chains), in nftables and in every
    // iptables variant it can reach, whichever backend this is; nothing of ours
    // being there is success. The remembered devices are forgotten. After it,
    // init() must run again before any other operation.
    [[nodiscard]] virtual std::expected<void, NetfilterError> remove_all() = 0;

    // Port forwarding (no caller in the daemon; nftables only, the iptables
    // backend answers without doing anything).
    [[nodiscard]] virtual std::expected<void, NetfilterError> enable_port_forwarding() = 0;
    [[nodiscard]] virtual std::expected<void, NetfilterError> set_port_forwarding(
        Protocol protocol, std::uint16_t port, std::span<const SocketAddr> targets) = 0;
    [[nodiscard]] virtual std::expected<std::vector<std::uint16_t>, NetfilterError> list_port_forwarding(
        Protocol protocol) = 0;
    [[nodiscard]] virtual std::expected<void, NetfilterError> remove_port_forwarding(Protocol protocol,
                                                                                     std::uint16_t port) = 0;
};

// Absolute paths of the programs; tests point them at fakes.
struct Programs {
    std::string nft = "/usr/sbin/nft";
    std::string iptables = "/usr/sbin/iptables";
};

// Backend selectors of new_netfilter.
inline constexpr std::uint8_t kSelectNftables = 0;
inline constexpr std::uint8_t kSelectIptables = 1;
inline constexpr std::uint8_t kSelectAutomatic = 2;

// Selector 0: nftables; 2: nftables when `nft list tables` succeeds, else
// iptables when `iptables --version` does, else BackendNotsupported; any other
// value: iptables. Only the automatic choice runs programs.
[[nodiscard]] std::expected<std::unique_ptr<Netfilter>, NetfilterError> new_netfilter(std::uint8_t selector,
                                                                                      const Programs& programs = {});

// Runs `op` on a thread of its own and completes with its result, so that the
// calling task's runtime thread never blocks on a program. An aborted waiter
// leaves the thread to finish and drops its result.
template <class F>
runtime::Task<std::invoke_result_t<F&>> off_runtime(F op) {
    auto got = co_await runtime::run_on_own_thread(std::move(op));
    co_return std::move(got.value());
}

}  // namespace tarnwick_desktop::router
