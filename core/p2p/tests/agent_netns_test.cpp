// Two agents over real UDP sockets in two network namespaces joined by a veth
// pair: each goes Running -> Connected on the other's address.

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"
#include "tarnwick_core/p2p/agent.hpp"
#include "tarnwick_core/p2p/candidate_id.hpp"
#include "tarnwick_protocol/packet.hpp"
#include "tarnwick_testing/netns.hpp"

namespace {

using namespace tarnwick_core::p2p;
using tarnwick_testing::NetNs;
namespace ip = boost::asio::ip;
using SocketAddr = ip::udp::endpoint;

// GTEST_SKIP returns from the function it expands in, so this works only directly in a test body;
// in a helper it would leave just the helper and the test would go on.
#define REQUIRE_ROOT()                \
    if (!tarnwick_testing::is_root()) \
    GTEST_SKIP() << "needs root for network namespaces"

// The overlay socket's part that the agent needs: one UDP socket used from one
// runtime thread.
class UdpDatagramSocket final : public tarnwick_core::transport::DatagramSocket {
public:
    explicit UdpDatagramSocket(ip::udp::socket s) : socket_(std::move(s)) {}

    // `bytes` is a view that asio reads while the operation is pending, so the caller's buffer has
    // to live until the await completes. `dst` is a copy kept in the coroutine frame.
    boost::asio::awaitable<tarnwick_core::IoResult<std::size_t>> send(std::span<const std::uint8_t> bytes,
                                                                      SocketAddr dst) override {
        // as_tuple hands the error back as a value next to the byte count; plain use_awaitable
        // would throw it out of the coroutine instead.
        auto [ec, n] = co_await socket_.async_send_to(boost::asio::buffer(bytes.data(), bytes.size()), dst,
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
        // The result type carries a std::error_code, so the boost error is rebuilt from its
        // number.
        if (ec)
            co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
        co_return n;
    }
    // Receiving goes through raw() in receive_loop, so this override only has to satisfy the
    // interface and reports operation_not_supported at once.
    boost::asio::awaitable<tarnwick_core::IoResult<std::size_t>> recv_many(std::span<tarnwick_protocol::Buff>,
                                                                           std::span<std::size_t>,
                                                                           std::vector<SocketAddr>&) override {
        co_return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
    }
    // Asks the socket on each call. This overload of local_endpoint throws on an error, such as a
    // closed socket, rather than giving nullopt.
    std::optional<std::uint16_t> local_port() const override { return socket_.local_endpoint().port(); }

    // Lends the socket to receive_loop, which reads from it while the agent writes through send();
    // ownership stays here.
    ip::udp::socket& raw() { return socket_; }

private:
    ip::udp::socket socket_;
};

// The dispatch's part: binding packets from the socket to the agent.
runtime::Task<void> receive_loop(std::shared_ptr<UdpDatagramSocket> socket, const Agent* agent) {
    // One buffer for all rounds, kept in the coroutine frame so that it stays valid while a
    // receive is pending. Each round overwrites it, so whatever has to last longer is copied out.
    std::vector<std::uint8_t> buf(2048);
    for (;;) {
        SocketAddr from;
        auto [ec, n] = co_await socket->raw().async_receive_from(boost::asio::buffer(buf), from,
                                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
        // An error ends the loop for good, cancellation and closing included. Bad datagrams
        // further down only skip to the next round, so one of them cannot stop the receiving.
        if (ec)
            co_return;
        // Sized to exactly the n bytes received, not to the 2048 of `buf`.
        auto packet = tarnwick_protocol::Buff::with_capacity(n);
        if (!packet.append(std::span<const std::uint8_t>(buf.data(), n)))
            continue;
        auto header = tarnwick_protocol::decode_header(packet);
        if (!header || header->kind != tarnwick_protocol::PacketKind::Binding)
            continue;
        auto binding = tarnwick_protocol::Binding::decode(packet);
        if (!binding)
            continue;
        // Message and signature are copied into vectors of their own, because `binding` and
        // `packet` end with this round while the agent handles its input later from a queue.
        std::vector<std::uint8_t> bytes(binding->message.span().begin(), binding->message.span().end());
        std::vector<std::uint8_t> sig(binding->signature.span().begin(), binding->signature.span().end());
        auto msg = message::BindMessage::decode(bytes);
        if (!msg)
            continue;
        // The received bytes go along with the decoded message because the signature is checked
        // against bytes, not fields. The result is ignored: an input refused by a full queue is
        // treated like a datagram lost on the way.
        agent->handle_input(*msg, from, std::move(bytes), std::move(sig));
    }
}

TEST(AgentNetns, TwoAgentsOverUdpReachConnected) {
    REQUIRE_ROOT();
    auto ns_a = NetNs::create();
    auto ns_b = NetNs::create();
    ASSERT_TRUE(ns_a) << ns_a.error();
    ASSERT_TRUE(ns_b) << ns_b.error();
    ASSERT_TRUE(ns_a->link(*ns_b, "198.18.0.1/15", "198.18.0.2/15"));

    // Declared before the sockets and agents that use its executor, so it is destroyed after them,
    // also when an ASSERT leaves the test early.
    runtime::Runtime rt(1);
    auto open_in = [&rt](const NetNs& ns, const char* ip_text) {
        // A socket belongs to the network namespace of the thread that opens it, and keeps it.
        // Opening and binding therefore happen inside run(); later the runtime's thread can use
        // the socket without entering the namespace.
        auto s = ns.run([&rt, ip_text] {
            ip::udp::socket sock(rt.executor());
            sock.open(ip::udp::v4());
            sock.bind(SocketAddr(ip::make_address(ip_text), 4000));
            return std::make_shared<UdpDatagramSocket>(std::move(sock));
        });
        EXPECT_TRUE(s) << s.error();
        return *s;
    };
    auto sock_a = open_in(*ns_a, "198.18.0.1");
    auto sock_b = open_in(*ns_b, "198.18.0.2");

    auto id_a = tarnwick_identity::Identity::generate();
    auto id_b = tarnwick_identity::Identity::generate();
    ASSERT_TRUE(id_a && id_b);
    // Shares a clone of the own identity, so id_a and id_b stay usable here: each serves once as
    // own identity and once as the peer's public one.
    auto make = [&](const tarnwick_identity::Identity& own, const tarnwick_identity::Identity& peer,
                    std::shared_ptr<UdpDatagramSocket> sock) {
        return Agent::create(rt.executor(), own.clone().share(),
                             *peer.public_identity(), std::move(sock), candidate::LocalCandidates::from({}),
                             std::make_shared<SharedGeo>());
    };
    Agent a = make(*id_a, *id_b, sock_a);
    Agent b = make(*id_b, *id_a, sock_b);
    // Each agent starts Running; its first tick may already have failed it.
    const AgentState initial_a = a.state();
    // Subscribed after the state was read. A change to Failed between the two calls is missing
    // from the queue, and the list below then reads Running, Running, Connected, which still ends
    // as required.
    auto states_a = a.subscribe_state();
    const AgentState initial_b = b.state();
    auto states_b = b.subscribe_state();
    // The loops keep a plain pointer to their agent, so the agents are declared first and outlive
    // these handles.
    runtime::ScopedTask recv_a = runtime::spawn(rt.executor(), receive_loop(sock_a, &a));
    runtime::ScopedTask recv_b = runtime::spawn(rt.executor(), receive_loop(sock_b, &b));

    // The port has to be the 4000 that open_in binds, or the checks would reach no socket.
    auto host = [](const char* ip_text) {
        const SocketAddr at(ip::make_address(ip_text), 4000);
        return candidate::Candidate{candidate::address_id(at), candidate::CandidateType::Host, 0x7E7FFFFF, at, {}};
    };
    ASSERT_TRUE(a.set_remote_candidates({host("198.18.0.2")}));
    ASSERT_TRUE(b.set_remote_candidates({host("198.18.0.1")}));

    bool both = false;
    // Waits in real time, at most 1000 rounds of 10 ms, about 10 s, and stops as soon as both are
    // Connected.
    for (int i = 0; i < 1000 && !both; ++i) {
        both = a.state() == AgentState::Connected && b.state() == AgentState::Connected;
        if (!both)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(both) << "a: " << to_string(a.state()) << ", b: " << to_string(b.state());
    EXPECT_EQ(a.endpoint(), SocketAddr(ip::make_address("198.18.0.2"), 4000));
    EXPECT_EQ(b.endpoint(), SocketAddr(ip::make_address("198.18.0.1"), 4000));
    // The one-read view agrees with the single readers.
    for (const Agent* agent : {&a, &b}) {
        const SelectedLink link = agent->selected();
        EXPECT_EQ(link.state, AgentState::Connected);
        EXPECT_EQ(link.endpoint, agent->endpoint());
        EXPECT_EQ(link.latency, agent->latency());
        EXPECT_EQ(link.location, agent->location_prefer());
    }

    // From the initial Running the states end in Running -> Connected (a
    // Failed -> Running from a first tick that ran before the candidates may
    // come first).
    for (auto [initial, rx] : {std::pair{initial_a, &states_a}, std::pair{initial_b, &states_b}}) {
        // A subscriber gets only changes made after it subscribed, so the state read earlier is
        // put in front. Without it a direct Running -> Connected would leave a single entry.
        std::vector<AgentState> seen{initial};
        for (int i = 0; i < 16; ++i) {
            auto v = rx->try_recv();
            if (!v)
                break;
            seen.push_back(*v);
        }
        // Has to be an ASSERT: with fewer than two entries the index size() - 2 below would wrap
        // around.
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[seen.size() - 2], AgentState::Running);
        EXPECT_EQ(seen.back(), AgentState::Connected);
    }
    // Ends every task (agents, receive loops) before the sockets go.
    rt.stop();
}

}  // namespace
