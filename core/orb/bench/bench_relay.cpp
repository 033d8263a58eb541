// Relay link costs: taking one handshake reply, one ping cycle over 100
// endpoints (100 signatures and sends to a socket that completes at once), and
// lookup_address as the packet path reads it, alone and while another thread
// pings and publishes snapshots the whole time.

#include <atomic>
#include <exception>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "../tests/orb_support.hpp"
#include "inner.hpp"
#include "logger/logger.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarnwick_core::orb;
using namespace orb_test;

// Completes every send at once and keeps nothing.
class NullSocket final : public tarnwick_core::transport::DatagramSocket {
public:
    asio::awaitable<tarnwick_core::IoResult<std::size_t>> send(std::span<const std::uint8_t> bytes,
                                                               SocketAddr) override {
        co_return bytes.size();
    }
    asio::awaitable<tarnwick_core::IoResult<std::size_t>> recv_many(std::span<tarnwick_protocol::Buff>,
                                                                    std::span<std::size_t>,
                                                                    std::vector<SocketAddr>&) override {
        co_return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
    }
    std::optional<std::uint16_t> local_port() const override { return std::nullopt; }
};

// 10 groups of 10 orbs with one endpoint each.
std::vector<OrbGroupConfig> hundred_endpoints() {
    std::vector<OrbGroupConfig> groups;
    for (std::uint32_t g = 0; g < 10; ++g) {
        std::vector<OrbConfig> orbs;
        for (std::uint32_t o = 0; o < 10; ++o)
            orbs.push_back(orb(g * 100 + o, {addr("198.18.0.2", static_cast<std::uint16_t>(4000 + g * 10 + o))}));
        groups.push_back(group(g, std::move(orbs)));
    }
    return groups;
}

struct Relay {
    runtime::SteadyClock clock;
    std::shared_ptr<SharedSnapshot> snapshot = std::make_shared<SharedSnapshot>();
    Inner inner{make_identity(), std::make_shared<NullSocket>(), snapshot, clock};
    asio::io_context io;

    void ping() {
        inner.prepare_ping(clock.now());
        std::vector<std::uint32_t> ids;
        for (const auto& kv : inner.groups())
            ids.push_back(kv.first);
        asio::co_spawn(io, inner.send_handshakes(std::move(ids)), [](std::exception_ptr e, auto) {
            if (e)
                std::rethrow_exception(e);
        });
        io.restart();
        io.run();
    }
};

void BM_ProcessHandshake(benchmark::State& state) {
    logger::set_level(logger::Level::Warn);
    Relay r;
    r.inner.patch_orbs({group(1, {orb(10, {addr("198.18.0.2", 4001)})})});
    auto& ep = r.inner.groups_for_test().at(1).orbs.at(10).endpoints[0];
    const SocketAddr source = ep.endpoint.address;
    for (auto _ : state) {
        ep.sent_at = r.clock.now();  // a handshake outstanding, as after a ping
        auto done = r.inner.process_handshake(source, {10, ep.seq, 0}, r.clock.now());
        benchmark::DoNotOptimize(done);
    }
}
BENCHMARK(BM_ProcessHandshake);

void BM_PingCycle100Endpoints(benchmark::State& state) {
    logger::set_level(logger::Level::Warn);
    Relay r;
    r.inner.patch_orbs(hundred_endpoints());
    for (auto _ : state) {
        r.ping();
        r.inner.publish_snapshot();
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_PingCycle100Endpoints)->Unit(benchmark::kMillisecond);

// A relay whose group 3 has a reachable best orb, published.
struct Published {
    Relay r;
    OrbRelay handle{runtime::channel<Event>(16).first, r.snapshot};
    Published() {
        r.inner.patch_orbs(hundred_endpoints());
        for (auto& [gid, g] : r.inner.groups_for_test())
            for (auto& [oid, o] : g.orbs)
                o.reachable = true;
        r.inner.prepare_ping(r.clock.now());
        for (auto& [gid, g] : r.inner.groups_for_test())
            g.best->reachable = true;
        r.inner.publish_snapshot();
    }
};

void BM_LookupAddress(benchmark::State& state) {
    static Published* p = nullptr;
    if (state.thread_index() == 0) {
        logger::set_level(logger::Level::Warn);
        p = new Published();
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(p->handle.lookup_address(3));
    if (state.thread_index() == 0) {
        delete p;
        p = nullptr;
    }
}
BENCHMARK(BM_LookupAddress)->Threads(1)->Threads(4);

// The same while a relay task pings 100 endpoints and publishes without pause.
void BM_LookupAddressWhilePinging(benchmark::State& state) {
    logger::set_level(logger::Level::Warn);
    Published p;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> cycles{0};
    std::thread task([&] {
        // Task state of its own, publishing into the same snapshot as fast as it can.
        const auto& clock = runtime::SteadyClock::instance();
        Inner pinger(make_identity(), std::make_shared<NullSocket>(), p.r.snapshot, clock);
        pinger.patch_orbs(hundred_endpoints());
        while (!stop.load()) {
            pinger.prepare_ping(clock.now());
            pinger.publish_snapshot();
            cycles.fetch_add(1);
        }
    });
    for (auto _ : state)
        benchmark::DoNotOptimize(p.handle.lookup_address(3));
    stop = true;
    task.join();
    state.counters["publishes"] = static_cast<double>(cycles.load());
}
BENCHMARK(BM_LookupAddressWhilePinging);

}  // namespace

BENCHMARK_MAIN();
