// The Daemon without a login: backend choice through fake programs, the answers
// of a fresh daemon, logout while logged out, the health check while the login
// state is busy (on a manual clock), the status records' exact JSON and the
// client's reading of them, the connector's socket options and the
// service-manager notifier.
#include "daemon_support.hpp"

#include "crash_report/client.hpp"
#include "logger/logger.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "tarnwick/config/connector.hpp"
#include "tarnwick/daemon/status.hpp"
#include "tarnwick/notify.hpp"
#include "tarnwick_desktop/router/iptables.hpp"
#include "tarnwick_desktop/router/nft.hpp"
#include "tarnwick_records/readers.hpp"
#include "tarnwick_records/version.hpp"
#include "tarnwick_records/writers.hpp"
#include "tarnwick_testing/eventually.hpp"
#include "tarnwick_testing/netns.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using daemon_test::TempDirs;
namespace router = tarnwick_desktop::router;

// Drives a Daemon built on temporary directories, mostly with a netfilter backend that only
// records calls, and checks its answers, files, log lines, traces and notifications. Operations
// are coroutines, run to their end with block_on, or with run_as_request where spans have to
// follow them. Trace capture, log capture and NOTIFY_SOCKET are process-wide, so each test sets
// them up before the operation it watches and they are put back afterwards. The later tests need
// no daemon: they pin the JSON records, the connector's socket options and lookups, and the
// notifier's datagrams. The small id helpers dereference their parse results unchecked and take
// valid literals only.
DeviceID device(std::string_view text) {
    return *DeviceID::parse(text);
}

// Takes eight hex digits, where a device id has ten; an invalid literal would dereference an empty
// result.
NetId net(std::string_view text) {
    return *NetId::parse(text);
}

// The daemon gets sole ownership of the recording backend, so no firewall program is chosen or
// probed here. Callers declare the TempDirs first, so that the directories are removed only after
// the daemon is gone.
std::shared_ptr<Daemon> fresh_daemon(const TempDirs& t, DaemonOptions options = {}) {
    return Daemon::with_netfilter(t.dirs, std::make_unique<daemon_test::RecordingNetfilter>(), std::move(options));
}

// --- backend choice ----------------------------------------------------------

TEST(DaemonNew, ChoosesTheNetfilterBackendByWhatTheProgramsAnswer) {
    struct Case {
        const char* name;
        const char* nft;       // body of the fake nft
        const char* iptables;  // body of the fake iptables
        const char* expect;    // "nft", "iptables" or the error text
        // Whether iptables is expected to be asked for its version, which is its probe; the later
        // cleanup call does not count.
        bool iptables_runs;
    };
    // In the last row the fake nft succeeds only when its arguments contain "list". The probe
    // therefore passes, and the commands that make the table exit with 1.
    const Case cases[] = {
        {"nft works", "exit 0", "exit 0", "nft", false},
        {"nft fails, iptables works", "exit 1", "exit 0", "iptables", true},
        {"neither", "exit 1", "exit 1", "netfilter not supported, maybe missing nft or iptables", true},
        // nft answers its probe but its table cannot be made: final, iptables is not tried.
        {"nft init fails", "case \"$*\" in *list*) exit 0;; *) exit 1;; esac", "exit 0",
         "nft: \"nft\" did not return successfully while applying ruleset", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each row, so the programs' logs start empty and the counts below belong to
        // this row alone.
        TempDirs t;
        DaemonOptions options;
        options.programs.nft = daemon_test::fake_program(t.root, "nft", c.nft);
        options.programs.iptables = daemon_test::fake_program(t.root, "iptables", c.iptables);
        auto d = Daemon::new_(t.dirs, options);
        // A std::string, because == on two const char pointers would compare addresses and not
        // text.
        const std::string expect = c.expect;
        if (expect == "nft") {
            ASSERT_TRUE(d.has_value()) << d.error().to_string();
            // The cast gives null for any other backend, so this checks the concrete type that was
            // chosen.
            EXPECT_NE(dynamic_cast<router::Nft*>(&(*d)->netfilter()), nullptr);
        } else if (expect == "iptables") {
            ASSERT_TRUE(d.has_value()) << d.error().to_string();
            EXPECT_NE(dynamic_cast<router::Iptables*>(&(*d)->netfilter()), nullptr);
        } else {
            ASSERT_FALSE(d.has_value());
            EXPECT_EQ(d.error().kind(), DaemonError::Kind::Netfilter);
            EXPECT_EQ(d.error().to_string(), expect);
        }
        // The probe runs only when nft fails its own; once a backend is
        // chosen, the removal of what an earlier run left asks both programs.
        const std::vector<std::string> iptables = daemon_test::runs(t.root, "iptables");
        // The log has one line per run with all its arguments, so this matches only runs whose
        // sole argument was --version.
        EXPECT_EQ(std::count(iptables.begin(), iptables.end(), "--version") > 0, c.iptables_runs);
        // A failed nft init counts as chosen: nft had passed its probe, and the cleanup has
        // already run by the time the table fails. Only the "neither" row expects no cleanup.
        const bool chosen = expect == "nft" || expect == "iptables" || expect.starts_with("nft: ");
        // The arguments must match in full and appear exactly once, also when iptables is the
        // backend itself.
        EXPECT_EQ(std::count(iptables.begin(), iptables.end(), "-w10 -t mangle -S INPUT"), chosen ? 1 : 0);
    }
}

TEST(DaemonNew, MissingProgramsMeanNoBackend) {
    TempDirs t;
    DaemonOptions options;
    // Neither path exists, so the programs cannot be started at all. That must end in the same
    // error as programs that start and exit with 1.
    options.programs.nft = (t.root / "no-nft").string();
    options.programs.iptables = (t.root / "no-iptables").string();
    auto d = Daemon::new_(t.dirs, options);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().to_string(), "netfilter not supported, maybe missing nft or iptables");
}

