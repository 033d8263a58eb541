#pragma once
// UPnP port-mapping addresses: the device never creates a mapping on the
// router; it looks for an existing one whose description names this device
// ("Tarnwick/<device id hex>") and then offers the router's external address,
// with the overlay socket's local port, as a host candidate.
//
//   get_upnp_addresses(description, port)  one search: SSDP discovery, every
//       WANIPConnection:1 service of every answering gateway (embedded devices
//       included), its external address and mapping entries 0..31 (the first
//       fault ends a service's walk). Gives the candidate addresses in order:
//       external address with `port` (the local port, not the mapping's).
//       External addresses that are loopback, multicast, unspecified or
//       link-local are refused; at most settings.max_addresses distinct ones.
//   run_upnp_task / spawn_upnp_task  the periodic task: one search per period,
//       the first at once; each successful round hands the sink what it found
//       and what earlier rounds found that this one no longer does; a failed
//       round logs WARN "get UPnP candidate failed: upnp" and changes nothing,
//       and so does a round in which no gateway answered the search.
//
// Every URL the search fetches (description, control URLs) must be plain http
// on the address the SSDP answer came from; redirects are not followed; every
// response is bounded in size and time (UpnpSettings).

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "runtime/task.hpp"
#include "tarnwick_core/p2p/upnp/error.hpp"
#include "tarnwick_core/p2p/upnp/settings.hpp"

namespace tarnwick_core::p2p::upnp {

using SocketAddress = boost::asio::ip::udp::endpoint;

// "Tarnwick/" followed by the device id text (10 lowercase hex digits).
std::string mapping_description(std::string_view device_id_hex);

// One search. An error of the search, of a description fetch or of a
// GetExternalIPAddress call fails the whole call; no gateway gives an empty list.
[[nodiscard]] runtime::Task<std::expected<std::vector<SocketAddress>, UpnpError>> get_upnp_addresses(
    std::string description, std::uint16_t port, UpnpSettings settings = {});

// One search with what it saw: how many gateways answered, and the addresses.
struct UpnpSearch {
    std::size_t gateways = 0;
    std::vector<SocketAddress> addresses;
};

[[nodiscard]] runtime::Task<std::expected<UpnpSearch, UpnpError>> search_upnp(std::string description,
                                                                              std::uint16_t port,
                                                                              UpnpSettings settings = {});

// The outcome of one successful round. `found` is the whole round's list, in
// order (insert each as a UPnP host candidate; already present ones are no-ops);
// `withdrawn` are addresses an earlier round found and this one does not
// (remove their UPnP candidates).
struct UpnpRound {
    std::vector<SocketAddress> found;
    std::vector<SocketAddress> withdrawn;
};

// Keeps what the last successful round found; each new round replaces it.
class UpnpRoundTracker {
public:
    UpnpRound replace(std::vector<SocketAddress> found);
    // A round's search: like replace, except that a search no gateway
    // answered changes nothing (an empty round).
    UpnpRound apply(UpnpSearch search);
    const std::vector<SocketAddress>& current() const { return current_; }

private:
    std::vector<SocketAddress> current_;
};

struct UpnpTaskConfig {
    std::string description;  // mapping_description(own device id)
    std::uint16_t port = 0;   // the overlay socket's local port (0 when unknown)
    UpnpSettings settings;
};

// Called on the task's strand after every successful round.
using UpnpSink = std::function<void(const UpnpRound&)>;

// Runs until aborted.
runtime::Task<void> run_upnp_task(UpnpTaskConfig config, UpnpSink sink);

// Starts run_upnp_task through crash_report::spawn_with_hub; the caller keeps
// the handle and aborts it at logout.
runtime::TaskHandle spawn_upnp_task(runtime::Executor ex, UpnpTaskConfig config, UpnpSink sink);

}  // namespace tarnwick_core::p2p::upnp
