/*
 * Turns the relay part of a node's JSON configuration into RelaySettings, feeds it to the core and
 * serves text commands about paths. The settings go to make_relay, which takes the ping period
 * from them, and to start_relays, which hands groups and latencies to the topology's relay
 * manager, asks for the first paths and adds a repeating negotiation task to the network.
 * handle_command then works on the running network: it prints the path table, or copies the
 * override map, edits it, stores it back and asks for a recomputation.
 */
#include "relays.hpp"
#include "output.hpp"

#include "endpoint.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include <boost/asio/ip/address.hpp>

#include "logger/logger.hpp"
#include "runtime/time.hpp"
#include "tarnwick_core/orb/negotiate.hpp"
#include "tarnwick_core/path/meta_reader.hpp"
#include "tarnwick_testing/core_access.hpp"
#include "tarnwick_testing/p2p.hpp"

namespace overlay_node {

namespace access = tarnwick_testing::core_access;
namespace orbcfg = tarnwick_core::config::orb;
using tarnwick_core::SocketAddr;

namespace {

// Required keys are read with at(), which throws when one is missing, and a bad endpoint throws as
// well; read_relay_settings catches both and returns them as its error string. Only multi_hop may
// be left out, and it then counts as false.
orbcfg::OrbGroupConfig read_group(const nlohmann::json& g) {
    orbcfg::OrbGroupConfig group{
        .id = g.at("id").get<std::uint32_t>(), .orbs = {}, .multi_hop = g.value("multi_hop", false)};
    for (const auto& o : g.at("orbs")) {
        orbcfg::OrbConfig orb{.id = o.at("id").get<std::uint32_t>(), .endpoints = {}};
        for (const auto& e : o.at("endpoints")) {
            auto address = parse_endpoint(e.get<std::string>());
            if (!address)
                throw std::invalid_argument("relay endpoint must be ADDR:PORT");
            orb.endpoints.push_back({.isp = "", .address = *address});
        }
        group.orbs.push_back(std::move(orb));
    }
    return group;
}

// A relay entry without "connected" counts as connected, and a group without "latency" gets
// kUnknownLatency; the ids and the latency of each relay are required.
orbcfg::OrbGroupStatus read_group_status(const nlohmann::json& g) {
    orbcfg::OrbGroupStatus group{
        .id = g.at("id").get<std::uint32_t>(), .status = {}, .latency = g.value("latency", orbcfg::kUnknownLatency)};
    for (const auto& s : g.at("status")) {
        group.status.push_back({.id = s.at("id").get<std::uint32_t>(),
                                .latency = s.at("latency").get<std::uint32_t>(),
                                .connected = s.value("connected", true)});
    }
    return group;
}

// What a control plane's relay-status reports would cause: every period, the
// peers' reported status negotiated against our latest measurements, and a
// recomputation of every peer's path.
runtime::Task<void> negotiate_every_period(tarnwick_core::topology::Topology topology,
                                           tarnwick_core::network::Network net,
                                           std::vector<tarnwick_core::config::client::ClientOrbStatus> reports,
                                           std::vector<DeviceID> peers, runtime::Duration period) {
    for (;;) {
        // Sleeping first puts the first negotiation one full period after the start; start_relays
        // makes its own path request to cover that time.
        co_await runtime::sleep(period);
        // The reports go in before the request, so that the paths asked for can use the relay
        // options they lead to.
        topology.on_orb_status(reports);
        net.request_paths(peers);
    }
}

}  // namespace

std::expected<RelaySettings, std::string> read_relay_settings(const std::filesystem::path& config) {
    std::ifstream in(config);
    if (!in)
        return std::unexpected("cannot open " + config.string());
    RelaySettings settings;
    try {
        const auto j = nlohmann::json::parse(in);
        // A file without "relays" is valid and yields the defaults: no groups, no reports and a
        // period of 5000 ms.
        if (!j.contains("relays"))
            return settings;
        const auto& r = j.at("relays");
        settings.ping_period = std::chrono::milliseconds(r.value("ping_period_ms", 5000u));
        for (const auto& g : r.value("groups", nlohmann::json::array()))
            settings.groups.push_back(read_group(g));
        for (const auto& l : r.value("latencies", nlohmann::json::array())) {
            // Assignment through the key means that the last entry for a pair wins when the list
            // names it twice.
            settings.latencies[tarnwick_core::orb::orb_pair(l.at("from").get<std::uint32_t>(),
                                                            l.at("to").get<std::uint32_t>())] =
                l.at("latency").get<std::uint32_t>();
        }
        for (const auto& report : r.value("reports", nlohmann::json::array())) {
            auto id = DeviceID::parse(report.at("peer").get<std::string>());
            if (!id)
                return std::unexpected("report peer: " + id.error());
            tarnwick_core::config::client::ClientOrbStatus status{.status = {}, .id = *id};
            for (const auto& g : report.at("status"))
                status.status.push_back(read_group_status(g));
            settings.reports.push_back(std::move(status));
        }
    } catch (const std::exception& e) {
        // Malformed JSON, a missing key, a value of the wrong type and the throw in read_group all
        // arrive here, so the caller sees no exception from them.
        return std::unexpected(std::string("relays: ") + e.what());
    }
    // A period of zero would leave negotiate_every_period looping without a pause.
    if (settings.ping_period.count() <= 0)
        return std::unexpected("relays: ping_period_ms must be positive");
    return settings;
}

std::shared_ptr<tarnwick_core::p2p::P2PManager> fixed_links(std::unordered_map<DeviceID, SocketAddr> links) {
    // A direct link that works from the start, as an agent reports one it has
    // found and keeps; peers without one stay Running.
    return std::make_shared<tarnwick_testing::p2p::RecordingManager>(
        [links = std::move(links)](tarnwick_testing::p2p::RecordingAgent& agent) {
            if (auto link = links.find(agent.peer().id()); link != links.end()) {
                // The link is set before the state, so the agent already has its endpoint when it
                // turns Connected.
                agent.set_link({.latency = 1, .endpoint = link->second, .location = {}, .candidates = {}});
                agent.set_state(tarnwick_core::p2p::AgentState::Connected);
            }
        });
}

std::shared_ptr<tarnwick_core::orb::OrbRelay> make_relay(
    runtime::Executor executor, std::shared_ptr<const tarnwick_identity::Identity> identity,
    std::shared_ptr<tarnwick_core::transport::DatagramSocket> socket, const RelaySettings& settings) {
    tarnwick_core::orb::OrbRelay::Options options;
    options.period = settings.ping_period;
    return tarnwick_core::orb::OrbRelay::create(std::move(executor), std::move(identity), std::move(socket), options);
}

void start_relays(const tarnwick_core::tarnwick::Tarnwick& core, const tarnwick_core::network::Network& net,
                  const RelaySettings& settings, std::vector<DeviceID> peers) {
    const auto& topology = core.topology();
    // Without groups the relay manager is left alone, but the path request and the periodic task
    // below still run, so direct links get their paths.
    if (!settings.groups.empty()) {
        topology.orb()->set_latencies(settings.latencies);
        (void)topology.orb()->sender().try_send(tarnwick_core::orb::Patch{settings.groups});
    }
    net.request_paths(peers);
    // The task gets its own copies because it outlives this call and the caller's settings; peers
    // is moved only here, as the request above still reads it.
    net.append_task(negotiate_every_period(topology, net, settings.reports, std::move(peers), settings.ping_period));
}

// True means that the line was a command, not that it worked: an override with a bad id or path
// kind logs a warning and still returns true, so it is not taken for a frame.
bool handle_command(const std::string& line, const tarnwick_core::network::Network& net) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "paths") {
        auto table = net.paths();
        std::vector<tarnwick_core::path::Path> rows;
        for (auto& [id, path] : table)
            rows.push_back(std::move(path));
        // Sorting by the target's text makes the printed order independent of the order in which
        // the table is walked.
        std::sort(rows.begin(), rows.end(),
                  [](const auto& a, const auto& b) { return a.target.to_string() < b.target.to_string(); });
        print_line(nlohmann::ordered_json(rows).dump());
        return true;
    }
    if (word != "override")
        return false;
    std::string id_text, rest;
    in >> id_text;
    // For override 0a0b0c0d0e {"Orb":1} the id is 0a0b0c0d0e and rest is everything after it, with
    // the leading space, which the JSON parser skips.
    std::getline(in, rest);
    auto id = DeviceID::parse(id_text);
    if (!id) {
        logger::warn("override: bad device id", logger::field("line", line));
        return true;
    }
    auto overrides = access::overrides(net);
    if (rest.find("none") != std::string::npos) {
        overrides.erase(*id);
    } else {
        // With exceptions turned off, bad text gives a discarded value instead of a throw, which
        // nothing in this function would catch.
        auto json = nlohmann::json::parse(rest, nullptr, false);
        // Two layers can fail: the outer optional is empty when the text is not JSON, and the
        // inner result is empty when the JSON is not a path kind. Hence the double test and the
        // **meta below.
        auto meta = json.is_discarded() ? std::nullopt : std::optional(tarnwick_core::path::read_path_meta(json));
        if (!meta || !*meta) {
            logger::warn("override: not a path kind", logger::field("line", line));
            return true;
        }
        overrides.insert_or_assign(*id, **meta);
    }
    // The changed map must be stored before the request, or the recomputation could still run with
    // the old overrides.
    access::set_overrides(net, std::move(overrides));
    net.request_paths({*id});
    return true;
}

}  // namespace overlay_node
