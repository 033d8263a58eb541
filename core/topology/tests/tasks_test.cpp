// The topology's tasks against the in-memory control plane (FakeConfigr), in
// virtual time (ManualClock): the relay-status sync, the relay-configuration
// task, the candidate upload, the report handling and Topology::stop.
//
// A task that waits on the clock is parked before the test advances it
// (clock waiters), so a step that is not yet due cannot run, and the tests
// never sleep to show that something did not happen.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "logger/logger.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "tarnwick_core/buses.hpp"
#include "tarnwick_core/orb/metrics.hpp"
#include "tarnwick_core/orb/orb.hpp"
#include "tarnwick_core/topology.hpp"
#include "tarnwick_core/topology_tasks.hpp"
#include "tarnwick_core/transport/memory.hpp"
#include "tarnwick_identity/identity.hpp"
#include "tarnwick_testing/eventually.hpp"
#include "tarnwick_testing/p2p.hpp"
#include "tarnwick_testing/providers.hpp"
#include "tasks.hpp"
#include "topology_inner.hpp"

namespace {

using namespace std::chrono_literals;
namespace config = tarnwick_core::config;
namespace orb = tarnwick_core::orb;
namespace topo = tarnwick_core::topology;
using config::client::ClientOrbStatus;
using config::orb::OrbGroupStatus;
using config::orb::OrbStatus;
using tarnwick_core::MemoryHub;
using tarnwick_core::MemoryTransport;
using tarnwick_core::SocketAddr;
using tarnwick_core::p2p::candidate::Candidate;
using tarnwick_core::p2p::candidate::CandidateSet;
using tarnwick_core::p2p::candidate::CandidateType;
using tarnwick_identity::Identity;
using tarnwick_identity::id::DeviceID;
using tarnwick_testing::eventually;
using tarnwick_testing::FakeConfigr;
using tarnwick_testing::ProviderOp;
using tarnwick_testing::p2p::RecordingManager;

SocketAddr addr(const char* ip, std::uint16_t port) {
    return SocketAddr(boost::asio::ip::make_address(ip), port);
}

OrbGroupStatus group(std::uint32_t id, std::uint32_t relay, std::uint32_t latency) {
    return {.id = id, .status = {OrbStatus{.id = relay, .latency = latency, .connected = true}}, .latency = latency};
}

// A candidate whose id is its port.
Candidate port_cand(CandidateType typ, const char* ip, std::uint16_t port, std::uint32_t priority = 1) {
    Candidate c;
    c.id = port;
    c.typ = typ;
    c.priority = priority;
    c.address = addr(ip, port);
    return c;
}

// The uploaded list as a set (the upload's order is the set's).
CandidateSet as_set(const std::vector<config::client::Candidate>& list) {
    CandidateSet set;
    for (const auto& uploaded : list) {
        Candidate c;
        c.typ = static_cast<CandidateType>(uploaded.typ);
        c.address = uploaded.address;
        set.insert(c);
    }
    return set;
}

// A topology over the in-memory transport whose relay link manager has no
// task: the test holds the relay's event queue and sets its snapshot.
class TasksTest : public ::testing::Test {
protected:
    TasksTest()
        : rt_(2),
          hub_(rt_.executor()),
          own_(*Identity::generate()),
          transport_(*hub_.bind(addr("198.18.0.1", 41641))),
          manager_(std::make_shared<RecordingManager>()),
          configr_(std::make_shared<FakeConfigr>()),
          clock_(std::make_shared<runtime::ManualClock>()),
          snapshot_(std::make_shared<orb::SharedSnapshot>()) {
        auto [tx, rx] = runtime::channel<orb::Event>(rt_.executor(), orb::kEventQueueSize);
        relay_events_ = std::move(rx);
        snapshot_->value.status = kOwnStatus;
        snapshot_->value.groups.emplace(1, orb::OrbGroup{.best = std::nullopt,
                                                         .orbs = {},
                                                         .latency_gauge = orb::group_latency_gauge(1),
                                                         .id = 1,
                                                         .latency = 10,
                                                         .multi_hop = false});
        relay_ = std::make_shared<orb::OrbRelay>(std::move(tx), snapshot_);
        topo::Options options;
        options.orb = relay_;
        topology_.emplace(
            topo::Topology::create(rt_.executor(), transport_, own_.clone().share(), manager_, std::move(options)));
    }
    ~TasksTest() override { topology_->stop(); }

