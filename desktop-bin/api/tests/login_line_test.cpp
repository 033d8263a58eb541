// The login line: its decisions as a table, and the waiting shell with
// clients that go away.
#include "tarnwick/api/login_line.hpp"

#include "runtime/runtime.hpp"
#include "tarnwick_testing/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace tarnwick::api;

namespace {

constexpr Uid kRoot = 0;
constexpr Uid kNobody = 65534;
constexpr Uid kDesktop = 1000;

}  // namespace

TEST(LoginLine, QueueDecisions) {
    enum class Op : std::uint8_t { Arrive, Leave };
    struct Step {
        const char* label;
        Op op;
        std::uint64_t arg;  // Arrive: the caller; Leave: the ticket
        std::uint64_t want;  // Arrive: the ticket, 0 refused; Leave: the next ticket, 0 none
        bool runs = false;   // Arrive: at once
    };
    const Step steps[] = {
        {"the first runs at once", Op::Arrive, kNobody, 1, true},
        {"a second of the account waits", Op::Arrive, kNobody, 2},
        {"a third of the account is refused", Op::Arrive, kNobody, 0},
        {"another account waits too", Op::Arrive, kDesktop, 3},
        {"root runs beside another account's", Op::Arrive, kRoot, 4, true},
        {"a second of root's waits for root's", Op::Arrive, kRoot, 5},
        {"root has one waiting as well", Op::Arrive, kRoot, 0},
        {"the other account's ends: root's runs, the others wait", Op::Leave, 1, 0},
        {"still one of the account waiting", Op::Arrive, kNobody, 0},
        {"a waiting one leaves: nothing starts", Op::Leave, 2, 0},
        {"its account may wait again", Op::Arrive, kNobody, 6},
        {"root's ends: root's waiting one goes ahead", Op::Leave, 4, 5},
        {"root's last ends: the others in arrival order", Op::Leave, 5, 3},
        {"an unknown ticket changes nothing", Op::Leave, 99, 0},
        {"root's arriving later runs at once again", Op::Arrive, kRoot, 7, true},
        {"the other's ends while root's runs: nothing starts", Op::Leave, 3, 0},
        {"root's ends: the last of the others", Op::Leave, 7, 6},
        {"the last ends: the line is free", Op::Leave, 6, 0},
        {"and the next runs at once", Op::Arrive, kDesktop, 8, true},
    };
    LoginQueue q;
    for (const Step& s : steps) {
        if (s.op == Op::Arrive) {
            const auto got = q.arrive(static_cast<Uid>(s.arg));
            if (s.want == 0) {
                EXPECT_FALSE(got.has_value()) << s.label;
            } else {
                ASSERT_TRUE(got.has_value()) << s.label;
                EXPECT_EQ(got->ticket, s.want) << s.label;
                EXPECT_EQ(got->runs, s.runs) << s.label;
            }
        } else {
            const auto next = q.leave(s.arg);
            EXPECT_EQ(next.value_or(0), s.want) << s.label;
        }
    }
    EXPECT_EQ(q.running_other(), std::optional<LoginQueue::Ticket>(8));
    EXPECT_EQ(q.running_root(), std::nullopt);
    EXPECT_EQ(q.waiting(), 0u);
}

namespace {

// One login's way through the line, watched from the test's thread.
struct Entry {
    enum State : int { Waiting, In, Refused, Left };
    std::atomic<int> state{Waiting};
    std::mutex mutex;
    std::optional<LoginLine::Place> place;  // guarded by mutex

    void leave() {
        std::lock_guard lock(mutex);
        place.reset();
    }
};

runtime::Task<void> enter(std::shared_ptr<LoginLine> line, Uid caller, ClientGone client_gone,
                          std::shared_ptr<Entry> entry) {
    auto got = co_await line->enter(caller, std::move(client_gone));
    if (!got) {
        entry->state = got.error() == LineRefusal::AccountWaits ? Entry::Refused : Entry::Left;
        co_return;
    }
    std::lock_guard lock(entry->mutex);
    entry->place = std::move(*got);
    entry->state = Entry::In;
}

}  // namespace