// --- a fresh daemon ----------------------------------------------------------

TEST(Daemon, FreshDaemonAnswersNotLoginWhereALoginIsNeeded) {
    TempDirs t;
    auto d = fresh_daemon(t);
    runtime::Runtime rt(2);
    // Generic, because each operation returns an expected with a different value type. The kind is
    // looked at only after the result is known to hold an error.
    auto is_not_login = [](const auto& r) { return !r && r.error().kind() == DaemonError::Kind::NotLogin; };
    EXPECT_TRUE(is_not_login(rt.block_on(d->config())));
    EXPECT_TRUE(is_not_login(rt.block_on(d->get_available_networks())));
    EXPECT_TRUE(is_not_login(rt.block_on(d->get_p2p_status())));
    EXPECT_TRUE(is_not_login(rt.block_on(d->get_own_orb_status())));
    EXPECT_TRUE(is_not_login(rt.block_on(d->get_peer_status(device("0102030405")))));
    EXPECT_TRUE(is_not_login(rt.block_on(d->debug_restart_p2p(device("0102030405")))));
    // Only the failure is checked for list, not its kind.
    EXPECT_FALSE(rt.block_on(d->list()).has_value());

    // Unlike the operations above, the health check answers without a login: login is false,
    // networks is an empty list and the parts that need a login are null.
    const auto health = rt.block_on(d->healthz());
    const auto v = daemon::Version::current();
    // The commit and the build date differ from build to build, so they are spliced in from the
    // running build. The version number is a literal and has to be changed along with the build's.
    EXPECT_EQ(tarnwick_records::write::json(health),
              "{\"login\":false,\"version\":{\"version\":\"0.5.0-dev\",\"commit\":\"" + v.commit +
                  "\",\"build_date\":\"" + v.build_date +
                  "\"},\"client\":null,\"networks\":[],\"super_layer\":null,\"exit_node\":null,\"settings\":null}");
}

