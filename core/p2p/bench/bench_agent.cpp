// Cost of the agent's timer pass over a full check list and of answering one
// binding request (signature check, reply encoding and signing included).

#include <benchmark/benchmark.h>

#include <memory>

#include "agent_inner.hpp"
#include "tarnwick_core/p2p/candidate_id.hpp"

namespace {

using namespace tarnwick_core::p2p;
using namespace tarnwick_core::p2p::agent;
using namespace std::chrono_literals;

class NullSender final : public DatagramSender {
public:
    std::expected<void, error::Error> send(const SendTag&, std::vector<std::uint8_t> d, const SocketAddr&) override {
        bytes += d.size();
        return {};
    }
    std::size_t bytes = 0;
};
class NullObserver final : public AgentObserver {
public:
    void on_state(AgentState) override {}
    void on_selection(const SocketAddr&, std::uint32_t, location::LocationPreferExt) override {}
    void on_path_stale() override {}
};
class Counter final : public RandomSource {
public:
    // Counts up from 1, so every fixture draws the same sequence and runs stay comparable.
    std::uint64_t next_u64() override { return ++n; }
    std::uint64_t n = 0;
};

// Member order matters: members initialise in declaration order, and the inner agent is built from
// the identities, random source, sender and observer above it.
struct Fixture {
    tarnwick_identity::Identity own = *tarnwick_identity::Identity::generate();
    tarnwick_identity::Identity peer = *tarnwick_identity::Identity::generate();
    Counter random;
    NullSender sender;
    NullObserver observer;
    AgentInner inner{AgentInnerConfig{own.clone().share(), *peer.public_identity(),
                                      candidate::LocalCandidates::from({}), std::make_shared<SharedGeo>(), nullptr},
                     random, sender, observer};
    TimePoint now = TimePoint{} + 24h;

    // 15 x 15 = 225 remote candidates, every pair answered and nominated.
    explicit Fixture(bool controlled) {
        inner.set_role_for_test(controlled, 1);
        candidate::CandidateSet set;
        for (int a = 0; a < 15; ++a)
            for (int p = 0; p < 15; ++p) {
                SocketAddr at(
                    boost::asio::ip::make_address_v4(0xC6120000u + static_cast<std::uint32_t>(a * 16 + p + 1)),
                    static_cast<std::uint16_t>(4000 + p));
                set.insert(candidate::Candidate{candidate::address_id(at),
                                                candidate::CandidateType::Host,
                                                0x7E7FFFFFu - static_cast<std::uint32_t>(a * 15 + p),
                                                at,
                                                {}});
            }
        inner.set_remote_candidate(now, set);
        // Runs after the candidates are set, because that call supplies the pairs changed here.
        for (auto& p : inner.pairs_for_test()) {
            p.pair.state = candidate::PairState::Succeed;
            p.pair.nominated = true;
            p.transaction.keep_alive = true;
            p.transaction.keep_alive_deadline = now + 1000000h;
            // An hour ahead of a clock that the idle benchmark never moves.
            p.transaction.next = now + 1h;
        }
        inner.tick(now);
    }
};

// Nothing due: the scan, the selection and the park decision.
void BM_TickIdle225(benchmark::State& state) {
    Fixture f(false);
    for (auto _ : state)
        benchmark::DoNotOptimize(f.inner.tick(f.now));
}
BENCHMARK(BM_TickIdle225);

// Every pair due for a keep-alive: 225 signed requests per tick.
void BM_TickAllKeepAlives225(benchmark::State& state) {
    Fixture f(false);
    for (auto _ : state) {
        f.now += 6001ms;
        benchmark::DoNotOptimize(f.inner.tick(f.now));
    }
    // Derived from 225 per tick rather than counted by the sender, so it must change with the
    // candidate grid: 1000 ticks in 0.5 s show as 450000.
    state.counters["datagrams/s"] =
        benchmark::Counter(225.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TickAllKeepAlives225)->Unit(benchmark::kMicrosecond);

// One request from a known address: verify, reply (encode + sign), no triggered check.
void BM_HandleRequest(benchmark::State& state) {
    Fixture f(true);
    const auto& target = f.inner.pairs().front();
    const message::BindMessage msg{42, message::BindRequest{0x6E7FFFFF, false, 7, std::nullopt}};
    const auto bytes = msg.to_bytes();
    // Signed with the key whose public half the agent was given, over the exact bytes passed in;
    // changing the message means encoding and signing again.
    const auto sig = *f.peer.sign(bytes);
    const SocketAddr from = target.remote_address();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.inner.handle_input(f.now, msg, from, bytes, sig));
}
BENCHMARK(BM_HandleRequest)->Unit(benchmark::kMicrosecond);

// For scale: the Ed25519 check and signature inside one handled request.
void BM_VerifyAndSign(benchmark::State& state) {
    Fixture f(true);
    const message::BindMessage msg{42, message::BindRequest{0x6E7FFFFF, false, 7, std::nullopt}};
    const auto bytes = msg.to_bytes();
    const auto sig = *f.peer.sign(bytes);
    const auto peer = *f.peer.public_identity();
    for (auto _ : state) {
        benchmark::DoNotOptimize(peer.verify(bytes, sig));
        benchmark::DoNotOptimize(f.own.sign(bytes));
    }
}
BENCHMARK(BM_VerifyAndSign)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main, so it stays outside the unnamed namespace; the benchmarks above register
// themselves during static initialisation.
BENCHMARK_MAIN();
