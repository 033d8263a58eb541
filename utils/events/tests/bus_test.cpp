// Process-wide buses: fan-out, lag reporting and sends without listeners.
#include "events/bus.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace events {
namespace {

using Got = std::expected<int, runtime::RecvError>;

// Keeps only a pointer, so the receiver must outlive the task. Errors are collected like values,
// so a lag notice uses up one of the `n` receives.
runtime::Task<std::vector<Got>> receive_n(runtime::BroadcastReceiver<int>* rx, int n) {
    std::vector<Got> out;
    for (int i = 0; i < n; ++i) {
        Got g = co_await rx->recv();
        out.push_back(g);
    }
    co_return out;
}

TEST(Bus, SleepingSubscriberIsToldItLostOneThenGetsTheNewest16) {
    runtime::Runtime rt(2);
    Bus<int> bus;
    auto rx = bus.subscribe();
    for (int i = 1; i <= 17; ++i)
        ASSERT_TRUE(bus.send(i).has_value());
    // The 17th send pushes value 1 out of the 16 slots: one notice with count 1, then 2 to 17,
    // which makes 17 receives.
    std::vector<Got> expect{std::unexpected(runtime::RecvError{runtime::RecvError::Lagged, 1})};
    for (int i = 2; i <= 17; ++i)
        expect.push_back(i);
    EXPECT_EQ(rt.block_on(receive_n(&rx, 17)), expect);
    EXPECT_EQ(rx.try_recv(), Got(std::unexpected(runtime::RecvError{runtime::RecvError::Empty, 0})));
}

TEST(Bus, SendWithoutSubscribersOnlyReportsIt) {
    Bus<std::string> bus;
    EXPECT_FALSE(bus.send("nobody").has_value());
    auto a = bus.subscribe();
    auto b = bus.subscribe();
    // A successful send returns the number of receivers; the fallback 0 makes a failure show up as
    // a mismatch.
    EXPECT_EQ(bus.send("both").value_or(0), 2u);
    EXPECT_EQ(a.try_recv().value_or(""), "both");
    EXPECT_EQ(b.try_recv().value_or(""), "both");
}

// Declared but never defined: a tag only selects an instantiation of global(), and each
// instantiation has its own static bus.
struct TagA;
struct TagB;

TEST(Bus, GlobalBusIsOnePerTag) {
    auto& a = Bus<Unit>::global<TagA>();
    EXPECT_EQ(&a, &Bus<Unit>::global<TagA>());
    EXPECT_NE(static_cast<void*>(&a), static_cast<void*>(&Bus<Unit>::global<TagB>()));
    auto rx = a.subscribe();
    EXPECT_TRUE(a.send(Unit{}).has_value());
    EXPECT_TRUE(rx.try_recv().has_value());
}

}  // namespace
}  // namespace events
