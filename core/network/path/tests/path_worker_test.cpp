// The path worker: requests taken together are merged into one pass, each peer
// computed once; a pass keeps the entries it did not compute; the pause runs on
// the injected clock; the worker ends when its queue closes.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "tarnwick_core/network/path_worker.hpp"
#include "tarnwick_testing/eventually.hpp"
#include "tarnwick_testing/topology_paths.hpp"

namespace {

using namespace tarnwick_core::network;
using tarnwick_core::path::Path;
using tarnwick_core::path::PathMeta;
using tarnwick_testing::PathTopology;

const DeviceID kA{{1, 0, 0, 0, 1}};
const DeviceID kB{{1, 0, 0, 0, 2}};
const DeviceID kC{{1, 0, 0, 0, 3}};

TEST(MergeRequests, EachIdOnceInFirstSeenOrder) {
    // The last request brings kA again after kC; it is skipped because seen spans all requests,
    // not just one. The empty request adds nothing.
    const std::vector<PathRequest> requests{{kA}, {kA, kB}, {kB}, {}, {kC, kA}};
    EXPECT_EQ(merge_requests(requests), (std::vector<DeviceID>{kA, kB, kC}));
    EXPECT_TRUE(merge_requests({}).empty());
}

// Records the id list of each pass. The worker's task adds while the test body reads, so both
// sides take the mutex.
class PassLog {
public:
    void add(std::span<const DeviceID> ids) {
        std::lock_guard lock(mutex_);
        // The ids are copied because the span points into a vector local to one turn of the
        // worker's loop.
        passes_.emplace_back(ids.begin(), ids.end());
    }
    std::vector<std::vector<DeviceID>> passes() const {
        std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, so a caller can compare it while later passes are
        // being added.
        return passes_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<DeviceID>> passes_;
};

TEST(PathWorker, QueuedRequestsMakeOnePassThenItPausesOnTheClock) {
    runtime::Runtime rt(1);
    auto clock = std::make_shared<runtime::ManualClock>();
    auto log = std::make_shared<PassLog>();
    auto [tx, rx] = runtime::channel<PathRequest>(rt.executor(), kPathRequestQueue);
    // All three are queued before the worker is spawned, so its first take finds them together;
    // sent afterwards, they could be split over two passes.
    for (const PathRequest& r : {PathRequest{kA}, PathRequest{kA, kB}, PathRequest{kB}})
        ASSERT_TRUE(tx.try_send(r).has_value());

    auto pass = [log](std::span<const DeviceID> ids) {
        log->add(ids);
    };
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The lambda captures nothing and takes all it needs as parameters. Coroutine parameters are
    // moved into the coroutine's frame, while captures stay in the lambda object, which may be
    // gone when the task resumes.
    auto body = [](runtime::Receiver<PathRequest> requests, PathPass p, std::shared_ptr<const runtime::Clock> c,
                   std::shared_ptr<std::atomic<bool>> finished) -> runtime::Task<void> {
        co_await path_worker(std::move(requests), std::move(p), std::move(c), std::chrono::seconds(1));
        // Reached only when path_worker returns, so the flag tells a finished worker from one that
        // is merely parked.
        finished->store(true);
    };
    runtime::ScopedTask task = runtime::spawn(rt.executor(), body(std::move(rx), pass, clock, done));

    // One pass over A and B; then the worker waits on the clock.
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return clock->waiters() == 1; }));
    // The worker sleeps only after its pass has returned, so one waiter on the clock means the log
    // is complete up to here.
    EXPECT_EQ(log->passes(), (std::vector<std::vector<DeviceID>>{{kA, kB}}));

    // A request during the pause waits for it.
    ASSERT_TRUE(tx.try_send(PathRequest{kC}).has_value());
    // The deadline is 1 s after the first pass on a clock that moves only by advance, so 999 ms
    // stops just short of it.
    clock->advance(std::chrono::milliseconds(999));
    EXPECT_EQ(log->passes().size(), 1u);  // still parked: nothing can run until the pause ends
    // Brings the total to exactly 1 s, which has to be enough to end the pause.
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return log->passes().size() == 2; }));
    EXPECT_EQ(log->passes().back(), (std::vector<DeviceID>{kC}));

    // Closing the queue ends the worker once its pause is over.
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return clock->waiters() == 1; }));
    // Assigning an empty sender drops the one that held the queue open. The worker is already
    // parked and notices the closure only at its next take.
    tx = runtime::Sender<PathRequest>();
    // Must follow the wait for a parked worker: a clock advanced before the worker computed its
    // deadline would leave that deadline 1 s ahead, with nothing left to reach it.
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return done->load(); }));
}