    topo::Configuration tasks() const { return {*topology_, configr_, clock_}; }
    // Starts the relay-status sync alone.
    void start_sync() const { topology_->append_task(topo::sync_orb(topology_->inner(), configr_, clock_)); }
    // Waits until `n` tasks are parked on the clock.
    bool parked(std::size_t n = 1) const {
        return eventually([&] { return clock_->waiters() == n; });
    }
    std::size_t sent() const { return configr_->sent_orb_status().size(); }
    orb::Latencies latencies() const {
        return relay_->read_snapshot([](const orb::Snapshot& s) { return s.latencies; });
    }
    std::optional<config::orb::DeviceOrbStatus> options_for(const DeviceID& id) const {
        const auto& inner = *topology_->inner();
        std::shared_lock lock(inner.device_orb_status_lock);
        auto it = inner.device_orb_status.find(id);
        if (it == inner.device_orb_status.end())
            return std::nullopt;
        return it->second;
    }

    const std::vector<OrbGroupStatus> kOwnStatus{group(1, 3, 10)};
    runtime::Runtime rt_;
    MemoryHub hub_;
    Identity own_;
    MemoryTransport transport_;
    std::shared_ptr<RecordingManager> manager_;
    std::shared_ptr<FakeConfigr> configr_;
    std::shared_ptr<runtime::ManualClock> clock_;
    std::shared_ptr<orb::SharedSnapshot> snapshot_;
    std::shared_ptr<orb::OrbRelay> relay_;
    runtime::Receiver<orb::Event> relay_events_;
    std::optional<topo::Topology> topology_;
};

// --- relay-status sync -----------------------------------------------------------------

TEST_F(TasksTest, OwnStatusGoesOutAtOnceThenEveryFifteenSeconds) {
    start_sync();
    ASSERT_TRUE(eventually([&] { return sent() == 1; }));
    EXPECT_EQ(configr_->sent_orb_status().front(), kOwnStatus);
    EXPECT_EQ(configr_->orb_status_calls(), 1u);

    ASSERT_TRUE(parked());
    clock_->advance(14s);
    ASSERT_TRUE(parked());
    EXPECT_EQ(sent(), 1u);  // the tick at 15 s is not due: the task is still parked on it
    clock_->advance(1s);
    ASSERT_TRUE(eventually([&] { return sent() == 2; }));
    EXPECT_EQ(configr_->orb_status_calls(), 1u);
}

TEST_F(TasksTest, FailedOrEndedExchangeIsReopenedAfterFiveSeconds) {
    logger::Capture capture(logger::Level::Warn);
    struct Row {
        const char* label;
        std::chrono::seconds after;  // into the open exchange
        std::function<void(FakeConfigr&)> fail;
        const char* logged;
    };
    const Row rows[] = {
        {"error item at 2 s", 2s,
         [](FakeConfigr& c) {
             c.push_orb_status(std::unexpected(config::ConfigError::Other(std::string("rpc failed"))));
         },
         "ERROR tarnwick_core::topology: sync orb status failed error="},
        {"stream end at 11 s", 4s, [](FakeConfigr& c) { c.end_orb_status(); },
         "WARN tarnwick_core::topology: orb status stream closed"},
    };
    start_sync();
    ASSERT_TRUE(eventually([&] { return sent() == 1 && configr_->open_orb_status_streams() == 1; }));
    std::size_t calls = 1;
    for (const auto& row : rows) {
        ASSERT_TRUE(parked()) << row.label;
        clock_->advance(row.after);
        row.fail(*configr_);
        // Logged once the exchange stopped waiting on its tick; the next
        // wait on the clock is the pause.
        ASSERT_TRUE(eventually([&] { return capture.contains(row.logged); })) << row.label;
        ASSERT_TRUE(parked()) << row.label;
        clock_->advance(4999ms);
        ASSERT_TRUE(parked()) << row.label;
        EXPECT_EQ(configr_->orb_status_calls(), calls) << row.label << ": reopened before 5 s";
        clock_->advance(1ms);
        ++calls;
        ASSERT_TRUE(eventually([&] {
            return configr_->orb_status_calls() == calls && configr_->open_orb_status_streams() == 1;
        })) << row.label;
    }
    // The exchange reopened at 7 s waited for the tick of 15 s; the one
    // reopened at 16 s found that tick already due and sent at once.
    ASSERT_TRUE(eventually([&] { return sent() == 2; }));
}

TEST_F(TasksTest, AnExchangeThatCannotBeOpenedIsRetried) {
    configr_->fail_next(ProviderOp::OrbStatus, 1, config::ConfigError::Other(std::string("unavailable")));
    logger::Capture capture(logger::Level::Error);
    start_sync();
    // The failed call gives one error item and drops the outgoing stream; the
    // first tick is due at once too, and the fair wait takes either first.
    ASSERT_TRUE(eventually([&] {
        return capture.contains("ERROR tarnwick_core::topology: sync orb status failed") ||
               capture.contains("ERROR tarnwick_core::topology: send orb status failed");
    }));
    if (capture.contains("ERROR tarnwick_core::topology: sync orb status failed")) {
        // The error item: a pause first, and the tick still due afterwards.
        ASSERT_TRUE(parked());
        EXPECT_EQ(configr_->orb_status_calls(), 1u);
        clock_->advance(5s);
        ASSERT_TRUE(eventually([&] { return configr_->orb_status_calls() == 2 && sent() == 1; }));
    } else {
        // The closed outgoing stream: a new exchange at once; the list is gone.
        ASSERT_TRUE(eventually([&] { return configr_->orb_status_calls() == 2; }));
        EXPECT_EQ(sent(), 0u);
    }
}

TEST_F(TasksTest, AClosedOutgoingStreamReopensAtOnceAndDropsTheList) {
    logger::Capture capture(logger::Level::Error);
    start_sync();
    ASSERT_TRUE(eventually([&] { return sent() == 1 && configr_->orb_status_readers() == 1; }));
    configr_->drop_orb_status_outgoing();
    ASSERT_TRUE(eventually([&] { return configr_->orb_status_readers() == 0; }));
    ASSERT_TRUE(parked());
    clock_->advance(15s);
    ASSERT_TRUE(eventually([&] { return configr_->orb_status_calls() == 2 && configr_->orb_status_readers() == 1; }));
    EXPECT_TRUE(capture.contains("ERROR tarnwick_core::topology: send orb status failed"));
    // The list of the tick at 15 s is gone; the next goes out at 30 s.
    ASSERT_TRUE(parked());
    EXPECT_EQ(sent(), 1u);
    clock_->advance(15s);
    ASSERT_TRUE(eventually([&] { return sent() == 2; }));
}

TEST_F(TasksTest, NetworkChangeReopensAndSendsAtOnce) {
    start_sync();
    ASSERT_TRUE(eventually([&] { return sent() == 1; }));
    ASSERT_TRUE(eventually([] { return topo::NETWORK_CHANGE().receiver_count() == 1; }));
    ASSERT_TRUE(parked());
    clock_->advance(3s);
    ASSERT_TRUE(topo::NETWORK_CHANGE().send(events::Unit{}).has_value());
    ASSERT_TRUE(eventually([&] { return configr_->orb_status_calls() == 2 && sent() == 2; }));
    // The grid restarted at 3 s: the next status goes out at 18 s.
    ASSERT_TRUE(parked());
    clock_->advance(14s);
    ASSERT_TRUE(parked());
    EXPECT_EQ(sent(), 2u);
    clock_->advance(1s);
    ASSERT_TRUE(eventually([&] { return sent() == 3; }));
}

TEST_F(TasksTest, ReportsAreNegotiatedStoredAndAnnounced) {
    auto announced = topo::ORB_STATUS().subscribe();
    const DeviceID peer{{1, 2, 3, 4, 5}};
    start_sync();
    ASSERT_TRUE(eventually([&] { return configr_->open_orb_status_streams() == 1; }));
    const std::vector<ClientOrbStatus> report{{.status = {group(1, 3, 20)}, .id = peer}};
    configr_->push_orb_status(report);
    ASSERT_TRUE(eventually([&] { return options_for(peer).has_value(); }));
    EXPECT_EQ(options_for(peer)->simple.at(0).latency, 30u);
    std::optional<std::vector<ClientOrbStatus>> got;
    ASSERT_TRUE(eventually([&] {
        if (auto r = announced.try_recv())
            got = *r;
        return got.has_value();
    }));
    EXPECT_EQ(*got, report);
}

TEST_F(TasksTest, AReportNamingOnePeerKeepsTheOthersAndGoesOutOnTheBus) {
    auto announced = topo::ORB_STATUS().subscribe();
    const DeviceID a{{1, 1, 1, 1, 1}}, b{{2, 2, 2, 2, 2}};
    topology_->on_orb_status({{.status = {group(1, 3, 5)}, .id = a}, {.status = {group(1, 3, 7)}, .id = b}});
    const std::vector<ClientOrbStatus> only_a{{.status = {group(1, 3, 1)}, .id = a}};
    topology_->on_orb_status(only_a);
    EXPECT_EQ(options_for(a)->simple.at(0).latency, 11u);
    EXPECT_EQ(options_for(b)->simple.at(0).latency, 17u);

    topology_->on_orb_status({});  // an empty report changes nothing and is announced too
    EXPECT_TRUE(options_for(b).has_value());
    std::vector<std::vector<ClientOrbStatus>> seen;
    while (auto got = announced.try_recv())
        seen.push_back(*got);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1], only_a);
    EXPECT_TRUE(seen[2].empty());
}

