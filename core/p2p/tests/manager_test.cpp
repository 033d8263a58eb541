// The P2P manager on a recording socket: one agent per device (restarted, not
// replaced, on a second add_peer), the location table and its WARN lines, stop,
// the local candidate set, routing of received binding messages, and the JSON
// form of a check pair's status.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "runtime/runtime.hpp"
#include "tarnwick_core/p2p/manager.hpp"
#include "tarnwick_core/p2p/status_json.hpp"
#include "tarnwick_protocol/packet.hpp"
#include "tarnwick_testing/eventually.hpp"

namespace {

using namespace tarnwick_core::p2p;
using candidate::Candidate;
using candidate::CandidateType;
using tarnwick_core::config::client::EndpointLocation;
using tarnwick_core::config::client::EndpointStatus;
using SocketAddr = candidate::SocketAddr;
namespace ip = boost::asio::ip;

SocketAddr addr(const char* ip, std::uint16_t port) {
    return SocketAddr(ip::make_address(ip), port);
}

// Records every datagram sent; receives nothing.
class RecordingSocket final : public tarnwick_core::transport::DatagramSocket {
public:
    boost::asio::awaitable<tarnwick_core::IoResult<std::size_t>> send(std::span<const std::uint8_t> bytes,
                                                                      SocketAddr dst) override {
        std::lock_guard guard(lock_);
        sent_.push_back(dst);
        co_return bytes.size();
    }
    boost::asio::awaitable<tarnwick_core::IoResult<std::size_t>> recv_many(std::span<tarnwick_protocol::Buff>,
                                                                           std::span<std::size_t>,
                                                                           std::vector<SocketAddr>&) override {
        co_return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
    }
    std::optional<std::uint16_t> local_port() const override { return 41641; }
    std::size_t sent_to(const SocketAddr& to) const {
        std::lock_guard guard(lock_);
        return static_cast<std::size_t>(std::ranges::count(sent_, to));
    }

private:
    mutable std::mutex lock_;
    std::vector<SocketAddr> sent_;
};

Candidate host(const char* ip, std::uint16_t port) {
    Candidate c;
    c.typ = CandidateType::Host;
    c.address = addr(ip, port);
    return c;
}

// Nothing leaves the test: no server, no UPnP, the host candidates given.
ManagerSettings quiet(std::vector<Candidate> hosts = {}) {
    ManagerSettings s;
    s.server_probing = false;
    s.upnp = false;
    s.host_candidates = std::move(hosts);
    return s;
}

std::optional<Candidate> find(const candidate::CandidateSet& set, const SocketAddr& a) {
    for (const auto& c : set)
        if (candidate::same_address(c.address, a))
            return c;
    return std::nullopt;
}

EndpointLocation place(const char* city) {
    return EndpointLocation{"EU", "DE", city, "52.5", "13.4"};
}

struct ManagerTest : ::testing::Test {
    std::shared_ptr<const tarnwick_identity::Identity> own = tarnwick_identity::Identity::generate().value().share();
    tarnwick_identity::Identity peer_a = tarnwick_identity::Identity::generate().value();
    tarnwick_identity::Identity peer_b = tarnwick_identity::Identity::generate().value();
    std::shared_ptr<RecordingSocket> socket = std::make_shared<RecordingSocket>();
};

// The agents run on an executor that never runs, so their queues only fill:
// the second add_peer's restart takes the last free slot of the agent's queue.
TEST_F(ManagerTest, AddPeerTwiceGivesTheSameAgentAndQueuesARestart) {
    boost::asio::io_context idle;
    auto manager = P2PManager::create(idle.get_executor(), own, socket, quiet());
    auto first = manager->add_peer(*peer_a.public_identity());
    ASSERT_TRUE(first);
    const auto probe = message::BindMessage::request({});
    for (std::size_t i = 0; i + 1 < kAgentQueueSize; ++i)
        ASSERT_TRUE(first->handle_input(probe, addr("198.18.0.2", 1), {}, {})) << i;

    auto second = manager->add_peer(*peer_a.public_identity());
    EXPECT_EQ(second, first);
    EXPECT_EQ(manager->agent_count(), 1u);
    EXPECT_FALSE(first->handle_input(probe, addr("198.18.0.2", 1), {}, {})) << "the restart filled the queue";

    auto other = manager->add_peer(*peer_b.public_identity());
    EXPECT_NE(other, first);
    EXPECT_EQ(manager->agent(peer_b.id()), other);
    manager->stop();
}

TEST_F(ManagerTest, StopEmptiesTheAgentTableAndEndsTheProbing) {
    runtime::Runtime rt(1);
    ManagerSettings settings = quiet();
    settings.server_probing = true;
    settings.server.addresses = {addr("198.18.0.1", 3479)};
    auto manager = P2PManager::create(rt.executor(), own, socket, settings);
    auto a = manager->add_peer(*peer_a.public_identity());
    manager->add_peer(*peer_b.public_identity());
    ASSERT_EQ(manager->agent_count(), 2u);
    ASSERT_TRUE(manager->server());

    manager->stop();
    EXPECT_EQ(manager->agent_count(), 0u);
    EXPECT_EQ(manager->agent(peer_a.id()), nullptr);
    rt.block_on([](std::shared_ptr<P2PManager> m) -> runtime::Task<void> {
        co_await m->server()->task().join();
    }(manager));
    EXPECT_TRUE(manager->server()->task().is_finished());
    // The manager stays usable; a later add_peer makes a new agent.
    auto again = manager->add_peer(*peer_a.public_identity());
    EXPECT_NE(again, a);
    EXPECT_TRUE(manager->local_candidates().empty());
    manager->stop();
}

// The UPnP task's search socket lives as long as its search: once stop() has
// aborted the task, the socket is gone and a datagram to it is refused.
TEST_F(ManagerTest, StopEndsTheUpnpTask) {
    // The stand-in for the search group: a loopback socket that never answers.
    const int gateway = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(gateway, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(gateway, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    ASSERT_EQ(::getsockname(gateway, reinterpret_cast<sockaddr*>(&at), &len), 0);
    timeval wait{5, 0};
    ::setsockopt(gateway, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    runtime::Runtime rt(1);
    ManagerSettings settings = quiet();
    settings.upnp = true;
    settings.upnp_settings.multicast = {boost::asio::ip::make_address_v4("127.0.0.1"), ntohs(at.sin_port)};
    settings.upnp_settings.search_wait = std::chrono::minutes(10);  // the search waits until aborted
    auto manager = P2PManager::create(rt.executor(), own, socket, settings);

    // The search arrives: the task is in its search, its socket open.
    char buf[1024];
    sockaddr_in from{};
    len = sizeof from;
    ASSERT_GT(::recvfrom(gateway, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 0);
    ASSERT_EQ(::connect(gateway, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);

    manager->stop();
    // Each probe to the search socket is refused once the socket is closed.
    timeval short_wait{0, 100'000};
    ::setsockopt(gateway, SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof short_wait);
    const bool refused = tarnwick_testing::eventually([&] {
        (void)::send(gateway, "x", 1, 0);
        return ::recv(gateway, buf, sizeof buf, 0) < 0 && errno == ECONNREFUSED;
    });
    EXPECT_TRUE(refused);
    ::close(gateway);
}

struct GeoCase {
    const char* label;
    std::vector<EndpointStatus> statuses;
    std::optional<EndpointLocation> v4;  // of 192.0.2.1
    std::optional<EndpointLocation> v6;  // of 2001:db8::1
    std::vector<std::string> warnings;
};

TEST_F(ManagerTest, SetGeoLabelsByBareIpAddressAndSkipsBadEntries) {
    const auto berlin = place("Berlin");
    const auto paris = place("Paris");
    const std::vector<GeoCase> cases = {
        {"v4, v6, junk, address with port",
         {{"192.0.2.1", berlin}, {"2001:db8::1", paris}, {"not an address", berlin}, {"192.0.2.1:80", paris}},
         berlin,
         paris,
         {"WARN tarnwick_core::p2p: invalid geo address address=\"not an address\"",
          "WARN tarnwick_core::p2p: invalid geo address address=\"192.0.2.1:80\""}},
        {"a missing location keeps the other status's",
         {{"192.0.2.1", std::nullopt}, {"192.0.2.1", berlin}, {"192.0.2.1", std::nullopt}},
         berlin,
         std::nullopt,
         {"WARN tarnwick_core::p2p: endpoint has no location address=\"192.0.2.1\"",
          "WARN tarnwick_core::p2p: endpoint has no location address=\"192.0.2.1\""}},
        {"a later status replaces an earlier one",
         {{"192.0.2.1", berlin}, {"192.0.2.1", paris}},
         paris,
         std::nullopt,
         {}},
        {"an empty list clears every location", {}, std::nullopt, std::nullopt, {}},
    };
    boost::asio::io_context idle;
    auto manager =
        P2PManager::create(idle.get_executor(), own, socket,
                           quiet({host("192.0.2.1", 41641), host("2001:db8::1", 41641), host("198.18.0.3", 41641)}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        manager->set_geo({{"192.0.2.1", place("Old")}, {"198.18.0.3", place("Old")}});
        logger::Capture log(logger::Level::Warn);
        manager->set_geo(c.statuses);
        const auto set = manager->local_candidates();
        EXPECT_EQ(find(set, addr("192.0.2.1", 41641))->location, c.v4);
        EXPECT_EQ(find(set, addr("2001:db8::1", 41641))->location, c.v6);
        EXPECT_EQ(find(set, addr("198.18.0.3", 41641))->location, std::nullopt) << "replaced whole";
        EXPECT_EQ(log.lines(), c.warnings);
    }
}

TEST_F(ManagerTest, ServerAndPeerReflexiveCandidatesOfOneAddressAreBothKept) {
    boost::asio::io_context idle;
    auto manager = P2PManager::create(idle.get_executor(), own, socket, quiet({host("198.18.0.3", 41641)}));
    auto local = manager->shared_local_candidates();
    Candidate srflx = host("203.0.113.7", 41641);
    srflx.typ = CandidateType::ServerReflexive;
    srflx.id = 77;
    Candidate prflx = srflx;
    prflx.typ = CandidateType::PeerReflexive;
    prflx.id = 0;
    local.insert(srflx);
    local.insert(prflx);
    local.insert(prflx);  // the same type and address again: one member

    const auto set = manager->local_candidates();
    EXPECT_EQ(set.size(), 3u);
    EXPECT_TRUE(set.contains(srflx));
    EXPECT_TRUE(set.contains(prflx));
}

// A response from the zero device id reaches the server probing, which takes
// it for its outstanding probe; a request from the zero id goes nowhere.
TEST_F(ManagerTest, ServerAnswersAreRoutedToTheProbing) {
    // Declared first: it outlives the runtime, whose aborted tasks may still
    // read it while they end.
    runtime::ManualClock clock;
    runtime::Runtime rt(1);
    const SocketAddr server = addr("198.18.0.1", 3479);
    ManagerSettings settings = quiet();
    settings.server_probing = true;
    settings.server.addresses = {server};
    settings.server.clock = &clock;
    auto manager = P2PManager::create(rt.executor(), own, socket, settings);
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return socket->sent_to(server) == 1; }));
    const auto servers = manager->server()->servers();
    ASSERT_EQ(servers.size(), 1u);

    auto binding = [](const message::BindMessage& m) {
        tarnwick_protocol::Binding b;
        b.message = m.to_bytes();
        b.signature = std::vector<std::uint8_t>(32, 0);
        return b;
    };
    const SocketAddr mapped = addr("203.0.113.7", 50000);
    message::BindMessage request = message::BindMessage::request({});
    request.transaction_id = servers[0].transaction_id;
    manager->handle_input(server, binding(request));
    EXPECT_TRUE(manager->local_candidates().empty());

    message::BindMessage response{servers[0].transaction_id, message::BindResponse{0, mapped}};
    manager->handle_input(server, binding(response));
    const auto got = find(manager->local_candidates(), mapped);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->typ, CandidateType::ServerReflexive);
    EXPECT_EQ(got->id, servers[0].id);
    manager->stop();
}

// What the control server hears leaves out every candidate inside the subnet
// of a network up on this host, whatever its type, for as long as it is up;
// the agents share the table.
TEST_F(ManagerTest, NoCandidateInsideAnOverlaySubnetIsReportedOrChecked) {
    runtime::Runtime rt(1);
    auto manager = P2PManager::create(rt.executor(), own, socket,
                                      quiet({host("198.18.11.1", 41641), host("198.19.77.1", 41641)}));
    Candidate srflx = host("198.19.77.7", 41641);
    srflx.typ = CandidateType::ServerReflexive;
    auto local = manager->shared_local_candidates();  // a handle on the manager's set
    local.insert(srflx);
    const tarnwick_protocol::NetId net{{0x0a, 0x0b, 0x0c, 0x0d}};
    manager->overlay_subnets()->set(net, {{ip::make_address("198.19.77.1"), 24}});

    const auto reported = manager->local_candidates();
    EXPECT_EQ(reported.size(), 1u);
    EXPECT_TRUE(find(reported, addr("198.18.11.1", 41641)));

    auto agent = manager->add_peer(*peer_a.public_identity());
    ASSERT_TRUE(agent->set_remote_candidates({host("198.19.77.2", 41641), host("198.18.12.1", 41641)}));
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return !agent->candidate_status().empty(); }));
    const auto status = agent->candidate_status();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].address, addr("198.18.12.1", 41641));
    EXPECT_EQ(socket->sent_to(addr("198.19.77.2", 41641)), 0u);
    manager->stop();

    manager->overlay_subnets()->remove(net);
    EXPECT_EQ(manager->local_candidates().size(), 3u) << "the network is down";
}

TEST(CandidateStatusJson, CompactWithMembersInOrder) {
    CandidateStatus s{addr("10.0.0.5", 41641), 12, true, candidate::PairState::Succeed};
    EXPECT_EQ(nlohmann::ordered_json(s).dump(),
              R"({"address":"10.0.0.5:41641","connected":true,"latency":12,"state":"Succeed"})");
    CandidateStatus v6{addr("fd00::1", 7), UINT32_MAX, false, candidate::PairState::Waiting};
    EXPECT_EQ(nlohmann::ordered_json(v6).dump(),
              R"({"address":"[fd00::1]:7","connected":false,"latency":4294967295,"state":"Waiting"})");
}

}  // namespace
