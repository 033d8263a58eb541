// Per-frame cost of the ACL: classification plus the inbound decision for rule lists
// of 1, 16 and 256 rules, the connection-tracking table from 1 to 8 threads (and the
// same table under other locks), and the ways of reading a swappable rule list on
// the packet path (std::atomic<std::shared_ptr>, a mutex, SnapshotPtr read and
// load, and FilterEngine, which reads through a SnapshotPtr).

#include <benchmark/benchmark.h>
#include <oneapi/tbb/mutex.h>
#include <tbb/spin_mutex.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarnwick_core/acl.hpp"
#include "tarnwick_core/snapshot_ptr.hpp"
#include "tarnwick_testing/frames.hpp"

namespace {

namespace frames = tarnwick_testing::frames;
using namespace tarnwick_core::acl;
using protocol::PacketMeta;
using tarnwick_core::config::network::AclAction;
using tarnwick_core::config::network::AclEntry;
using tarnwick_core::ethernet::IPProtocol;

// n rules of which only the last one opens anything: n - 1 denies of unrelated
// sources, then Allow * -> 10.1.0.0/16 port 22. A frame that is decided by the rules
// scans all n of them.
Filters rule_list(int n) {
    std::vector<AclEntry> entries;
    for (int i = 0; i + 1 < n; ++i) {
        AclEntry e;
        e.source = "192.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/32";
        e.destination = "*";
        e.action = AclAction::Deny;
        entries.push_back(e);
    }
    AclEntry allow;
    allow.source = "*";
    allow.destination = "10.1.0.0/16";
    allow.destination_ports = {{22, 22}};
    allow.action = AclAction::Allow;
    entries.push_back(allow);
    return *Filters::try_from(entries);
}

frames::Ipv4Frame ip_of(frames::Ipv4Bytes src, frames::Ipv4Bytes dst) {
    frames::Ipv4Frame f;
    f.src = src;
    f.dst = dst;
    return f;
}

enum FrameKind { kSynScans = 0, kUdpUntracked = 1, kTcpEstablished = 2, kUdpTracked = 3 };

frames::Bytes frame_of(int kind) {
    const auto ip = ip_of({10, 0, 0, 1}, {10, 1, 0, 1});
    const std::vector<std::uint8_t> payload(1200, 0xab);
    switch (kind) {
        case kSynScans:
            return frames::tcp(ip, 40000, 22, frames::kSyn);
        case kUdpUntracked:
            return frames::udp(ip, 40000, 22, payload);
        case kTcpEstablished:
            return frames::tcp(ip, 40000, 22, frames::kAck, payload);
        default:
            return frames::udp(ip_of({198, 18, 7, 7}, {10, 1, 0, 1}), 53, 40001, payload);
    }
}

const char* kind_name(int kind) {
    switch (kind) {
        case kSynScans:
            return "tcp_syn";
        case kUdpUntracked:
            return "udp_untracked";
        case kTcpEstablished:
            return "tcp_established";
        default:
            return "udp_tracked";
    }
}

// classification + inbound decision, per frame.
void BM_ClassifyAndFilterIn(benchmark::State& state) {
    const int rules = static_cast<int>(state.range(0));
    const int kind = static_cast<int>(state.range(1));
    FilterEngine engine;
    engine.set_rules(rule_list(rules));
    const frames::Bytes frame = frame_of(kind);
    if (kind == kUdpTracked) {
        // This device sent to 198.18.7.7:53 from port 40001.
        engine.run_filter_out(
            *PacketMeta::parse_ethernet(frames::udp(ip_of({10, 1, 0, 1}, {198, 18, 7, 7}), 40001, 53)));
    }
    state.SetLabel(kind_name(kind));
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame.data());
        const auto meta = PacketMeta::parse_ethernet(frame);
        const bool deliver = !meta || engine.run_filter_in(*meta);
        benchmark::DoNotOptimize(deliver);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassifyAndFilterIn)
    ->ArgsProduct({{1, 16, 256}, {kSynScans, kUdpUntracked, kTcpEstablished, kUdpTracked}});

// classification + outbound step (records the UDP flow), per frame.
void BM_ClassifyAndFilterOut(benchmark::State& state) {
    FilterEngine engine;
    const frames::Bytes frame = frames::udp(ip_of({10, 1, 0, 1}, {198, 18, 9, 9}), 40002, 53);
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame.data());
        const auto meta = PacketMeta::parse_ethernet(frame);
        benchmark::DoNotOptimize(engine.run_filter_out(*meta));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassifyAndFilterOut);

