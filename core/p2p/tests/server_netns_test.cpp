// P2P server probing across a real NAT: a device behind a masquerading router
// probes the fake P2P server in the public namespace through its overlay UDP
// socket, and learns the NAT's mapped address as its server-reflexive candidate.
// The rounds after the first run on a manual clock that the tests step; a
// round has run once the server's last_sent is the clock's time.

#include "tarnwick_testing/build_tree.hpp"
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "logger/logger.hpp"
#include "runtime/runtime.hpp"
#include "tarnwick_core/p2p/server_gather.hpp"
#include "tarnwick_core/transport/udp.hpp"
#include "tarnwick_protocol/packet.hpp"
#include "tarnwick_testing/nat_topology.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarnwick_core::p2p;
using candidate::CandidateType;
using candidate::LocalCandidates;
using tarnwick_core::UdpTransport;
using tarnwick_testing::NatTopology;
using tarnwick_testing::NsProcess;
using SocketAddr = candidate::SocketAddr;
namespace ip = boost::asio::ip;

#define REQUIRE_ROOT()                \
    if (!tarnwick_testing::is_root()) \
    GTEST_SKIP() << "needs root for network namespaces"

class UdpSocket final : public tarnwick_core::transport::DatagramSocket {
public:
    explicit UdpSocket(UdpTransport t) : t_(std::move(t)) {}
    boost::asio::awaitable<tarnwick_core::IoResult<std::size_t>> send(std::span<const std::uint8_t> bytes,
                                                                      SocketAddr dst) override {
        auto sent = co_await t_.send(bytes, dst);
        co_return sent;
    }
    boost::asio::awaitable<tarnwick_core::IoResult<std::size_t>> recv_many(std::span<tarnwick_protocol::Buff> buffs,
                                                                           std::span<std::size_t> lens,
                                                                           std::vector<SocketAddr>& sources) override {
        auto got = co_await t_.recv_many(buffs, lens, sources);
        co_return got;
    }
    std::optional<std::uint16_t> local_port() const override { return t_.local_port(); }

private:
    UdpTransport t_;
};

// What the receive loop handed to the probing.
struct Outcomes {
    std::mutex lock;
    std::vector<server::Answer> answers;

    std::size_t size() {
        std::lock_guard g(lock);
        return answers.size();
    }
};

// The part of the control-packet dispatch that concerns P2P servers: Binding
// responses from the zero DeviceID go to handle_input.
runtime::Task<void> receive_answers(std::shared_ptr<UdpSocket> socket, server::ServerGather gather,
                                    std::shared_ptr<Outcomes> out) {
    std::vector<tarnwick_protocol::Buff> buffs;
    buffs.push_back(tarnwick_protocol::Buff::with_capacity(2048));
    std::vector<std::size_t> lens(1);
    for (;;) {
        std::vector<SocketAddr> sources;
        auto got = co_await socket->recv_many(buffs, lens, sources);
        if (!got || *got == 0)
            co_return;
        auto& buf = buffs[0];
        auto header = tarnwick_protocol::decode_header(buf);
        if (!header || header->kind != tarnwick_protocol::PacketKind::Binding)
            continue;
        auto body = tarnwick_protocol::Binding::decode(buf);
        if (!body || !body->device.is_zero())
            continue;
        auto msg = message::BindMessage::decode(body->message.span());
        if (!msg)
            continue;
        const auto answer = gather.handle_input(*msg, sources[0]);
        std::lock_guard g(out->lock);
        out->answers.push_back(answer);
    }
}

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct Device {
    std::shared_ptr<UdpSocket> socket;
    std::uint16_t port = 0;
    LocalCandidates local = LocalCandidates::from({});
};