// --- relay configuration ------------------------------------------------------------------

config::orb::OrbGroupConfig group_config(std::uint32_t id) {
    return {.id = id, .orbs = {{.id = 3, .endpoints = {{"isp", addr("198.18.3.3", 3478)}}}}, .multi_hop = true};
}

TEST_F(TasksTest, RelayDirectoriesBecomePatchesAndLatencyTables) {
    logger::Capture capture(logger::Level::Debug);
    auto watch = runtime::ScopedTask(runtime::spawn(rt_.executor(), orb::OrbRelay::watch(relay_, configr_)));
    ASSERT_TRUE(eventually([&] { return configr_->open_orbs_streams() == 1; }));

    configr_->push_orbs(
        config::OrbDirectory{.groups = {group_config(1)}, .latencies = {{7, 3, 10}, {3, 7, 20}, {4, 9, 30}}});
    configr_->push_orbs(std::unexpected(config::ConfigError::Other(std::string("no groups"))));
    configr_->push_orbs(config::OrbDirectory{.groups = {group_config(2)}, .latencies = {}});

    // Both directories arrive as patches, in order, the error between them skipped.
    std::vector<std::uint32_t> patched;
    ASSERT_TRUE(eventually([&] {
        while (auto ev = relay_events_.try_recv())
            patched.push_back(std::get<orb::Patch>(*ev).groups.at(0).id);
        return patched.size() == 2;
    }));
    EXPECT_EQ(patched, (std::vector<std::uint32_t>{1, 2}));
    ASSERT_TRUE(eventually([&] { return capture.contains("ERROR tarnwick_core::orb: failed to get orb groups"); }));
    EXPECT_TRUE(capture.contains("DEBUG tarnwick_core::orb: build matrix[from: 3, to: 7] 10ms"));
    EXPECT_TRUE(capture.contains("DEBUG tarnwick_core::orb: build matrix[from: 3, to: 7] 20ms"));
    // The empty latency list of the second directory left an empty table.
    ASSERT_TRUE(eventually([&] { return latencies().empty(); }));

    configr_->end_orbs();
    ASSERT_TRUE(eventually([&] { return watch.handle().is_finished(); }));
}