// CONNTRACK: each thread records flows of its own (cycling through 1024 of them, so
// the table is full and evicting once the threads together exceed 4096) and looks
// up a flow per insert. Items are insert+lookup pairs.
void BM_ConntrackInsertLookup(benchmark::State& state) {
    const auto t = static_cast<std::uint32_t>(state.thread_index());
    std::uint32_t i = 0;
    for (auto _ : state) {
        const CTuple flow{SocketAddrV4{Ipv4Addr(0xC6120000u | (t << 10) | (i & 1023)), 53},
                          SocketAddrV4{Ipv4Addr(0x0A000001u), static_cast<std::uint16_t>(40000 + t)}};
        CONNTRACK.insert(flow);
        const CTuple probe{SocketAddrV4{Ipv4Addr(0xC6120000u | (t << 10) | ((i * 7) & 1023)), 53}, flow.local};
        benchmark::DoNotOptimize(CONNTRACK.contains(probe));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConntrackInsertLookup)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// The same table shape under other locks, to see what the lock costs when threads
// collide: std::mutex sleeps in the kernel when contended (a system call is ~1 us on
// this kind of machine), tbb::mutex spins a little first, tbb::spin_mutex (what
// CONNTRACK uses) spins with backoff and then yields.
struct FlowHash {
    std::uint64_t operator()(std::uint64_t k) const {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdULL;
        return k ^ (k >> 33);
    }
};

template <typename Lock>
void BM_LruUnderLock(benchmark::State& state) {
    static Lock lock;
    static tarnwick_core::LruSet<std::uint64_t, FlowHash, 4096> set;
    const auto t = static_cast<std::uint64_t>(state.thread_index());
    std::uint64_t i = 0;
    for (auto _ : state) {
        {
            std::lock_guard guard(lock);
            set.insert(t << 32 | (i & 1023));
        }
        {
            std::lock_guard guard(lock);
            benchmark::DoNotOptimize(set.contains(t << 32 | ((i * 7) & 1023)));
        }
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_LruUnderLock, std::mutex)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_LruUnderLock, tbb::spin_mutex)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_LruUnderLock, tbb::mutex)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Reading the rule list on the packet path: the same decision (a TCP SYN against a
// one-rule list) with the list read three ways, from 1 to 8 threads, while no swap
// happens (the common case).
const PacketMeta& syn_meta() {
    static const PacketMeta meta = *PacketMeta::parse_ethernet(frame_of(kSynScans));
    return meta;
}

struct AtomicSharedPtrCell {
    std::atomic<std::shared_ptr<const Filters>> current{std::make_shared<const Filters>(rule_list(1))};
    bool decide(const PacketMeta& m) const {
        const auto list = current.load(std::memory_order_acquire);
        return list->matches(m, m.dst, m.protocol);
    }
};

struct MutexCell {
    mutable std::mutex mutex;
    std::shared_ptr<const Filters> current = std::make_shared<const Filters>(rule_list(1));
    bool decide(const PacketMeta& m) const {
        std::shared_ptr<const Filters> list;
        {
            std::lock_guard lock(mutex);
            list = current;
        }
        return list->matches(m, m.dst, m.protocol);
    }
};

// SnapshotPtr, read through a guard (no reference counting) and through load() (a
// shared_ptr copy, as ArcSwap::load gives).
struct SnapshotReadCell {
    tarnwick_core::SnapshotPtr<const Filters> current{std::make_shared<const Filters>(rule_list(1))};
    bool decide(const PacketMeta& m) const { return current.read()->matches(m, m.dst, m.protocol); }
};

struct SnapshotLoadCell {
    tarnwick_core::SnapshotPtr<const Filters> current{std::make_shared<const Filters>(rule_list(1))};
    bool decide(const PacketMeta& m) const {
        const auto list = current.load();
        return list->matches(m, m.dst, m.protocol);
    }
};

template <typename Cell>
void BM_ReadRuleList(benchmark::State& state) {
    static Cell cell;
    const PacketMeta& meta = syn_meta();
    for (auto _ : state) {
        benchmark::DoNotOptimize(cell.decide(meta));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_ReadRuleList, AtomicSharedPtrCell)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ReadRuleList, MutexCell)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ReadRuleList, SnapshotReadCell)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ReadRuleList, SnapshotLoadCell)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// A sealing thread reads the key of each peer it seals for: 256 SnapshotPtrs read in
// turn, more than a thread's cache holds (128 slots), so some reads miss.
void BM_ReadManySnapshotPtrs(benchmark::State& state) {
    static std::vector<std::unique_ptr<tarnwick_core::SnapshotPtr<const int>>> ptrs = [] {
        std::vector<std::unique_ptr<tarnwick_core::SnapshotPtr<const int>>> v;
        for (int i = 0; i < 256; ++i)
            v.push_back(std::make_unique<tarnwick_core::SnapshotPtr<const int>>(std::make_shared<const int>(i)));
        return v;
    }();
    const auto n = static_cast<std::size_t>(state.range(0));
    std::size_t i = static_cast<std::size_t>(state.thread_index());
    for (auto _ : state) {
        benchmark::DoNotOptimize(*ptrs[i % n]->read());
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadManySnapshotPtrs)->Arg(16)->Arg(256)->Threads(1)->Threads(8)->UseRealTime();

// FilterEngine as built: one SnapshotPtr read per decision.
void BM_ReadRuleList_FilterEngine(benchmark::State& state) {
    static FilterEngine engine;
    static std::once_flag once;
    std::call_once(once, [] { engine.set_rules(rule_list(1)); });
    const PacketMeta& meta = syn_meta();
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine.run_filter_in(meta));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadRuleList_FilterEngine)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
