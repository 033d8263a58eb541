// SnapshotPtr: load/store/swap as ArcSwap has them, guards that keep their value
// across stores, a thread cache shared by many instances, and readers and writers at
// once (run under ThreadSanitizer as well as the address sanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "tarnwick_core/snapshot_ptr.hpp"

namespace {

using tarnwick_core::SnapshotPtr;

// Counts live values, so a test can see when replaced ones are freed.
struct Tracked {
    static inline std::atomic<int> live{0};
    explicit Tracked(int v) : value(v) { live.fetch_add(1); }
    ~Tracked() {
        value = -1;
        live.fetch_sub(1);
    }
    int value;
};

TEST(SnapshotPtr, LoadStoreSwapLikeArcSwap) {
    SnapshotPtr<const int> empty;
    EXPECT_EQ(empty.load(), nullptr);
    EXPECT_FALSE(empty.read());

    SnapshotPtr<const int> ptr(std::make_shared<const int>(1));
    EXPECT_EQ(*ptr.load(), 1);
    EXPECT_EQ(*ptr.read(), 1);
    ptr.store(std::make_shared<const int>(2));
    EXPECT_EQ(*ptr.load(), 2);
    auto old = ptr.swap(std::make_shared<const int>(3));
    EXPECT_EQ(*old, 2);
    EXPECT_EQ(*ptr.read(), 3);

    SnapshotPtr<int> mutable_value(std::make_shared<int>(4));  // non-const T too
    *mutable_value.read() = 5;
    EXPECT_EQ(*mutable_value.load(), 5);
}

TEST(SnapshotPtr, HeldSnapshotsOutliveStoresAndReplacedValuesAreFreed) {
    const int before = Tracked::live.load();
    {
        SnapshotPtr<const Tracked> ptr(std::make_shared<const Tracked>(1));
        auto held = ptr.load();
        {
            auto guard = ptr.read();
            ptr.store(std::make_shared<const Tracked>(2));
            EXPECT_EQ(guard->value, 1);  // still the value it read
            EXPECT_EQ(ptr.read()->value, 2);
            EXPECT_EQ(guard->value, 1);
        }
        EXPECT_EQ(held->value, 1);
        held.reset();
        // The next read after a store drops this thread's stale copies (value 1 was
        // pinned by the guard when value 2 was read).
        ptr.store(std::make_shared<const Tracked>(3));
        EXPECT_EQ(ptr.read()->value, 3);
        EXPECT_EQ(Tracked::live.load(), before + 1);
        ptr.store(nullptr);
        EXPECT_EQ(ptr.load(), nullptr);  // the cache moves on to the null value
        EXPECT_EQ(Tracked::live.load(), before);
    }
    EXPECT_EQ(Tracked::live.load(), before);
}

// More instances than the cache has slots, read in turn and with guards held on
// many of them at once: every read gives its own instance's current value.
TEST(SnapshotPtr, ManyInstancesShareTheThreadCache) {
    constexpr int kInstances = 300;
    std::vector<std::unique_ptr<SnapshotPtr<const int>>> ptrs;
    for (int i = 0; i < kInstances; ++i)
        ptrs.push_back(std::make_unique<SnapshotPtr<const int>>(std::make_shared<const int>(i)));
    for (int round = 0; round < 3; ++round) {
        std::vector<tarnwick_core::Snapshot<const int>> guards;
        for (int i = 0; i < kInstances; ++i) {
            if (round == 1 && i % 7 == 0)
                ptrs[i]->store(std::make_shared<const int>(i + 1000));
            const int want = i + (round >= 1 && i % 7 == 0 ? 1000 : 0);
            ASSERT_EQ(*ptrs[i]->load(), want) << i;
            guards.push_back(ptrs[i]->read());  // pins slots: later reads fall back to copies
            ASSERT_EQ(*guards.back(), want) << i;
        }
        for (int i = 0; i < kInstances; ++i)
            ASSERT_EQ(*guards[i], i + (round >= 1 && i % 7 == 0 ? 1000 : 0)) << i;
    }
    // An instance that dies and one made in its storage never mix up their values.
    for (int i = 0; i < 50; ++i) {
        ptrs[0] = std::make_unique<SnapshotPtr<const int>>(std::make_shared<const int>(-i));
        ASSERT_EQ(*ptrs[0]->read(), -i);
    }
}

// A SnapshotPtr that goes takes its copies out of every thread's cache at once,
// also out of that of a thread that still runs but reads nothing more: an idle
// thread's cache must not keep a dead instance's value, and what it holds, alive.
TEST(SnapshotPtr, ADeadInstancesCopiesLeaveEveryThreadsCache) {
    const int before = Tracked::live.load();
    auto ptr = std::make_unique<SnapshotPtr<const Tracked>>(std::make_shared<const Tracked>(1));
    std::atomic<int> step{0};
    std::thread idle([&] {
        EXPECT_EQ(ptr->read()->value, 1);  // cached here, then the thread only waits
        step = 1;
        while (step.load() != 2)
            std::this_thread::yield();
    });
    while (step.load() != 1)
        std::this_thread::yield();
    EXPECT_EQ(ptr->load()->value, 1);  // and here
    ptr.reset();
    EXPECT_EQ(Tracked::live.load(), before);
    step = 2;
    idle.join();
}

// Readers on threads that come and go read while writers store: no value may be
// freed under a reader (sanitizers), each reader sees values of one writer in the
// order they were stored, and once the writers are done every reader sees the last.
TEST(SnapshotPtr, ConcurrentReadersAndWriters) {
    SnapshotPtr<const Tracked> a(std::make_shared<const Tracked>(0));
    SnapshotPtr<const Tracked> b(std::make_shared<const Tracked>(0));
    constexpr int kStores = 3000;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};

    auto reader = [&] {
        int last_a = 0;
        for (int i = 0; i < 20000 && !done.load(); ++i) {
            {
                auto guard = a.read();
                const int v = guard->value;
                if (v < last_a || v > kStores)
                    failures.fetch_add(1);
                last_a = v;
            }
            const auto held = b.load();
            if (held->value < 0)
                failures.fetch_add(1);
        }
        while (!done.load())
            std::this_thread::yield();
        if (a.read()->value != kStores || b.load()->value != kStores)
            failures.fetch_add(1);
    };
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back(reader);
    std::thread writer_a([&] {
        for (int i = 1; i <= kStores; ++i)
            a.store(std::make_shared<const Tracked>(i));
    });
    std::thread writer_b([&] {
        for (int i = 1; i <= kStores; ++i)
            (void)b.swap(std::make_shared<const Tracked>(i));
    });
    // Short-lived readers: their thread caches are made and torn down meanwhile.
    for (int t = 0; t < 20; ++t) {
        std::thread([&] {
            for (int i = 0; i < 200; ++i)
                (void)a.read()->value;
        }).join();
    }
    writer_a.join();
    writer_b.join();
    done = true;
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