// A daemon that a restart left logged out still keeps the saved login: a
// logout ends it as it ends a standing one (its record and settings go, so
// the device is free again); a second logout finds nothing to remove.
TEST(Daemon, LogoutWhileLoggedOutEndsTheSavedLoginAndSaysNotLogin) {
    TempDirs t;
    // An empty JSON object is enough: the file exists but holds no usable login, which is the case
    // the owner check below needs.
    daemon_test::put(t.data("auth.token"), "{}");
    daemon_test::put(t.data("settings.json"), "{}");
    // Made before the first logout, so that the status messages of both runs arrive here.
    daemon_test::NotifyListener manager(t.root);
    auto d = fresh_daemon(t);
    runtime::Runtime rt(2);
    // Starts after the daemon is built, so the exact list of lines below holds only what the
    // logouts write.
    logger::Capture logs(logger::Level::Info);
    EXPECT_EQ(d->device_owner(), std::optional<Uid>(0));  // a record nobody can read may be root's
    // The first pass finds the saved files and removes them, the second finds none; both must
    // succeed.
    for (int i = 0; i < 2; ++i) {
        auto out = rt.block_on(d->logout());
        ASSERT_TRUE(out.has_value()) << out.error().to_string();
    }
    EXPECT_FALSE(std::filesystem::exists(t.data("auth.token")));
    EXPECT_FALSE(std::filesystem::exists(t.data("settings.json")));
    // With the record gone the device has no owner, where the unreadable record had counted as
    // owned by uid 0.
    EXPECT_EQ(d->device_owner(), std::nullopt);
    // Both logouts report the state, including the one that had nothing to remove.
    EXPECT_EQ(manager.received(), (std::vector<std::string>{"STATUS=NotLogin;\n", "STATUS=NotLogin;\n"}));
    // "saved login removed" appears once, in the first run only; start and end are logged both
    // times.
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "INFO tarnwick::daemon: start logout", "INFO tarnwick::daemon: saved login removed",
                                "INFO tarnwick::daemon: logout", "INFO tarnwick::daemon: start logout",
                                "INFO tarnwick::daemon: logout"}));
}

// The performance traces that `body`'s operations send, each sampled.
template <class F>
std::vector<std::string> traces_of(F body) {
    // Shared with the crash reporter, so the documents it was handed can still be read here after
    // body has run.
    auto memory = std::make_shared<crash_report::MemoryTransport>();
    crash_report::Options options;
    // A rate of 1.0 keeps every trace; with a lower one the number of documents would depend on
    // chance.
    options.traces_sample_rate = 1.0;
    crash_report::setup::init_with(options, memory);
    // Has to wait for its operations itself, since the documents are collected as soon as it
    // returns. run_as_request does so by joining its task.
    body();
    auto docs = memory->documents();
    // Puts the process-wide reporter back to default options without a transport, so later tests
    // do not send into this one's memory.
    crash_report::setup::init_with({}, nullptr);
    return docs;
}

// The settings operations log nothing of their own: their spans show as
// performance spans, each with its target and fields.
TEST(Daemon, SettingsOperationsRunInsideTheirSpans) {
    TempDirs t;
    auto d = fresh_daemon(t);
    runtime::Runtime rt(2);
    const auto docs = traces_of([&] {
        // Each call fails on a daemon that is logged out, and its trace must be sent all the same.
        // Every request ends before the next one starts, so the traces arrive in the order of the
        // calls.
        EXPECT_FALSE(daemon_test::run_as_request(rt, d->set_auto_connect(true)).has_value());
        EXPECT_FALSE(daemon_test::run_as_request(rt, d->set_override_paths(net("0a0b0c0d"), {})).has_value());
        EXPECT_FALSE(daemon_test::run_as_request(rt, d->set_route_permission(std::nullopt, false)).has_value());
    });
    // The description holds the span's fields. Only set_override_paths records one, its network;
    // the arguments of the other two do not show up.
    const std::vector<std::string> want = {
        R"("transaction":"set_auto_connect","op":"tarnwick::daemon","description":"")",
        R"("transaction":"set_override_paths","op":"tarnwick::daemon","description":"network=\"0a0b0c0d\"")",
        R"("transaction":"set_route_permission","op":"tarnwick::daemon","description":"")",
    };
    // Stops on a wrong count, because the loop uses the same index for both lists.
    ASSERT_EQ(docs.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_NE(docs[i].find(want[i]), std::string::npos) << docs[i];
}