// The overlay socket of device A, created inside its namespace.
Device open_device(NatTopology& topo, runtime::Runtime& rt) {
    auto created = topo.a().device.run(
        [&rt] { return UdpTransport::create(rt.executor(), SocketAddr(ip::address_v4::any(), 0)); });
    EXPECT_TRUE(created) << created.error();
    EXPECT_TRUE(*created) << created->error().message();
    Device d;
    d.port = created.value()->local_port().value_or(0);
    d.socket = std::make_shared<UdpSocket>(std::move(created.value().value()));
    const SocketAddr host(ip::make_address(topo.a().device_ip), d.port);
    d.local = LocalCandidates::from({candidate::Candidate{1, CandidateType::Host, 0, host, {}}});
    return d;
}

NsProcess start_server(NatTopology& topo, std::vector<std::string> extra) {
    std::vector<std::string> argv{tarnwick_testing::build_file(FAKE_P2P_SERVER), "--listen", std::string(NatTopology::kServiceIp) + ":3479",
                                  "--max-seconds", "60"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto server = NsProcess::start(topo.public_ns(), argv);
    EXPECT_TRUE(server) << server.error();
    EXPECT_TRUE(server->wait_for_line("fake p2p server listening", 10s));
    return std::move(*server);
}

server::Settings settings() {
    server::Settings s;
    s.addresses = {SocketAddr(ip::make_address(std::string(NatTopology::kServiceIp)), server::kServerPort)};
    return s;
}

TEST(ServerGatherNetns, ServerReflexiveCandidateIsTheNatsMappedAddress) {
    REQUIRE_ROOT();
    auto topo = NatTopology::create();
    ASSERT_TRUE(topo) << topo.error();
    auto fake = start_server(*topo, {});
    runtime::Runtime rt(2);
    auto device = open_device(*topo, rt);
    ASSERT_NE(device.port, 0);

    auto gather = server::ServerGather::create(rt.executor(), {}, device.local, device.socket, settings());
    auto outcomes = std::make_shared<Outcomes>();
    runtime::ScopedTask receiver = runtime::spawn(rt.executor(), receive_answers(device.socket, gather, outcomes));

    const auto srflx = [&device] {
        return device.local.find([](const auto& c) { return c.typ == CandidateType::ServerReflexive; });
    };
    ASSERT_TRUE(eventually([&] { return srflx().has_value(); }, 10s));
    const auto c = *srflx();
    // The server saw the router's public address, and that is the candidate.
    const auto seen = fake.wait_for_line("probe from", 1s);
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, "probe from " + tarnwick_core::config::to_string(c.address) + " transaction " +
                         std::to_string(gather.servers()[0].transaction_id));
    EXPECT_EQ(c.address.address(), ip::make_address(topo->a().router_public_ip));
    EXPECT_NE(c.address.address(), ip::make_address(topo->a().device_ip));
    EXPECT_EQ(c.id, gather.servers()[0].id);
    EXPECT_EQ(outcomes->answers, std::vector{server::Answer::Accepted});

    gather.stop();
}

TEST(ServerGatherNetns, AnswerAfterThreeSecondsIsNotInserted) {
    REQUIRE_ROOT();
    auto topo = NatTopology::create();
    ASSERT_TRUE(topo) << topo.error();
    auto fake = start_server(*topo, {"--delay-ms", "3500"});
    runtime::Runtime rt(2);
    auto device = open_device(*topo, rt);

    auto gather = server::ServerGather::create(rt.executor(), {}, device.local, device.socket, settings());
    auto outcomes = std::make_shared<Outcomes>();
    runtime::ScopedTask receiver = runtime::spawn(rt.executor(), receive_answers(device.socket, gather, outcomes));

    ASSERT_TRUE(eventually([&] { return outcomes->size() > 0; }, 10s));
    EXPECT_EQ(outcomes->answers, std::vector{server::Answer::Late});
    EXPECT_FALSE(device.local.find([](const auto& c) { return c.typ == CandidateType::ServerReflexive; }));
    gather.stop();
}

// A device behind NAT A probing on `clock`, with its answers received.
struct Probing {
    Device device;
    server::ServerGather gather;
    std::shared_ptr<Outcomes> outcomes;
    runtime::ScopedTask receiver;