TEST(BuildLatencies, LaterEntryOfAPairWinsUnderTheSmallerIdFirst) {
    const auto table = orb::build_latencies({{7, 3, 10}, {3, 7, 20}, {4, 9, 30}, {9, 9, 1}});
    EXPECT_EQ(table, (orb::Latencies{{{3, 7}, 20}, {{4, 9}, 30}, {{9, 9}, 1}}));
    EXPECT_TRUE(orb::build_latencies({}).empty());
}

TEST_F(TasksTest, PatchGoesFirstSoAStoppedRelayKeepsTheOldLatencies) {
    logger::Capture capture(logger::Level::Warn);
    relay_->set_latencies({{{1, 2}, 99}});
    auto watch = runtime::ScopedTask(runtime::spawn(rt_.executor(), orb::OrbRelay::watch(relay_, configr_)));
    ASSERT_TRUE(eventually([&] { return configr_->open_orbs_streams() == 1; }));

    // The patch waits for room before the table is replaced: a gone relay task
    // ends the watch with the table untouched.
    relay_events_.close();
    configr_->push_orbs(config::OrbDirectory{.groups = {group_config(1)}, .latencies = {{3, 7, 20}}});
    ASSERT_TRUE(eventually([&] { return watch.handle().is_finished(); }));
    EXPECT_TRUE(capture.contains("WARN tarnwick_core::orb: orb relay stopped"));
    EXPECT_EQ(latencies(), (orb::Latencies{{{1, 2}, 99}}));
}

