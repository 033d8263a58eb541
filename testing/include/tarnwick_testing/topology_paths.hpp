/*
 * Builds one Topology on an in-memory hub and lets a test feed its inputs by hand. The peer
 * manager and the relay snapshot are each held by the fixture and also handed to the topology, so
 * what add_peer and set_relays write later lands in objects the topology was built with. The peer
 * table and the relay options have no such shared handle and go in through core_access. A peer's
 * id comes from add_peer, so call that before using agent for the peer.
 */
#pragma once
// A topology for path tests: peers with scripted agents (RecordingAgent), a
// relay link manager without a task whose snapshot the test fills (which
// groups answer at which address, the fallback), and the negotiated relay
// options table (through core_access).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "tarnwick_core/orb/orb.hpp"
#include "tarnwick_core/peer.hpp"
#include "tarnwick_core/topology.hpp"
#include "tarnwick_core/transport/memory.hpp"
#include "tarnwick_identity/identity.hpp"
#include "tarnwick_testing/core_access.hpp"
#include "tarnwick_testing/p2p.hpp"

namespace tarnwick_testing {

class PathTopology {
public:
    using SocketAddr = tarnwick_core::SocketAddr;
    using DeviceID = tarnwick_identity::id::DeviceID;

    explicit PathTopology(runtime::Executor executor)
        : hub_(executor),
          own_(*tarnwick_identity::Identity::generate()),
          manager_(std::make_shared<p2p::RecordingManager>()),
          snapshot_(std::make_shared<tarnwick_core::orb::SharedSnapshot>()) {
        // The sender goes to the relay object; the receiver moves into a member so that the
        // channel's receiving end lives as long as the fixture.
        auto [tx, rx] = runtime::channel<tarnwick_core::orb::Event>(executor, tarnwick_core::orb::kEventQueueSize);
        relay_events_ = std::move(rx);
        tarnwick_core::topology::Options options;
        options.orb = std::make_shared<tarnwick_core::orb::OrbRelay>(std::move(tx), snapshot_);
        auto transport = hub_.bind(addr("198.18.0.1", 41641));
        // A clone is shared with the topology because add_peer still needs own_ to derive each
        // peer's key.
        topology_.emplace(tarnwick_core::topology::Topology::create(executor, *transport, own_.clone().share(),
                                                                    manager_, std::move(options)));
    }
    ~PathTopology() { topology_->stop(); }
    PathTopology(const PathTopology&) = delete;
    PathTopology& operator=(const PathTopology&) = delete;

    // The address must be a numeric literal: make_address throws on anything else, host names
    // included.
    static SocketAddr addr(const char* ip, std::uint16_t port) {
        return SocketAddr(boost::asio::ip::make_address(ip), port);
    }

    const tarnwick_core::topology::Topology& topology() const { return *topology_; }

    // A new peer in the core-wide table with its scripted agent; gives its id.
    DeviceID add_peer() {
        auto identity = *tarnwick_identity::Identity::generate();
        auto pub = *identity.public_identity();
        auto agent = manager_->add_peer(pub);
        auto key = *tarnwick_core::peer::derive_key(own_, pub);
        // Works on a copy of the current table, which is then installed whole, so peers added
        // earlier stay in it.
        auto peers = *topology_->peers();
        peers.emplace(pub.id(), std::make_shared<tarnwick_core::peer::Peer>(
                                    pub, key, agent, pub.id(), tarnwick_core::config::network::DeviceType{}));
        core_access::set_peers(*topology_, std::move(peers));
        return pub.id();
    }
    p2p::RecordingAgent& agent(const DeviceID& id) { return p2p::recording(manager_->agent(id)); }

    // The relay snapshot: each listed group answers through one orb at its
    // address; the fallback is (group, address) or none.
    void set_relays(const std::map<std::uint32_t, SocketAddr>& groups,
                    std::optional<tarnwick_core::orb::Fallback> fallback = std::nullopt) {
        tarnwick_core::orb::Groups live;
        for (const auto& [id, address] : groups) {
            // The orb id is ten times the group id, so group 3 answers through orb 30.
            tarnwick_core::config::orb::OrbConfig config{.id = id * 10, .endpoints = {{.isp = "", .address = address}}};
            auto orb = *tarnwick_core::orb::OrbState::create(id, config);
            // Reachability and latency are written by hand, before the orb is copied into the
            // group.
            orb.reachable = true;
            orb.latency = 1;
            tarnwick_core::orb::OrbGroup group{.best = orb,
                                               .orbs = {},
                                               .latency_gauge = metrics::Gauge::detached(),
                                               .id = id,
                                               .latency = 1,
                                               .multi_hop = false};
            // best already holds its own copy, so the orb can be moved here.
            group.orbs.emplace(config.id, std::move(orb));
            live.emplace(id, std::move(group));
        }
        // Groups and fallback change under one lock, so a reader holding the mutex never sees new
        // groups with the old fallback. Omitting the fallback argument clears an earlier one.
        std::unique_lock lock(snapshot_->mutex);
        snapshot_->value.update_from(live);
        snapshot_->value.fallback = fallback;
    }

    void set_options(const DeviceID& peer, tarnwick_core::config::orb::DeviceOrbStatus options) {
        core_access::merge_orb_status(*topology_, {{peer, std::move(options)}});
    }

private:
    tarnwick_core::MemoryHub hub_;
    tarnwick_identity::Identity own_;
    std::shared_ptr<p2p::RecordingManager> manager_;
    std::shared_ptr<tarnwick_core::orb::SharedSnapshot> snapshot_;
    runtime::Receiver<tarnwick_core::orb::Event> relay_events_;
    // Declared last so that it is destroyed first, while the hub, manager and snapshot still
    // exist. It is optional because the constructor body can create it only after the channel and
    // transport.
    std::optional<tarnwick_core::topology::Topology> topology_;
};

}  // namespace tarnwick_testing
