// One device with many peers: what holding them costs the device.
//
// The device is what the daemon runs per login: the core object (Tarnwick::auto_:
// topology, P2P manager with one connectivity agent per peer, relay link manager,
// receive pipeline) over the in-memory transport, and one joined network whose
// configuration lists N peers, each with one host candidate. Four relays in two
// groups answer the relay handshakes, and every peer reports relay status, so
// each peer has single- and two-relay options as well as its direct link.
//
// The peers are simulated in the same process as cheaply as the fixtures allow:
// one connectivity agent each (the production agent with the peer's identity) on
// an io_context run by one thread of its own, all behind one address; a small
// task hands them what arrives there, as the P2P manager would. The relays are
// tasks on that thread too. Only the device's threads are measured: process CPU
// time minus that thread's and the benchmark thread's.
//
// Every timer runs on one ManualClock (agents, relay pings, path worker, the
// network's P2P subscription pass, the relay-status sync): the benchmark thread
// steps it by 10 ms and after each step lets real time pass until the other
// threads are nearly idle, so that "60 s of idle" is 60 s of virtual time with
// every keep-alive and relay ping that it holds, and no check times out only
// because the machine had not yet answered it.
//
// BM_Scale/<peers>, one iteration each; counters:
//   idle_cpu_pct     device CPU over 60 s of virtual time, % of one core
//                    (peers_idle_cpu_pct: the simulated side's, for comparison:
//                    it signs and checks as many binding messages)
//   rss_mb           resident memory growth from before the device joined the
//                    network to after the idle minute (simulated peers included,
//                    made beforehand; run one size per process for clean figures)
//   recompute_ms     one path computation for every peer (mean of 20;
//                    recompute_median_ms: their median, which a pass that
//                    lost its core to another process does not move)
//   connect_ms       real time from joining the network until every agent of
//                    the device is Connected; connect_cpu_ms is the device CPU
//                    in that time, connect_virtual_ms the virtual time it took

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pthread.h>
#include <time.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <benchmark/benchmark.h>

#include "logger/logger.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "tarnwick_core/orb/orb.hpp"
#include "tarnwick_core/p2p/agent.hpp"
#include "tarnwick_core/p2p/candidate_id.hpp"
#include "tarnwick_core/p2p/message.hpp"
#include "tarnwick_core/tarnwick.hpp"
#include "tarnwick_core/transport/memory.hpp"
#include "tarnwick_protocol/packet.hpp"
#include "tarnwick_testing/providers.hpp"

