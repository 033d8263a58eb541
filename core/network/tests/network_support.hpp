/*
 * Turns generated identities into peer lists and configurations, feeds them to networks that share
 * one topology, and reads back what the path workers were asked to recompute. A test usually joins
 * a network, publishes a configuration, waits for the new peer table and then collects the
 * requests that came of it. Networks made with the default options write to one request log with a
 * single read position, so a test with two of them sees their requests mixed. Teardown stops the
 * networks first, then the topology, then the runtime they run on.
 */
#pragma once
// Shared fixture of the network tests: a runtime, one topology over the
// in-memory transport with the recording P2P manager, the in-memory control
// plane, and networks whose path worker records every recompute request.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "logger/logger.hpp"
#include "runtime/runtime.hpp"
#include "tarnwick_core/network.hpp"
#include "tarnwick_core/topology.hpp"
#include "tarnwick_core/transport/memory.hpp"
#include "tarnwick_testing/core_access.hpp"
#include "tarnwick_testing/eventually.hpp"
#include "tarnwick_testing/p2p.hpp"
#include "tarnwick_testing/path_worker.hpp"
#include "tarnwick_testing/providers.hpp"

namespace network_test {

using namespace std::chrono_literals;
using tarnwick_core::MemoryHub;
using tarnwick_core::MemoryTransport;
using tarnwick_core::SocketAddr;
using tarnwick_core::config::network::NetworkConfig;
using tarnwick_core::config::network::PeerInfo;
using tarnwick_core::network::PathRequest;
using tarnwick_testing::eventually;
using tarnwick_testing::PathRequestLog;
namespace access = tarnwick_testing::core_access;
using tarnwick_core::topology::PeerMap;
using tarnwick_identity::Identity;
using tarnwick_identity::id::DeviceID;
using tarnwick_protocol::NetId;
using Net = tarnwick_core::network::Network;
using Topo = tarnwick_core::topology::Topology;
using Configuration = tarnwick_core::network::Configuration;

// The stop test searches the log for these bytes as the text 0a0b0c0d, so a new value here needs a
// change there.
inline const NetId kNet{{0x0a, 0x0b, 0x0c, 0x0d}};
inline const NetId kOtherNet{{0x01, 0x02, 0x03, 0x04}};

// The id and both keys come from one public identity, so the entry is consistent; tests that want
// a bad entry spoil a field of the result.
inline PeerInfo info_of(const Identity& who, std::vector<tarnwick_core::config::client::Candidate> candidates = {}) {
    auto pub = who.public_identity().value();
    PeerInfo info;
    info.id = pub.id();
    info.public_key.assign(pub.sign_raw().begin(), pub.sign_raw().end());
    info.encryption_key.assign(pub.derive_raw().begin(), pub.derive_raw().end());
    info.candidates = std::move(candidates);
    return info;
}

inline NetworkConfig config_of(NetId id, std::vector<PeerInfo> peers) {
    NetworkConfig cfg;
    cfg.id = id;
    cfg.peers = std::move(peers);
    return cfg;
}

inline std::vector<DeviceID> sorted(std::vector<DeviceID> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Collects the map's keys, not the ids inside the peers: the two differ when a test files a peer
// under another device's id.
inline std::vector<DeviceID> ids_of(const PeerMap& map) {
    std::vector<DeviceID> ids;
    for (const auto& entry : map)
        ids.push_back(entry.first);
    return sorted(std::move(ids));
}

class NetworkFixture : public ::testing::Test {
protected:
    void TearDown() override {
        for (const auto& net : joined_)
            net.stop();
        topology.stop();
        rt.stop();
    }

    // Production options but for the recording path worker.
    tarnwick_core::network::Options options(tarnwick_testing::RecordingPathWorker worker = {}) const {
        // Overwrites a log set by the caller but keeps the rest of the worker, such as the gate
        // that holds it back.
        worker.log = requests;
        tarnwick_core::network::Options o;
        o.path_worker = worker.body();
        o.p2p_subscribe_period = 20ms;
        return o;
    }

    // A network with no watchers but its path worker.
    Net connect(NetId id = kNet, std::optional<tarnwick_core::network::Options> o = std::nullopt) {
        // Options passed in replace the defaults whole, so take_requests works only if they came
        // from options() and carry the recording worker.
        Net net = Net::connect(id, topology.shared_identity(), topology, o ? std::move(*o) : options()).value();
        joined_.push_back(net);
        return net;
    }

    // A network with its synchronisation and configuration tasks.
    Net join(NetId id = kNet) {
        Net net = connect(id);
        Configuration{net, configr}.enable_network();
        return net;
    }

    // Every request the path worker takes from now on up to a marker queued now:
    // the queue is FIFO, so everything offered before this call comes first.
    std::vector<PathRequest> take_requests(const Net& net) {
        // The counter makes each marker differ from the one before: the first call queues
        // ff:ff:ff:ff:01, the second ff:ff:ff:ff:02.
        const DeviceID marker{{0xff, 0xff, 0xff, 0xff, static_cast<std::uint8_t>(++markers_)}};
        net.request_paths({marker});
        std::vector<PathRequest> all;
        EXPECT_TRUE(eventually([&] {
            all = requests->requests();
            // The search starts at the first unread entry. With taken_ at 4 and the marker at
            // index 6, entries 4 and 5 are returned and taken_ becomes 7.
            return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(taken_), all.end(),
                               [&](const PathRequest& r) { return r.size() == 1 && r[0] == marker; });
        }));
        std::vector<PathRequest> out;
        std::size_t i = taken_;
        for (; i < all.size(); ++i) {
            if (all[i].size() == 1 && all[i][0] == marker)
                break;
            out.push_back(all[i]);
        }
        taken_ = i + 1;
        return out;
    }

    // Waits until the network's peer table is replaced (one synchronisation pass).
    void set_config_and_wait(const Net& net, NetworkConfig cfg) {
        // The old table must be read before the configuration is set; read afterwards, it could
        // already be the new one and the wait would time out. Tables are compared by identity, so
        // an equal list still counts as a pass.
        auto before = net.members();
        configr->set_config(std::move(cfg));
        ASSERT_TRUE(eventually([&] { return net.members() != before; }));
    }

    // Declared first so that it is built before, and destroyed after, the members that use its
    // executor.
    runtime::Runtime rt{2};
    MemoryHub hub{rt.executor()};
    MemoryTransport end = hub.bind(SocketAddr(boost::asio::ip::make_address("198.18.0.1"), 41641)).value();
    Identity own = Identity::generate().value();
    Identity alice = Identity::generate().value();
    Identity bob = Identity::generate().value();
    Identity carol = Identity::generate().value();
    std::shared_ptr<tarnwick_testing::p2p::RecordingManager> p2p =
        std::make_shared<tarnwick_testing::p2p::RecordingManager>();
    Topo topology = Topo::create(rt.executor(), end, own.clone().share(), p2p);
    std::shared_ptr<tarnwick_testing::FakeConfigr> configr = std::make_shared<tarnwick_testing::FakeConfigr>();
    std::shared_ptr<PathRequestLog> requests = std::make_shared<PathRequestLog>();

private:
    std::vector<Net> joined_;
    std::size_t taken_ = 0;
    unsigned markers_ = 0;
};

}  // namespace network_test