// The operations on the login state run inside spans of the daemon's own
// target, held for the whole operation: a refusal happens inside one too.
TEST(Daemon, StateOperationsRunInsideTheirSpans) {
    TempDirs t;
    auto d = fresh_daemon(t);
    runtime::Runtime rt(2);
    // Captures log lines next to the traces, so that the spans around a single line can be checked
    // as well.
    logger::Capture logs(logger::Level::Info);
    const NetId network = net("0a0b0c0d");
    const auto docs = traces_of([&] {
        EXPECT_FALSE(daemon_test::run_as_request(rt, d->disconnect(network)).has_value());
        EXPECT_FALSE(daemon_test::run_as_request(rt, d->disconnect_all()).has_value());
        EXPECT_FALSE(daemon_test::run_as_request(rt, d->set_exit_node(network, device("0102030405"))).has_value());
        EXPECT_FALSE(daemon_test::run_as_request(rt, d->disable_exit_node()).has_value());
        EXPECT_FALSE(daemon_test::run_as_request(rt, d->set_capabilities(true, std::nullopt)).has_value());
        EXPECT_FALSE(daemon_test::run_as_request(rt, d->set_super_layer_routes({"10.0.0.0/8"})).has_value());
    });
    // Of the arguments, only the network given to disconnect becomes a field. set_exit_node also
    // takes a network and a device, but its description stays empty.
    const std::vector<std::string> want = {
        R"("transaction":"disconnect","op":"tarnwick::daemon","description":"network=\"0a0b0c0d\"")",
        R"("transaction":"disconnect_all","op":"tarnwick::daemon","description":"")",
        R"("transaction":"set_exit_node","op":"tarnwick::daemon","description":"")",
        R"("transaction":"disable_exit_node","op":"tarnwick::daemon","description":"")",
        R"("transaction":"set_capabilities","op":"tarnwick::daemon","description":"")",
        R"("transaction":"set_super_layer_routes","op":"tarnwick::daemon","description":"")",
    };
    ASSERT_EQ(docs.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_NE(docs[i].find(want[i]), std::string::npos) << docs[i];
    // The line is logged inside the span, which is printed with its field in braces. A span
    // without fields, as in the next check, is its bare name. Both are compared with filled
    // optionals, so an empty result fails.
    EXPECT_EQ(logs.spans_of("disconnect network"), std::optional<std::string>(R"(disconnect{network="0a0b0c0d"})"));
    EXPECT_EQ(logs.spans_of("fetch exit node config"), std::optional<std::string>("set_exit_node"));
}

TEST(Daemon, UndecodableSessionTokenFailsBeforeAnyFileIsMade) {
    TempDirs t;
    auto d = fresh_daemon(t);
    runtime::Runtime rt(2);
    // The text cannot be decoded as a session token, so the login has to end before it writes
    // anything.
    auto out = rt.block_on(d->login(daemon::Token{daemon::Token::User{"not-a-session-token"}}, std::nullopt, false));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), DaemonError::Kind::Config);
    // The message is a general one and does not repeat the token text it was given.
    EXPECT_EQ(out.error().to_string(), "platform config error");
    // TempDirs makes the data directory itself, so it exists and must still be empty; building the
    // daemon may not leave files in it either.
    EXPECT_TRUE(std::filesystem::is_empty(t.dirs.data_dir()));
}

// While a writer keeps the login state, healthz tries four times 500 ms apart
// (no pause after the last) and then answers from what the writers published.
TEST(Daemon, HealthzWhileTheStateIsHeldAnswersAfterFourTriesWithoutTryLater) {
    TempDirs t;
    // Declared before the daemon, which gets only a pointer to it, so that it is destroyed later.
    runtime::ManualClock clock;
    DaemonOptions options;
    options.clock = &clock;
    auto d = fresh_daemon(t, options);
    runtime::Runtime rt(2);
    // Holds the write lock through the whole question, so that none of the four tries can get the
    // state.
    auto writer = rt.block_on(d->state().write());

    const auto start = clock.now();
    std::optional<daemon::DaemonStatus> answer;
    // block_on keeps its thread until the answer is there, and this test's thread has to move the
    // clock meanwhile. The answer is read only after the join, so it needs no lock.
    std::thread asker([&] { answer.emplace(rt.block_on(d->healthz())); });
    // Four tries have three pauses between them. After the third advance nobody moves the clock
    // again, so a pause after the last try would keep the join below waiting.
    for (int pause = 0; pause < 3; ++pause) {
        // The clock may move only once the health check is asleep on it. Time advanced before the
        // sleep begins would not count towards that pause, and the check would go on waiting.
        ASSERT_TRUE(tarnwick_testing::eventually([&] { return clock.waiters() == 1; }));
        clock.advance(500ms);
    }
    asker.join();
    // Exact and not a bound, since only the loop moves this clock: 3 times 500 ms.
    EXPECT_EQ(clock.now() - start, 1500ms);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->login);
    // Released only after the answer was checked, which shows that it came while the state was
    // still held.
    writer.unlock();
}

// --- records -----------------------------------------------------------------

