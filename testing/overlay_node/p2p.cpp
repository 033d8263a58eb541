/*
 * Turns command-line options and configuration entries into P2P settings and peer candidates, and
 * reports P2P state as text lines on standard output. Addresses from both sources go through one
 * parser, and the first bad entry ends the conversion with an error text, so callers get a full
 * result or none. Two stdin commands trigger an upload or dump the recorded ones. The status
 * printer is a coroutine that polls the topology and prints only differences from what it last
 * saw.
 */
#include "p2p.hpp"
#include "output.hpp"

#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include <boost/asio/ip/address.hpp>

#include "runtime/time.hpp"
#include "tarnwick_core/p2p/candidate.hpp"

namespace overlay_node {

namespace {

using tarnwick_core::p2p::SocketAddr;

std::expected<SocketAddr, std::string> parse_addr(const std::string& text) {
    // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:4000" gives host "[::1]", whose
    // brackets are then stripped, and port text "4000".
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return std::unexpected("not ADDR:PORT: " + text);
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(host, ec);
    const std::string port_text = text.substr(colon + 1);
    unsigned long port = 0;
    // These checks keep std::stoul from throwing on empty text and from accepting signs or leading
    // spaces. Text that fails them leaves port at 0, which is rejected below together with
    // five-digit values such as 70000.
    if (!port_text.empty() && port_text.size() <= 5 && port_text.find_first_not_of("0123456789") == std::string::npos)
        port = std::stoul(port_text);
    if (ec || port == 0 || port > 65535)
        return std::unexpected("not ADDR:PORT: " + text);
    return SocketAddr(ip, static_cast<std::uint16_t>(port));
}

// Takes the topology by value so that the coroutine frame holds its own object across suspensions.
// The loop has no exit of its own.
runtime::Task<void> print_status(tarnwick_core::topology::Topology topology) {
    using tarnwick_core::p2p::candidate::CandidateType;
    std::map<std::string, std::string> shown;  // peer id -> "state endpoint"
    std::set<std::string> local_shown;
    for (;;) {
        for (const auto& [id, peer] : *topology.peers()) {
            if (!peer->agent)
                continue;
            const auto endpoint = peer->agent->endpoint();
            std::string now = std::string(tarnwick_core::p2p::to_string(peer->agent->state())) + " " +
                              (endpoint ? tarnwick_core::config::to_string(*endpoint) : "-");
            // A new id starts with an empty string, which never equals the text built above, so a
            // peer's first sighting is always printed. Entries are not erased: a peer that leaves
            // and returns with the same state and endpoint prints nothing.
            auto& last = shown[id.to_string()];
            if (last != now) {
                last = now;
                print_line("p2p peer " + id.to_string() + " " + now);
            }
        }
        std::set<std::string> local;
        for (const auto& c : topology.p2p()->local_candidates())
            if (c.typ == CandidateType::ServerReflexive)
                local.insert(tarnwick_core::config::to_string(c.address));
        // Only additions are printed. A vanished address is dropped from local_shown silently, so
        // it is printed again if it comes back.
        if (local != local_shown) {
            for (const auto& a : local)
                if (!local_shown.contains(a))
                    print_line("p2p local " + a + " ServerReflexive");
            local_shown = std::move(local);
        }
        // A change that appears and reverts between two polls is not reported.
        co_await runtime::sleep(std::chrono::milliseconds(100));
    }
}

}  // namespace

void add_p2p_options(CLI::App& app, P2POptions& o) {
    app.add_option("--p2p-server", o.servers, "P2P server to probe, ADDR:PORT (repeatable; none: no probing)");
    app.add_flag("--upnp", o.upnp, "search for UPnP gateways");
    app.add_flag("--p2p-status", o.status, "print agent states and server-reflexive candidates as they change");
}

std::expected<tarnwick_core::p2p::ManagerSettings, std::string> p2p_settings(const P2POptions& o) {
    tarnwick_core::p2p::ManagerSettings s;
    s.upnp = o.upnp;
    // Probing follows from the list: with no servers given it is switched off.
    s.server_probing = !o.servers.empty();
    for (const auto& text : o.servers) {
        auto addr = parse_addr(text);
        if (!addr)
            return std::unexpected("--p2p-server: " + addr.error());
        s.server.addresses.push_back(*addr);
    }
    return s;
}

std::expected<std::vector<tarnwick_core::config::client::Candidate>, std::string> peer_candidates(
    const nlohmann::json& peer) {
    std::vector<tarnwick_core::config::client::Candidate> out;
    if (!peer.contains("candidates"))
        return out;
    for (const auto& entry : peer.at("candidates")) {
        if (!entry.is_string())
            return std::unexpected("peer candidates must be ADDR:PORT texts");
        auto addr = parse_addr(entry.get<std::string>());
        if (!addr)
            return std::unexpected("peer candidate: " + addr.error());
        tarnwick_core::config::client::Candidate c;
        c.address = *addr;
        c.typ = tarnwick_core::config::client::CandidateType::ServerReflexive;
        // The priority is computed locally, as the configuration text carries only an address and
        // port; it depends on whether the address is IPv4.
        c.priority = tarnwick_core::p2p::candidate::compute_priority(
            tarnwick_core::p2p::candidate::CandidateType::ServerReflexive, addr->address().is_v4(), 0);
        out.push_back(c);
    }
    return out;
}

bool handle_p2p_command(const std::string& line, const tarnwick_testing::FakeConfigr& configr,
                        const tarnwick_core::topology::Topology& topology) {
    if (line == "upload") {
        (void)topology.upload_trigger().send(events::Unit{});  // no receiver: the upload is not running
        return true;
    }
    if (line != "uploads")
        return false;
    // Created explicitly as an array so that no uploads prints as [] and not as null.
    auto uploads = nlohmann::json::array();
    for (const auto& list : configr.endpoint_uploads()) {
        auto candidates = nlohmann::json::array();
        for (const auto& c : list)
            candidates.push_back({{"address", tarnwick_core::config::to_string(c.address)},
                                  {"type", tarnwick_core::config::client::to_string(c.typ)}});
        uploads.push_back(std::move(candidates));
    }
    print_line(nlohmann::json{{"uploads", std::move(uploads)}}.dump());
    return true;
}

runtime::TaskHandle start_p2p_status(const P2POptions& o, const tarnwick_core::topology::Topology& topology) {
    if (!o.status)
        return {};
    return runtime::spawn(topology.executor(), print_status(topology));
}

}  // namespace overlay_node