    Probing(NatTopology& topo, runtime::Runtime& rt, const runtime::Clock& clock)
        : device(open_device(topo, rt)), gather(start(rt, device, clock)), outcomes(std::make_shared<Outcomes>()) {
        receiver = runtime::spawn(rt.executor(), receive_answers(device.socket, gather, outcomes));
    }
    static server::ServerGather start(runtime::Runtime& rt, const Device& d, const runtime::Clock& clock) {
        auto s = settings();
        s.clock = &clock;
        return server::ServerGather::create(rt.executor(), {}, d.local, d.socket, std::move(s));
    }
    std::optional<candidate::Candidate> srflx() const {
        return device.local.find([](const auto& c) { return c.typ == CandidateType::ServerReflexive; });
    }
    // Steps the clock by `d` and waits until the round due then has run.
    bool next_round(runtime::ManualClock& clock, runtime::Duration d) {
        clock.advance(d);
        return eventually([&] { return gather.servers().at(0).last_sent == clock.now(); }, 10s);
    }
};

TEST(ServerGatherNetns, LateAnswerWarnsInsertsNothingAndTheCandidateGoesAtTheNextProbe) {
    REQUIRE_ROOT();
    auto topo = NatTopology::create();
    ASSERT_TRUE(topo) << topo.error();
    // Each answer leaves the server 2 s (real time) after its probe; the test
    // moves the clock past the 3 s window meanwhile when it wants it late.
    std::optional<NsProcess> fake = start_server(*topo, {"--delay-ms", "2000"});
    // Declared first: it outlives the runtime, whose aborted tasks may still
    // read it while they end.
    runtime::ManualClock clock;
    runtime::Runtime rt(2);
    Probing p(*topo, rt, clock);

    // Round 1: answered within the window on the clock.
    ASSERT_TRUE(eventually([&] { return p.srflx().has_value(); }, 10s));
    const auto learned = *p.srflx();

    // Round 2: its answer arrives 3.5 s after the probe on the clock.
    logger::Capture log(logger::Level::Warn);
    ASSERT_TRUE(p.next_round(clock, server::kProbeInterval));
    clock.advance(3500ms);
    ASSERT_TRUE(eventually([&] { return p.outcomes->size() == 2; }, 10s));
    EXPECT_EQ(p.outcomes->answers, (std::vector{server::Answer::Accepted, server::Answer::Late}));
    EXPECT_TRUE(log.contains("WARN tarnwick_core::p2p: server-reflexive candidate " +
                             tarnwick_core::config::to_string(learned.address) + " timeout"));
    ASSERT_TRUE(p.srflx());
    EXPECT_EQ(p.device.local.get().size(), 2u) << "the late answer inserted nothing";

    // Round 3 withdraws the candidate (no server answers any more).
    fake.reset();
    ASSERT_TRUE(p.next_round(clock, server::kProbeInterval - 3500ms));
    EXPECT_FALSE(p.srflx());
    EXPECT_EQ(p.device.local.get().size(), 1u) << "the host candidate stays";
    p.gather.stop();
}

TEST(ServerGatherNetns, SilenceWithdrawsTheCandidateAtTheProbeAfterTheUnansweredOne) {
    REQUIRE_ROOT();
    auto topo = NatTopology::create();
    ASSERT_TRUE(topo) << topo.error();
    std::optional<NsProcess> fake = start_server(*topo, {});
    // Declared first: it outlives the runtime, whose aborted tasks may still
    // read it while they end.
    runtime::ManualClock clock;
    runtime::Runtime rt(2);
    Probing p(*topo, rt, clock);
    ASSERT_TRUE(eventually([&] { return p.srflx().has_value(); }, 10s));

    fake.reset();  // the server goes silent
    ASSERT_TRUE(p.next_round(clock, server::kProbeInterval));
    EXPECT_TRUE(p.srflx()) << "round 1 was answered in time";
    ASSERT_TRUE(p.next_round(clock, server::kProbeInterval));
    EXPECT_FALSE(p.srflx()) << "round 2 went unanswered";
    EXPECT_EQ(p.outcomes->answers, std::vector{server::Answer::Accepted});
    p.gather.stop();
}

}  // namespace