TEST(StatusRecords, WrittenCompactInDeclarationOrderWithNulls) {
    // Fixed values in place of the running build's, so that the JSON below can be one literal.
    const daemon::Version v{"0.5.0-dev", "abc", "2026-09-15T03:49:29.891240867Z"};
    tarnwick_records::daemon::Settings settings;
    settings.exit_node = true;
    settings.super_layer = tarnwick_records::SuperLayerMode::Nat;
    settings.adv_routes = {"10.0.0.0/24"};
    settings.networks = {net("0a0b0c0d")};

    daemon::NetworkStatus network;
    network.id = net("0a0b0c0d");
    network.address = {"10.2.0.7/16"};
    // Goes into override_paths only, so the expected text shows an empty "paths" object beside a
    // filled "override_paths".
    network.override_paths.emplace(device("0102030405"), tarnwick_records::PathMeta::orb(3));

    daemon::DaemonStatus status;
    status.login = true;
    status.version = v;
    status.client = daemon::ClientStatus{device("aabbccddee")};
    status.networks = {network};
    status.super_layer = daemon::SuperLayerStatus{settings.super_layer, settings.adv_routes};
    status.exit_node = device("0102030405");
    status.settings = settings;
    // Compared as a whole string, so a reordered field, a space or a dropped default fails. The
    // mode Nat is written as the number 1, ids are hex strings that also serve as map keys, and
    // auto_connect appears as false although it was never set.
    EXPECT_EQ(tarnwick_records::write::json(status),
              R"({"login":true,"version":{"version":"0.5.0-dev","commit":"abc","build_date":"2026-09-15T03:49:29.891240867Z"},)"
              R"("client":{"id":"aabbccddee"},"networks":[{"id":"0a0b0c0d","address":["10.2.0.7/16"],"paths":{},)"
              R"("override_paths":{"0102030405":{"Orb":3}}}],"super_layer":{"mode":1,"routes":["10.0.0.0/24"]},)"
              R"("exit_node":"0102030405","settings":{"exit_node":true,"super_layer":1,"adv_routes":["10.0.0.0/24"],)"
              R"("auto_connect":false,"networks":["0a0b0c0d"]}})");

    // Both optional parts are absent and are written as null, not left out.
    EXPECT_EQ(daemon::to_json(daemon::DeviceStatus{device("0102030405"), std::nullopt, std::nullopt}),
              R"({"id":"0102030405","orb":null,"p2p":null})");
    // Here both parts are present but start out as defaults. What is not filled in afterwards
    // shows as an empty list for "multi" and "candidates", and as null for the endpoint.
    daemon::DeviceStatus peer{device("0102030405"), daemon::DeviceOrbStatus{}, daemon::P2PInfo{}};
    peer.orb->simple.push_back(daemon::OrbGroupStatus{7, {{70, 12, true}}, 12});
    peer.p2p->state = 2;
    peer.p2p->latency = 9;
    EXPECT_EQ(daemon::to_json(peer),
              R"({"id":"0102030405","orb":{"simple":[{"id":7,"status":[{"id":70,"latency":12,"connected":true}],)"
              R"("latency":12}],"multi":[]},"p2p":{"state":2,"latency":9,"candidates":[],"endpoint":null}})");

    EXPECT_EQ(tarnwick_records::write::json(daemon::ListAvailableResponse{{{net("0a0b0c0d")}, {net("01020304")}}}),
              R"({"networks":[{"id":"0a0b0c0d"},{"id":"01020304"}]})");
    EXPECT_EQ(tarnwick_records::write::json(daemon::ListResponse{}), R"({"networks":[]})");
    // Empty containers keep their JSON kind: a list becomes [] and a map becomes {}.
    EXPECT_EQ(daemon::to_json(std::vector<daemon::OrbGroupStatus>{}), "[]");
    EXPECT_EQ(daemon::to_json(daemon::P2PStatusMap{}), "{}");
}

// Whatever the daemon writes, the client's reader gives back the same record:
// the status logged out and logged in (every path kind and endpoint form, made
// from the core's records), and the list of available networks.
template <class T>
void expect_reads_back(const std::string& label, const T& written) {
    const std::string text = tarnwick_records::write::json(written);
    const auto back = tarnwick_records::read::body<T>(text);
    // A failed ASSERT leaves only this helper, so the caller goes on with its other records.
    ASSERT_TRUE(back) << label << ": " << back.error().message << " in " << text;
    EXPECT_EQ(*back, written) << label << ": " << text;
}