// --- candidate upload ------------------------------------------------------------------------

TEST_F(TasksTest, CandidatesUploadAtOnceAndOnlyWhenChanged) {
    logger::Capture capture(logger::Level::Debug);
    const auto host = port_cand(CandidateType::Host, "198.18.0.1", 41641);
    const auto srflx = port_cand(CandidateType::ServerReflexive, "198.18.9.9", 41641);
    manager_->set_local_candidates({host, srflx, port_cand(CandidateType::PeerReflexive, "198.18.7.7", 5000)});
    tasks().enable_p2p();
    ASSERT_TRUE(eventually([&] { return configr_->endpoint_uploads().size() == 1 && manager_->geo().size() == 1; }));
    EXPECT_TRUE(tarnwick_core::topology::same_candidates(as_set(configr_->endpoint_uploads()[0]), {host, srflx}));
    EXPECT_EQ(manager_->geo()[0].size(), 2u);  // the fake answers one status per candidate
    EXPECT_TRUE(capture.contains("INFO tarnwick_core::topology: start p2p task"));
    EXPECT_TRUE(capture.contains("DEBUG tarnwick_core::topology: endpoint status: "));

    // Only priorities changed: a triggered pass uploads nothing.
    manager_->set_local_candidates({port_cand(CandidateType::Host, "198.18.0.1", 41641, 77), srflx});
    ASSERT_TRUE(topology_->upload_trigger().send(events::Unit{}).has_value());
    ASSERT_TRUE(
        eventually([&] { return capture.count("DEBUG tarnwick_core::topology: local candidates: ") == 2; }));
    // A new port: the next pass uploads the whole set. Passes run in order, so
    // seeing this upload as the second shows the previous pass uploaded nothing.
    const auto moved = port_cand(CandidateType::ServerReflexive, "198.18.9.9", 41642);
    manager_->set_local_candidates({host, moved});
    ASSERT_TRUE(topology_->upload_trigger().send(events::Unit{}).has_value());
    ASSERT_TRUE(eventually([&] { return configr_->endpoint_uploads().size() >= 2; }));
    ASSERT_EQ(configr_->endpoint_uploads().size(), 2u);
    EXPECT_TRUE(tarnwick_core::topology::same_candidates(as_set(configr_->endpoint_uploads()[1]), {host, moved}));
}

TEST_F(TasksTest, AFailedUploadIsRetriedAtTheNextTick) {
    logger::Capture capture(logger::Level::Error);
    configr_->fail_next(ProviderOp::UpdateEndpoints, 1, config::ConfigError::Other(std::string("rpc failed")));
    manager_->set_local_candidates({port_cand(CandidateType::Host, "198.18.0.1", 41641)});
    tasks().enable_p2p();
    ASSERT_TRUE(eventually([&] { return capture.contains("ERROR tarnwick_core::topology: update endpoints error"); }));
    ASSERT_TRUE(parked());
    EXPECT_TRUE(configr_->endpoint_uploads().empty());
    EXPECT_TRUE(manager_->geo().empty());
    clock_->advance(60s);
    ASSERT_TRUE(eventually([&] { return configr_->endpoint_uploads().size() == 1 && manager_->geo().size() == 1; }));
}