// Logins whose clients have gone leave the line without their turn; root's
// waiting login goes ahead of another account's; a login that has its turn
// keeps it when its client goes.
TEST(LoginLine, GoneCallersLeaveAndRootGoesFirst) {
    runtime::Runtime rt(2);
    auto line = std::make_shared<LoginLine>();
    std::vector<runtime::TaskHandle> tasks;
    auto start = [&](Uid caller, ClientGone client_gone = {}) {
        auto e = std::make_shared<Entry>();
        tasks.push_back(runtime::spawn(rt.executor(), enter(line, caller, std::move(client_gone), e)));
        return e;
    };
    using tarnwick_testing::eventually;
    auto is = [](const std::shared_ptr<Entry>& e, int state) { return eventually([&] { return e->state == state; }); };

    auto waiting = [&](std::size_t n) { return eventually([&] { return line->waiting() == n; }); };

    // Root's runs first: another root login waits for it, and so do others.
    auto [first_present, first_gone] = ClientGone::make();
    auto first = start(kRoot, first_gone);
    ASSERT_TRUE(is(first, Entry::In));
    // The running login's client goes: it keeps its turn.
    first_present = {};

    auto [leaving_present, leaving_gone] = ClientGone::make();
    auto gone = start(kNobody, leaving_gone);
    ASSERT_TRUE(waiting(1));
    ASSERT_TRUE(is(start(kNobody), Entry::Refused));  // one of the account waits already
    auto desktop = start(kDesktop);
    ASSERT_TRUE(waiting(2));
    leaving_present = {};
    ASSERT_TRUE(is(gone, Entry::Left));
    EXPECT_EQ(line->waiting(), 1u);
    // Gone from the line: its account may wait again.
    auto again = start(kNobody);
    ASSERT_TRUE(waiting(2));
    auto root = start(kRoot);
    ASSERT_TRUE(waiting(3));

    // The probe: root's turn comes first when the running login ends, so
    // every decision above was taken by then.
    first->leave();
    ASSERT_TRUE(is(root, Entry::In));
    EXPECT_EQ(desktop->state, Entry::Waiting);
    EXPECT_EQ(again->state, Entry::Waiting);
    root->leave();
    ASSERT_TRUE(is(desktop, Entry::In));
    EXPECT_EQ(again->state, Entry::Waiting);
    desktop->leave();
    ASSERT_TRUE(is(again, Entry::In));
    again->leave();
    EXPECT_EQ(gone->state, Entry::Left);

    // The line is free again: the next one runs at once.
    ASSERT_TRUE(is(start(kDesktop), Entry::In));
    for (auto& t : tasks)
        t.abort();
    rt.stop();
}

// A waiting login that is cancelled (its connection aborted) leaves the line
// too, and the turn goes past it.
TEST(LoginLine, CancelledWaiterLeavesTheLine) {
    runtime::Runtime rt(2);
    auto line = std::make_shared<LoginLine>();
    auto running = std::make_shared<Entry>();
    auto cancelled = std::make_shared<Entry>();
    auto next = std::make_shared<Entry>();
    auto a = runtime::spawn(rt.executor(), enter(line, kRoot, {}, running));
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return running->state == Entry::In; }));
    auto b = runtime::spawn(rt.executor(), enter(line, kNobody, {}, cancelled));
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return line->waiting() == 1; }));
    auto c = runtime::spawn(rt.executor(), enter(line, kDesktop, {}, next));
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return line->waiting() == 2; }));
    b.abort();
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return line->waiting() == 1; }));
    running->leave();
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return next->state == Entry::In; }));
    EXPECT_EQ(cancelled->state, Entry::Waiting);
    next->leave();
    c.abort();
    a.abort();
    rt.stop();
}