namespace {

using namespace std::chrono_literals;
namespace p2p = tarnwick_core::p2p;
namespace cfg = tarnwick_core::config;
using tarnwick_core::MemoryHub;
using tarnwick_core::MemoryTransport;
using tarnwick_core::SocketAddr;
using tarnwick_identity::Identity;
using tarnwick_identity::id::DeviceID;
using tarnwick_protocol::Buff;

const tarnwick_protocol::NetId kNet{{0x0a, 0x0b, 0x0c, 0x0d}};
constexpr std::uint32_t kHostPriority = 0x7E7FFFFF;
constexpr auto kStep = 10ms;
constexpr auto kStepPause = 1ms;
constexpr auto kIdle = 60s;

SocketAddr addr(const char* ip, std::uint16_t port) {
    return SocketAddr(boost::asio::ip::make_address(ip), port);
}
const SocketAddr kDeviceAddr = addr("198.18.0.1", 41641);
const SocketAddr kPeersAddr = addr("198.18.0.2", 41641);

p2p::candidate::Candidate host(const SocketAddr& a) {
    return p2p::candidate::Candidate{p2p::candidate::address_id(a), p2p::candidate::CandidateType::Host,
                                     kHostPriority, a, {}};
}

// --- measuring ---------------------------------------------------------------------------

double cpu_seconds(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double rss_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// --- the simulated side: peers and relays on one thread ----------------------------------

struct Relay {
    std::uint32_t id;
    SocketAddr address;
};
const Relay kRelays[] = {{11, addr("198.18.1.1", 7000)},
                         {12, addr("198.18.1.2", 7000)},
                         {21, addr("198.18.1.3", 7000)},
                         {22, addr("198.18.1.4", 7000)}};

using PeerAgents = std::unordered_map<DeviceID, std::shared_ptr<p2p::Agent>>;

// Hands each binding message to the agent of the peer it is meant for.
runtime::Task<void> serve_peers(MemoryTransport socket, std::shared_ptr<const PeerAgents> agents) {
    std::vector<Buff> buffs;
    std::vector<std::size_t> lens(32);
    std::vector<SocketAddr> sources;
    for (;;) {
        buffs.clear();
        for (std::size_t i = 0; i < lens.size(); ++i)
            buffs.push_back(Buff::with_capacity(2048));
        sources.clear();
        auto got = co_await socket.recv_many(buffs, lens, sources);
        if (!got)
            co_return;
        for (std::size_t i = 0; i < *got; ++i) {
            auto header = tarnwick_protocol::decode_header(buffs[i]);
            if (!header || header->kind != tarnwick_protocol::PacketKind::Binding)
                continue;
            auto binding = tarnwick_protocol::Binding::decode(buffs[i]);
            if (!binding)
                continue;
            auto it = agents->find(header->dst);
            if (it == agents->end())
                continue;
            auto msg = p2p::message::BindMessage::read(binding->message.span());
            if (!msg)
                continue;
            const auto bytes = binding->message.span();
            const auto sig = binding->signature.span();
            (void)it->second->handle_input(std::move(*msg), sources[i], {bytes.begin(), bytes.end()},
                                           {sig.begin(), sig.end()});
        }
    }
}

void put_be(std::uint8_t* at, std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i, v >>= 8)
        at[i] = static_cast<std::uint8_t>(v);
}

// Answers every handshake with a reply carrying its sequence number.
runtime::Task<void> serve_relay(MemoryTransport socket, std::uint32_t orb_id) {
    std::vector<Buff> buffs;
    std::vector<std::size_t> lens(32);
    std::vector<SocketAddr> sources;
    std::uint64_t counter = 1;
    constexpr std::size_t kHeader = tarnwick_protocol::kHeaderSize;
    for (;;) {
        buffs.clear();
        for (std::size_t i = 0; i < lens.size(); ++i)
            buffs.push_back(Buff::with_capacity(512));
        sources.clear();
        auto got = co_await socket.recv_many(buffs, lens, sources);
        if (!got)
            co_return;
        for (std::size_t i = 0; i < *got; ++i) {
            const std::uint8_t* in = buffs[i].data();
            if (lens[i] < kHeader + 8 || in[8] != 2)
                continue;
            std::vector<std::uint8_t> reply(kHeader + 13, 0);
            put_be(reply.data(), (counter++) | 0xE000000000000000ULL, 8);
            reply[8] = 3;
            std::memcpy(reply.data() + 14, in + 9, 5);
            put_be(reply.data() + 19, orb_id, 4);
            std::memcpy(reply.data() + 23, in + 19, 8);
            (void)co_await socket.send(reply, sources[i]);
        }
    }
}

class SimulatedSide {
public:
    SimulatedSide(MemoryHub& hub, const tarnwick_identity::PublicIdentity& device, std::size_t peers,
                  const runtime::Clock& clock)
        : work_(boost::asio::make_work_guard(io_)) {
        auto socket = hub.bind(kPeersAddr).value();
        auto shared = std::make_shared<MemoryTransport>(socket);
        auto locals = p2p::candidate::LocalCandidates::from({host(kPeersAddr)});
        auto agents = std::make_shared<PeerAgents>();
        for (std::size_t i = 0; i < peers; ++i) {
            identities_.push_back(Identity::generate().value());
            auto own = identities_.back().clone().share();
            auto agent = std::make_shared<p2p::Agent>(
                p2p::Agent::create(io_.get_executor(), own, device, shared, locals,
                                   std::make_shared<p2p::SharedGeo>(), p2p::AgentOptions{&clock, {}, nullptr}));
            agents->emplace(identities_.back().public_identity().value().id(), std::move(agent));
        }
        agents_ = agents;
        tasks_.push_back(runtime::spawn(io_.get_executor(), serve_peers(socket, agents)));
        for (const auto& relay : kRelays)
            tasks_.push_back(runtime::spawn(io_.get_executor(), serve_relay(hub.bind(relay.address).value(), relay.id)));
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SimulatedSide() {
        for (const auto& [id, agent] : *agents_)
            agent->stop();
        for (const auto& t : tasks_)
            t.abort();
        // The tasks wait in the hub's queues, which belong to the device's
        // runtime: they must have unwound before that runtime goes.
        for (int i = 0; i < 5000; ++i) {
            if (std::all_of(tasks_.begin(), tasks_.end(), [](const auto& t) { return t.is_finished(); }))
                break;
            std::this_thread::sleep_for(1ms);
        }
        work_.reset();
        io_.stop();
        thread_.join();
    }

    // Every peer starts checking toward the device.
    void start() const {
        for (const auto& [id, agent] : *agents_)
            (void)agent->set_remote_candidates({host(kDeviceAddr)});
    }
    double cpu() const {
        clockid_t id{};
        pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &id);
        return cpu_seconds(id);
    }
    const std::vector<Identity>& identities() const { return identities_; }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<Identity> identities_;
    std::shared_ptr<const PeerAgents> agents_;
    std::vector<runtime::TaskHandle> tasks_;
    std::thread thread_;
};

// --- configuration ----------------------------------------------------------------------

cfg::network::PeerInfo info_of(const Identity& who) {
    auto pub = who.public_identity().value();
    cfg::network::PeerInfo info;
    info.id = pub.id();
    info.public_key.assign(pub.sign_raw().begin(), pub.sign_raw().end());
    info.encryption_key.assign(pub.derive_raw().begin(), pub.derive_raw().end());
    cfg::client::Candidate c;
    c.address = kPeersAddr;
    c.id = p2p::candidate::address_id(kPeersAddr);
    c.priority = kHostPriority;
    c.typ = cfg::client::CandidateType::Host;
    info.candidates.push_back(c);
    return info;
}

cfg::OrbDirectory directory() {
    auto orb = [](const Relay& r) { return cfg::orb::OrbConfig{r.id, {cfg::orb::OrbEndpoint{"isp", r.address}}}; };
    cfg::OrbDirectory d;
    d.groups.push_back(cfg::orb::OrbGroupConfig{1, {orb(kRelays[0]), orb(kRelays[1])}, true});
    d.groups.push_back(cfg::orb::OrbGroupConfig{2, {orb(kRelays[2]), orb(kRelays[3])}, true});
    d.latencies = {{11, 21, 30}, {11, 22, 35}, {12, 21, 40}, {12, 22, 45}};
    return d;
}

std::vector<cfg::client::ClientOrbStatus> relay_reports(const SimulatedSide& side) {
    std::vector<cfg::client::ClientOrbStatus> reports;
    for (const auto& who : side.identities()) {
        cfg::client::ClientOrbStatus r;
        r.id = who.public_identity().value().id();
        r.status = {cfg::orb::OrbGroupStatus{1, {{11, 20, true}, {12, 25, true}}, 20},
                    cfg::orb::OrbGroupStatus{2, {{21, 15, true}, {22, 18, true}}, 15}};
        reports.push_back(std::move(r));
    }
    return reports;
}

// --- the benchmark ----------------------------------------------------------------------

struct DeviceCpu {
    const SimulatedSide& side;
    // The device's threads: everything but the simulated side's and this one's.
    double operator()() const {
        return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - side.cpu() - cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    }
};

// CPU time of every thread but the calling one.
double others_cpu() {
    return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
}

// Moves virtual time on by one step, then lets real time pass until the other
// threads are nearly idle again (at most 200 pauses), so that virtual time
// never runs ahead of the work it causes: a check answered late only because
// the machine was still busy would time out and be sent again.
void step(runtime::ManualClock& clock) {
    clock.advance(kStep);
    for (int i = 0; i < 200; ++i) {
        const double before = others_cpu();
        std::this_thread::sleep_for(kStepPause);
        const double busy = others_cpu() - before;
        if (busy < 0.25 * std::chrono::duration<double>(kStepPause).count())
            break;
    }
}

void BM_Scale(benchmark::State& state) {
    logger::set_level(logger::Level::Error);
    const auto peers = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto clock = std::make_shared<runtime::ManualClock>();
        runtime::Runtime rt(2);
        MemoryHub hub(rt.executor());
        auto identity = Identity::generate().value().share();
        SimulatedSide side(hub, identity->public_identity().value(), peers, *clock);
        const DeviceCpu device_cpu{side};
        auto configr = std::make_shared<tarnwick_testing::FakeConfigr>();
        configr->push_orbs(directory());

        const double rss_before = rss_mb();
        auto socket = hub.bind(kDeviceAddr).value();
        tarnwick_core::tarnwick::CoreOptions options;
        options.p2p.server_probing = false;
        options.p2p.upnp = false;
        options.p2p.agent_clock = clock.get();
        options.p2p.host_candidates = std::vector<p2p::candidate::Candidate>{host(kDeviceAddr)};
        options.clock = clock;
        options.topology.orb = tarnwick_core::orb::OrbRelay::create(
            rt.executor(), identity, tarnwick_core::transport::share(socket),
            tarnwick_core::orb::OrbRelay::Options{tarnwick_core::orb::kPingPeriod, clock.get()});
        auto [core, receive] = tarnwick_core::tarnwick::Tarnwick::auto_(rt.executor(), identity, socket, configr,
                                                                         std::move(options));
        runtime::ScopedTask receive_task = runtime::spawn(rt.executor(), std::move(receive));

        cfg::network::NetworkConfig config;
        config.id = kNet;
        for (const auto& who : side.identities())
            config.peers.push_back(info_of(who));
        configr->set_config(std::move(config));

        // Bring-up: join, let the peers check, step until every agent is Connected.
        const auto wall0 = std::chrono::steady_clock::now();
        const double cpu0 = device_cpu();
        const auto virtual0 = clock->now();
        auto network = core.connect(kNet).value();
        side.start();
        bool reports_sent = false;
        std::size_t connected = 0;
        for (int i = 0; i < 12000 && connected < peers; ++i) {
            step(*clock);
            if (!reports_sent && configr->open_orb_status_streams() > 0) {
                configr->push_orb_status(relay_reports(side));
                reports_sent = true;
            }
            const auto table = core.topology().peers();
            connected = 0;
            for (const auto& [id, peer] : *table)
                connected += peer->agent && peer->agent->state() == p2p::AgentState::Connected;
        }
        const auto wall1 = std::chrono::steady_clock::now();
        const double cpu1 = device_cpu();
        const auto virtual1 = clock->now();
        if (connected < peers) {
            std::size_t by_state[3] = {0, 0, 0};
            for (const auto& [id, peer] : *core.topology().peers())
                if (peer->agent)
                    ++by_state[static_cast<int>(peer->agent->state()) % 3];
            std::fprintf(stderr, "peers %zu: %zu connected; states %zu/%zu/%zu\n", core.topology().peers()->size(),
                         connected, by_state[0], by_state[1], by_state[2]);
            state.SkipWithError("not every agent reached Connected");
        }

        // Idle: settle for 6 s, then one minute of keep-alives and relay pings.
        for (int i = 0; i < 600; ++i)
            step(*clock);
        const double idle0 = device_cpu();
        const double peers_idle0 = side.cpu();
        if (std::getenv("BENCH_SCALE_MARK_IDLE"))
            std::fprintf(stderr, "idle minute starts\n");
        for (auto t = 0ms; t < kIdle; t += kStep)
            step(*clock);
        const double idle1 = device_cpu();
        const double peers_idle1 = side.cpu();
        const double rss_after = rss_mb();

        // One path computation for every peer.
        std::vector<DeviceID> ids;
        for (const auto& who : side.identities())
            ids.push_back(who.public_identity().value().id());
        const tarnwick_core::path::OverrideMap overrides;
        constexpr int kPasses = 20;
        using ms = std::chrono::duration<double, std::milli>;
        std::vector<double> pass_ms;
        std::size_t computed = 0;
        for (int i = 0; i < kPasses; ++i) {
            const auto p0 = std::chrono::steady_clock::now();
            computed += core.topology().compute_paths_with_orb(ids, overrides).size();
            pass_ms.push_back(ms(std::chrono::steady_clock::now() - p0).count());
        }
        benchmark::DoNotOptimize(computed);
        const double recompute_mean = [&] {
            double sum = 0;
            for (const double v : pass_ms)
                sum += v;
            return sum / kPasses;
        }();
        std::nth_element(pass_ms.begin(), pass_ms.begin() + kPasses / 2, pass_ms.end());
        const double recompute_median = pass_ms[kPasses / 2];

        state.counters["idle_cpu_pct"] = (idle1 - idle0) / std::chrono::duration<double>(kIdle).count() * 100.0;
        state.counters["peers_idle_cpu_pct"] =
            (peers_idle1 - peers_idle0) / std::chrono::duration<double>(kIdle).count() * 100.0;
        state.counters["rss_mb"] = rss_after - rss_before;
        state.counters["recompute_ms"] = recompute_mean;
        state.counters["recompute_median_ms"] = recompute_median;
        state.counters["connect_ms"] = ms(wall1 - wall0).count();
        state.counters["connect_cpu_ms"] = (cpu1 - cpu0) * 1e3;
        state.counters["connect_virtual_ms"] = ms(virtual1 - virtual0).count();
        state.counters["connected"] = static_cast<double>(connected);

        network.stop();
        core.topology().stop();
        receive_task = {};
        rt.stop();
    }
}

BENCHMARK(BM_Scale)
    ->ArgNames({"peers"})
    ->Arg(100)
    ->Arg(300)
    ->Arg(1000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