TEST(PathWorker, APassTakesAtMostThirtyTwoRequests) {
    runtime::Runtime rt(1);
    auto clock = std::make_shared<runtime::ManualClock>();
    auto log = std::make_shared<PassLog>();
    auto [tx, rx] = runtime::channel<PathRequest>(rt.executor(), kPathRequestQueue);
    // 40 requests of one peer each: the first pass takes 32 of them, the next the rest.
    std::vector<DeviceID> ids;
    for (std::uint8_t i = 0; i < 40; ++i) {
        // The last byte makes each id distinct, so merging removes none and the number of ids in a
        // pass equals the number of requests taken. All 40 fit in the queue's 128 slots.
        ids.push_back(DeviceID{{2, 0, 0, 0, i}});
        ASSERT_TRUE(tx.try_send(PathRequest{ids.back()}).has_value());
    }
    auto pass = [log](std::span<const DeviceID> taken) {
        log->add(taken);
    };
    auto body = [](runtime::Receiver<PathRequest> requests, PathPass p,
                   std::shared_ptr<const runtime::Clock> c) -> runtime::Task<void> {
        co_await path_worker(std::move(requests), std::move(p), std::move(c), std::chrono::seconds(1));
    };
    runtime::ScopedTask task = runtime::spawn(rt.executor(), body(std::move(rx), pass, clock));
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return clock->waiters() == 1; }));
    ASSERT_EQ(log->passes().size(), 1u);
    // Ids 0 to 31 in sending order, which checks both the limit and the FIFO order.
    EXPECT_EQ(log->passes()[0], std::vector<DeviceID>(ids.begin(), ids.begin() + kPathRequestTake));
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return log->passes().size() == 2; }));
    // The remaining eight, ids 32 to 39, taken in one go after the pause.
    EXPECT_EQ(log->passes()[1], std::vector<DeviceID>(ids.begin() + kPathRequestTake, ids.end()));
}

TEST(PathWorker, PassReplacesComputedPathsAndKeepsTheRest) {
    runtime::Runtime rt(1);
    PathTopology world(rt.executor());
    const auto relay = PathTopology::addr("198.18.1.1", 9000);
    // Gives relay 1 an endpoint, which the overridden peer's path is expected to carry below.
    world.set_relays({{1, relay}});
    const DeviceID known = world.add_peer();
    const DeviceID overridden = world.add_peer();
    const DeviceID untouched = world.add_peer();
    // Never added to the topology, so computing it yields no result even though it is requested.
    const DeviceID stranger{{0xee, 0, 0, 0, 1}};

    // The old entries hold values that can be told apart from computed ones, so an entry that was
    // wrongly replaced or dropped shows up in the comparisons.
    const Path old_untouched{untouched, PathMeta::direct(), relay};
    const Path old_stranger{stranger, PathMeta::orb(7), relay};
    tarnwick_core::SnapshotPtr<const PathMap> paths(std::make_shared<const PathMap>(PathMap{
        {known, Path{known, PathMeta::direct(), relay}}, {untouched, old_untouched}, {stranger, old_stranger}}));
    std::mutex overrides_mutex;
    // Names a peer that has no entry in the starting table, so its path has to be inserted rather
    // than replaced.
    const OverrideMap overrides{{overridden, PathMeta::orb(1)}};

    const std::vector<DeviceID> ids{known, overridden, stranger};
    // Calls the pass directly, without worker or queue. PathTables holds references, so the table,
    // mutex and overrides must outlive the call.
    update_paths({paths, overrides_mutex, overrides}, world.topology(), ids);
    // Loaded after the pass, since the pass stores a new map and leaves the earlier one as it was.
    const auto table = paths.load();
    // Three starting entries plus the newly inserted one for the overridden peer.
    ASSERT_EQ(table->size(), 4u);
    EXPECT_EQ(table->at(known), (Path{known, PathMeta::automatic(), std::nullopt}));  // no options, not connected
    EXPECT_EQ(table->at(overridden), (Path{overridden, PathMeta::orb(1), relay}));
    EXPECT_EQ(table->at(untouched), old_untouched);  // not requested
    EXPECT_EQ(table->at(stranger), old_stranger);    // unknown to the topology
}

}  // namespace