TEST(StatusRecords, WhatTheDaemonWritesTheClientReadsBack) {
    using Meta = tarnwick_core::path::PathMeta;
    auto endpoint = [](const char* ip, std::uint16_t port) {
        return tarnwick_core::SocketAddr(boost::asio::ip::make_address(ip), port);
    };
    auto link_local = boost::asio::ip::make_address_v6("fe80::1");
    link_local.scope_id(1);  // the loopback's index: a scope the client must read back
    // Each row pairs another path kind with another endpoint form: IPv4, IPv6, IPv6 with a scope,
    // and none. 4294967295 is the largest unsigned 32-bit value, so a reader that used a signed or
    // narrower type would show here.
    const std::vector<tarnwick_core::path::Path> paths = {
        {device("0102030405"), Meta::orb(3), endpoint("192.0.2.1", 7000)},
        {device("0a0b0c0d0e"), Meta::multi_orb(1, 4294967295u), endpoint("2001:db8::1", 7001)},
        {device("1112131415"), Meta::direct(), tarnwick_core::SocketAddr(link_local, 7002)},
        {device("2122232425"), Meta::automatic(), std::nullopt},
    };
    daemon::NetworkStatus network{net("0a0b0c0d"), {"10.2.0.7/16", "fd00::7/64"}, {}, {}};
    for (const auto& path : paths)
        network.paths.emplace(path.target, daemon::record(path));
    // Both overrides name devices that also have a path above, with other contents: direct against
    // orb 3, and multi (2, 9) against (1, 4294967295). Mixing up the two maps would change the
    // record.
    network.override_paths.emplace(device("0102030405"), daemon::record(Meta::direct()));
    network.override_paths.emplace(device("0a0b0c0d0e"), daemon::record(Meta::multi_orb(2, 9)));

    daemon::Settings settings;
    settings.exit_node = true;
    settings.super_layer = daemon::SuperLayerMode::Router;
    settings.adv_routes = {"10.1.0.0/16", "fd01::/64"};
    settings.auto_connect = true;
    settings.networks = {net("0a0b0c0d"), net("01020304")};

    daemon::DaemonStatus logged_out;
    logged_out.version = daemon::Version::current();
    // The three records build on each other by copying: idle takes the version from logged_out,
    // and connected takes everything set on idle. A field added to an earlier one must be set
    // before the copy to reach the later ones.
    daemon::DaemonStatus idle = logged_out;
    idle.login = true;
    idle.client = daemon::ClientStatus{device("aabbccddee")};
    idle.super_layer = daemon::SuperLayerStatus{};
    idle.settings = daemon::record(daemon::Settings{});
    daemon::DaemonStatus connected = idle;
    // The second network has only its id, so empty address lists and path maps are read back
    // inside a filled status too.
    connected.networks = {network, daemon::NetworkStatus{net("01020304"), {}, {}, {}}};
    connected.super_layer = daemon::SuperLayerStatus{tarnwick_records::SuperLayerMode::L3Router, settings.adv_routes};
    connected.exit_node = device("0102030405");
    connected.settings = daemon::record(settings);
    const std::vector<std::pair<std::string, daemon::DaemonStatus>> statuses = {
        {"logged out", logged_out}, {"logged in, nothing connected", idle}, {"logged in", connected}};
    for (const auto& [label, status] : statuses)
        expect_reads_back(label, status);
    expect_reads_back("no available network", daemon::ListAvailableResponse{});
    // Three ids, the last with all bits set, the highest value four bytes can hold.
    expect_reads_back("available networks",
                      daemon::ListAvailableResponse{{{net("0a0b0c0d")}, {net("01020304")}, {net("ffffffff")}}});
}

TEST(StatusRecords, VersionIsTheBuildsOwn) {
    const auto v = daemon::Version::current();
    EXPECT_EQ(v.version, "0.5.0-dev");
    EXPECT_FALSE(v.commit.empty());
    // RFC 3339 in UTC with nanoseconds.
    ASSERT_EQ(v.build_date.size(), 30u) << v.build_date;
    EXPECT_EQ(v.build_date.back(), 'Z');
    // "2026-09-15T03:49:29" has 19 characters, so the dot is at index 19. With nine digits and the
    // Z that makes 19 + 1 + 9 + 1 = 30, and the size check above makes this index valid.
    EXPECT_EQ(v.build_date[19], '.');
}