// One outage of the upload is one ERROR (each becomes a crash report); its
// retries log WARN until an upload gets through, and a later failure is news again.
TEST_F(TasksTest, RepeatedUploadFailuresLogOneErrorThenWarnings) {
    logger::Capture capture(logger::Level::Warn);
    configr_->fail_next(ProviderOp::UpdateEndpoints, 3, config::ConfigError::Other(std::string("rpc failed")));
    manager_->set_local_candidates({port_cand(CandidateType::Host, "198.18.0.1", 41641)});
    tasks().enable_p2p();
    auto count = [&](const char* prefix) {
        std::size_t n = 0;
        for (const auto& line : capture.lines())
            n += line.starts_with(prefix) ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return count("ERROR tarnwick_core::topology: update endpoints error") == 1; }));
    for (std::size_t retry = 1; retry <= 2; ++retry) {
        ASSERT_TRUE(parked());
        clock_->advance(60s);
        ASSERT_TRUE(eventually([&] { return count("WARN tarnwick_core::topology: update endpoints error") == retry; }));
    }
    ASSERT_TRUE(parked());
    clock_->advance(60s);
    ASSERT_TRUE(eventually([&] { return configr_->endpoint_uploads().size() == 1; }));
    EXPECT_EQ(count("ERROR tarnwick_core::topology: update endpoints error"), 1u);

    // Up again, then down again: a new outage, a new ERROR.
    configr_->fail_next(ProviderOp::UpdateEndpoints, 1, config::ConfigError::Other(std::string("rpc failed")));
    manager_->set_local_candidates({port_cand(CandidateType::Host, "198.18.0.2", 41641)});
    ASSERT_TRUE(parked());
    clock_->advance(60s);
    ASSERT_TRUE(eventually([&] { return count("ERROR tarnwick_core::topology: update endpoints error") == 2; }));
    EXPECT_EQ(count("WARN tarnwick_core::topology: update endpoints error"), 2u);
}

TEST_F(TasksTest, UploadEndsWhenItsTriggerIsGone) {
    auto [trigger, rx] = runtime::broadcast<events::Unit>(topo::kUploadTriggerSlots);
    auto upload = runtime::ScopedTask(
        runtime::spawn(rt_.executor(), topo::upload_candidates(topology_->inner(), configr_, std::move(rx), clock_)));
    ASSERT_TRUE(parked());
    trigger = {};  // the last sender: the channel closes
    ASSERT_TRUE(eventually([&] { return upload.handle().is_finished(); }));
}

// --- start and stop -----------------------------------------------------------------------

TEST_F(TasksTest, StopEndsEveryTaskAndASecondStopIsHarmless) {
    tasks().enable_orb();
    tasks().enable_p2p();
    ASSERT_TRUE(eventually([&] {
        return configr_->live_clients() == 2 && configr_->open_orb_status_streams() == 1 &&
               configr_->open_orbs_streams() == 1 && topology_->upload_trigger().receiver_count() == 1 &&
               topo::NETWORK_CHANGE().receiver_count() == 1;
    }));

    EXPECT_EQ(manager_->stop_calls(), 0u);
    topology_->stop();
    EXPECT_EQ(manager_->stop_calls(), 1u) << "the P2P manager stops with the topology";
    // Aborted tasks release their providers, streams and subscriptions.
    ASSERT_TRUE(eventually([&] {
        return configr_->live_clients() == 0 && configr_->open_orb_status_streams() == 0 &&
               configr_->open_orbs_streams() == 0 && topology_->upload_trigger().receiver_count() == 0 &&
               topo::NETWORK_CHANGE().receiver_count() == 0 && clock_->waiters() == 0;
    }));
    const std::size_t sent_before = sent();
    clock_->advance(60s);
    topology_->stop();
    EXPECT_TRUE(topology_->is_stopped());
    EXPECT_EQ(sent(), sent_before);

    // The buses serve other users on.
    auto rx = topo::ORB_STATUS().subscribe();
    ASSERT_TRUE(topo::ORB_STATUS().send({}).has_value());
    EXPECT_TRUE(rx.try_recv().has_value());
}

}  // namespace