// --- connector and notifier ---------------------------------------------------

TEST(Connector, SetsNoDelayKeepAliveFiveFiveTwoAndAUserTimeoutOf15s) {
    // The socket is never connected; these options can be set and read back without a peer.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(config::connector()->configure_socket(fd));
    auto get = [&](int level, int name) {
        // Starts at -1, which none of the checks expects, so a failed read cannot pass for a right
        // value.
        int v = -1;
        socklen_t len = sizeof v;
        EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
        return v;
    };
    EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
    // Together with the next two this gives up on a silent peer after about 5 + 2 * 5 = 15
    // seconds, the same bound as the 15000 ms user timeout below.
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 5);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 2);
    // Unacknowledged data (the relay-status stream's writes) holds off keep-alive:
    // this bounds a cut connection the same way.
    EXPECT_EQ(get(IPPROTO_TCP, TCP_USER_TIMEOUT), 15000);
    ::close(fd);
}

// The channel's sockets carry the overlay socket's mark, which the policy rules
// send to the main table: an exit node's default route does not take them.
TEST(Connector, MarksItsSocketsToKeepOffTheOverlaysRoutes) {
    if (!tarnwick_testing::is_root())
        GTEST_SKIP() << "setting a socket mark needs the network-administration capability";
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(config::connector()->configure_socket(fd));
    // SO_MARK is an unsigned 32-bit value, unlike the int options read in the test above.
    unsigned mark = 0;
    socklen_t len = sizeof mark;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len), 0);
    // The policy rules in control_channel_netns_test.cpp match the same number, so a change here
    // has to be made there as well.
    EXPECT_EQ(mark, 38200u);
    ::close(fd);
}

using Asked = std::vector<std::pair<std::string, resolver::Family>>;

// Host and family are taken by value, so they live in the coroutine's frame and outlast the
// caller's arguments. The list is reached through a pointer and must outlive the task.
runtime::Task<config::LookupResult> answer_198_18_0_9(Asked* asked, std::string host, resolver::Family family) {
    asked->emplace_back(std::move(host), family);
    co_return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("198.18.0.9")};
}

// Relay hosts keep IPv4 first; the control server is asked for both families,
// which its channel races.
TEST(Connector, ResolvesThroughItsLookupTheServerWithBothFamilies) {
    Asked asked;
    // A plain lambda that hands its captured list on as an argument, so the returned coroutine
    // does not depend on the lambda object staying alive.
    auto lookup = [&asked](std::string host, resolver::Family family) {
        return answer_198_18_0_9(&asked, std::move(host), family);
    };
    runtime::Runtime rt(1);
    auto connector = config::connector(lookup);
    auto found = rt.block_on(connector->resolve("relay.example"));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->front().to_string(), "198.18.0.9");
    auto server = rt.block_on(connector->resolve_server("control.example"));
    ASSERT_TRUE(server.has_value());
    // One list checks the number of lookups, their order, the unchanged host names and the family
    // asked for: resolve wants IPv4 first, resolve_server wants both.
    EXPECT_EQ(asked,
              (Asked{{"relay.example", resolver::Family::Ipv4First}, {"control.example", resolver::Family::Both}}));
}

TEST(Notify, SendsOneDatagramOnlyWhenTheSocketIsNamed) {
    TempDirs t;
    ::unsetenv("NOTIFY_SOCKET");
    // The variable was cleared just before, since the environment of the test run may have it set.
    notify("READY=1");  // nowhere to go: nothing happens
    daemon_test::NotifyListener manager(t.root);
    notify("READY=1");
    notify_status("Ready; 0102030405");
    // Exactly two datagrams, so the call made before the listener existed was not kept and sent
    // later. The notifier ends each with a newline, and notify_status puts "STATUS=" in front.
    EXPECT_EQ(manager.received(), (std::vector<std::string>{"READY=1\n", "STATUS=Ready; 0102030405\n"}));
    // Sending must not clear the variable, or later status messages would have nowhere to go; the
    // listener's destructor removes it.
    EXPECT_NE(std::getenv("NOTIFY_SOCKET"), nullptr);  // left set
}

}  // namespace
}  // namespace tarnwick
