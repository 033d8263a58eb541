// Two tarnwick-daemon processes, each in its own network and mount namespace,
// log in to the stand-in control server (scenario mode, a third namespace with
// the fake relay) through their local APIs, join one network and carry ping
// and TCP between their overlay addresses: directly over the link between
// their namespaces, then through the relay once direct UDP is dropped. A
// changed ACL pushed by the server takes effect; a disconnect and the stop
// socket's logout take the device before they answer, although peer traffic
// went through it; a second instance is refused, SIGTERM leaves nothing behind.
// A refused second instance with auto connect on does not act as the device.
// A forced login never makes the overlay carry its own datagrams.
// One daemon using the other as its exit node keeps its control calls off it,
// and sends none of its own traffic into the overlay when its uplink route goes.
// A host whose uplink is routed by a policy table of its own, with a strict
// reverse-path filter on it, uses an exit node and keeps its server, and its
// services stay reachable from beyond its link. A host with a firewall that
// tracks connections, a container link and a third member keeps them all while
// it uses an exit node.
//
//   cs: control server and relay on 198.18.20.1 (lo)
//   cs -- 198.18.21.0/24 -- a        cs -- 198.18.22.0/24 -- b
//   a -- 198.18.23.0/24 -- b         (the direct link)
//   the network 0a0b0c0d: 198.19.77.0/24, A gets .1 and B .2 (login order)
#include "tarnwick_testing/build_tree.hpp"
#include "tarnwick_testing/daemon_process.hpp"

#include "tarnwick_daemon/shutdown.hpp"
#include "tarnwick_testing/control_server_process.hpp"
#include "tarnwick_testing/netns.hpp"
#include "tarnwick_testing/test_pki.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarnwick_testing::DaemonProcess;
using tarnwick_testing::DaemonRoot;
using tarnwick_testing::NetNs;
using tarnwick_testing::NotifyListener;

const std::string kDaemon = tarnwick_testing::build_file(TARNWICK_DAEMON_PATH);
constexpr const char* kNetwork = "0a0b0c0d";
constexpr const char* kServer = "198.18.20.1";

// The scenario: one network whose ACL admits ICMP and UDP, and TCP while
// `tcp` is set; one relay group with the fake relay.
std::string scenario(bool tcp) {
    json acl = json::array();
    for (unsigned protocol : {1u, 17u, 6u}) {
        if (protocol == 6 && !tcp)
            continue;
        acl.push_back({{"source", "*"}, {"destination", "*"}, {"protocol", protocol}, {"action", true}});
    }
    return json{
        {"networks", {{{"id", kNetwork}, {"name", "e2e"}, {"subnet", "198.19.77.0/24"}, {"acl", acl}}}},
        {"relay_groups",
         {{{"id", 1}, {"name", "e2e"}, {"relays", {{{"id", 11}, {"endpoints", {fmt::format("{}:7011", kServer)}}}}}}}},
        {"credentials", {{{"user_token", tarnwick_testing::session_token()}, {"user", "e2e"}}}}}
        .dump();
}

// One network whose ACL admits everything, and no relay: the devices meet
// over their direct link.
std::string scenario_without_relay() {
    const json any = json::array({{{"source", "*"}, {"destination", "*"}, {"protocol", 0}, {"action", true}}});
    return json{{"networks", {{{"id", kNetwork}, {"name", "e2e"}, {"subnet", "198.19.77.0/24"}, {"acl", any}}}},
                {"relay_groups", json::array()},
                {"credentials", {{{"user_token", tarnwick_testing::session_token()}, {"user", "e2e"}}}}}
        .dump();
}

json api(const NetNs& ns, const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "30", "-X", method};
    if (!body.empty())
        argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", body});
    argv.push_back("http://127.0.0.1:7141" + path);
    return json::parse(ns.exec(argv).output, nullptr, false);
}

// The "code" of an API answer, or -1 when it is no JSON object.
int code_of(const json& answer) {
    return answer.is_object() && answer.contains("code") && answer["code"].is_number() ? answer["code"].get<int>() : -1;
}

// Polls `f` every 200 ms until it holds or `limit` passed.
bool within(std::chrono::seconds limit, const std::function<bool()>& f) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (f())
            return true;
        std::this_thread::sleep_for(200ms);
    }
    return f();
}

bool ping(const NetNs& from, const std::string& to) {
    return from.exec({"ping", "-c", "1", "-W", "1", to}).status == 0;
}

// One megabyte over TCP to the iperf3 server at `to`; false when the
// connection is refused or times out.
bool tcp_transfer(const NetNs& from, const std::string& to) {
    return from.exec({"timeout", "10", "iperf3", "-c", to, "-n", "1M", "--connect-timeout", "2000"}).status == 0;
}

// Drops the UDP that `ns` sends out of `dev` (the direct link), so that the
// devices must go through the relay.
void drop_udp_out_of(const NetNs& ns, const std::string& dev) {
    const auto blocked =
        ns.exec({"nft", "add table inet e2e-block; add chain inet e2e-block out { type filter hook output priority 0; }; "
                        "add rule inet e2e-block out oifname " +
                            dev + " meta l4proto udp drop"});
    ASSERT_EQ(blocked.status, 0) << blocked.output;
}

// The path to the peer `id` as /healthz shows it: its "meta" ("Direct", or
// {"Orb": group} through a relay), or null when there is none.
json path_meta(const NetNs& ns, const std::string& id) {
    const json h = api(ns, "GET", "/healthz");
    if (!h.is_object() || !h.contains("networks") || !h["networks"].is_array() || h["networks"].size() != 1)
        return nullptr;
    const json& paths = h["networks"][0]["paths"];
    if (!paths.is_object() || !paths.contains(id) || !paths[id].is_object() || !paths[id].contains("meta"))
        return nullptr;
    return paths[id]["meta"];
}
bool direct(const json& meta) {
    return meta == "Direct";
}
bool relayed(const json& meta) {
    return meta.is_object() && meta.contains("Orb");
}

// Whether anything of the daemon's is left in `ns`: its device, a policy rule
// looking up table 95 or matching the daemon's socket mark, a netfilter table
// of ours.
std::string leftovers(const NetNs& ns) {
    std::string found;
    if (ns.exec({"ip", "link", "show", kNetwork}).status == 0)
        found += "device ";
    const std::string rules = ns.exec({"ip", "rule", "show"}).output;
    if (rules.find("lookup 95") != std::string::npos || rules.find("fwmark 0x9538") != std::string::npos)
        found += "policy-rule ";
    if (ns.exec({"nft", "list", "tables"}).output.find("tarnwick") != std::string::npos)
        found += "nft-table ";
    return found;
}

// Counts, in a table of the test's own, what `ns` sends into the network's
// device with the daemon's mark.
void count_marked_into_device(const NetNs& ns, const std::filesystem::path& work) {
    std::ofstream(work / "count.nft") << fmt::format(
        "table inet e2e-count {{\n"
        "  chain out {{\n"
        "    type filter hook output priority 0;\n"
        "    oifname \"{}\" meta mark 38200 counter\n"
        "  }}\n"
        "}}\n",
        kNetwork);
    const auto made = ns.exec({"nft", "-f", (work / "count.nft").string()});
    ASSERT_EQ(made.status, 0) << made.output;
}

// What that counter has seen; -1 when it cannot be read.
long long marked_packets_into_device(const NetNs& ns) {
    const std::string listed = ns.exec({"nft", "list", "table", "inet", "e2e-count"}).output;
    std::smatch m;
    return std::regex_search(listed, m, std::regex("counter packets ([0-9]+)")) ? std::stoll(m[1]) : -1;
}

// One device of a two-daemon case: its namespace, its private paths, its
// readiness listener, the daemon process and the device id it logged in with.
struct Side {
    const NetNs& ns;
    DaemonRoot root;
    std::unique_ptr<NotifyListener> notify;
    std::unique_ptr<DaemonProcess> daemon;
    std::string id;
};

// Each case runs as root (namespaces) in a scratch directory under /tmp that
// the daemons can read, removed with all it holds when the case ends.
class DaemonEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tarnwick_testing::is_root())
            GTEST_SKIP() << "needs root (namespaces)";
        work_ = tarnwick_testing::make_work_dir("tw-e2e");
        ASSERT_FALSE(work_.empty());
    }
    void TearDown() override {
        if (!work_.empty())
            std::filesystem::remove_all(work_);
    }

    // The picture above: the server's namespace and the two devices', linked
    // and routed, the test CA in the work directory and the stand-in control
    // server playing `scenario_json` in cs. A fatal failure names the step.
    struct Testbed {
        std::optional<NetNs> cs, na, nb;
        std::pair<std::string, std::string> direct_link;  // its devices in na and nb
        std::string b_uplink;                             // nb's device toward cs
        std::unique_ptr<tarnwick_testing::ControlServerProcess> server;
        std::string url;
    };
    void start_testbed(Testbed& bed, const std::string& scenario_json) {
        for (std::optional<NetNs>* ns : {&bed.cs, &bed.na, &bed.nb}) {
            auto made = NetNs::create();
            ASSERT_TRUE(made.has_value()) << made.error();
            ns->emplace(std::move(*made));
        }
        NetNs& cs = *bed.cs;
        NetNs& na = *bed.na;
        NetNs& nb = *bed.nb;
        ASSERT_TRUE(cs.link(na, "198.18.21.254/24", "198.18.21.1/24").has_value());
        auto b_uplink = cs.link(nb, "198.18.22.254/24", "198.18.22.1/24");
        ASSERT_TRUE(b_uplink.has_value()) << b_uplink.error();
        bed.b_uplink = b_uplink->second;
        auto direct_link = na.link(nb, "198.18.23.1/24", "198.18.23.2/24");
        ASSERT_TRUE(direct_link.has_value()) << direct_link.error();
        bed.direct_link = *direct_link;
        ASSERT_EQ(cs.exec({"ip", "addr", "add", std::string(kServer) + "/32", "dev", "lo"}).status, 0);
        ASSERT_EQ(na.exec({"ip", "route", "add", kServer, "via", "198.18.21.254"}).status, 0);
        ASSERT_EQ(nb.exec({"ip", "route", "add", kServer, "via", "198.18.22.254"}).status, 0);

        auto pki = tarnwick_testing::TestPki::create({kServer});
        ASSERT_TRUE(pki.has_value()) << pki.error();
        ASSERT_TRUE(pki->write(work_).has_value());
        std::ofstream(work_ / "scenario.json") << scenario_json;
        bed.server = tarnwick_testing::ControlServerProcess::start(
            tarnwick_testing::build_file(TARNWICK_CONTROL_SERVER), cs.name(),
            {"--listen", std::string(kServer) + ":0", "--cert", (work_ / "server.pem").string(), "--key",
             (work_ / "server.key").string(), "--scenario", (work_ / "scenario.json").string()},
            work_ / "record.jsonl");
        ASSERT_NE(bed.server, nullptr);
        bed.url = fmt::format("https://{}:{}", kServer, bed.server->port());
    }

    // Starts the daemon of `s` (its log "<name>.log" in the work directory)
    // and logs it in to the server at `url`.
    void start_and_log_in(Side& s, const std::string& name, const std::string& url) {
        const std::vector<std::string> args{"-c", (work_ / "absent.toml").string()};
        const std::vector<std::string> env{"NOTIFY_SOCKET=" + s.notify->path().string(), "NO_COLOR=1",
                                           "TARNWICK_CA_FILE=" + (work_ / "ca.pem").string()};
        s.daemon = std::make_unique<DaemonProcess>(s.ns.name(), s.root, kDaemon, args, env, work_ / (name + ".log"));
        ASSERT_TRUE(s.notify->wait_for("READY=1\n")) << s.daemon->log();
        const json in = api(s.ns, "POST", "/login",
                            json{{"url", url}, {"token", tarnwick_testing::session_token()}, {"force", false}}.dump());
        ASSERT_EQ(code_of(in), 0) << in << "\n" << s.daemon->log();
    }

    std::filesystem::path work_;
};

TEST_F(DaemonEndToEnd, TwoDaemonsCarryTrafficDirectlyAndThroughARelay) {
    const std::filesystem::path& work = work_;

    Testbed bed;
    ASSERT_NO_FATAL_FAILURE(start_testbed(bed, scenario(true)));
    std::optional<NetNs>& cs = bed.cs;
    std::optional<NetNs>& na = bed.na;
    std::optional<NetNs>& nb = bed.nb;
    const auto& direct_link = bed.direct_link;
    const auto& server = bed.server;
    const std::string& url = bed.url;
    // The helper programs run like the daemons (and are killed with the test).
    DaemonProcess relay(
        cs->name(), DaemonRoot::create(work, "relay"), tarnwick_testing::build_file(TARNWICK_FAKE_RELAY),
        {"--listen", std::string(kServer) + ":7011", "--orb-id", "11", "--run-for", "170"}, {}, work / "relay.log");
    DaemonProcess iperf_a(na->name(), DaemonRoot::create(work, "iperf-a"), "iperf3", {"-s"}, {}, work / "iperf-a.log");
    DaemonProcess iperf_b(nb->name(), DaemonRoot::create(work, "iperf-b"), "iperf3", {"-s"}, {}, work / "iperf-b.log");

    Side a{*na, DaemonRoot::create(work, "a"), std::make_unique<NotifyListener>(work / "notify-a.sock"), {}, {}};
    Side b{*nb, DaemonRoot::create(work, "b"), std::make_unique<NotifyListener>(work / "notify-b.sock"), {}, {}};
    auto env = [&](const Side& s) {
        return std::vector<std::string>{"NOTIFY_SOCKET=" + s.notify->path().string(), "NO_COLOR=1",
                                        "TARNWICK_CA_FILE=" + (work / "ca.pem").string()};
    };
    const std::vector<std::string> args{"-c", (work / "absent.toml").string()};
    for (Side* s : {&a, &b}) {
        s->daemon = std::make_unique<DaemonProcess>(s->ns.name(), s->root, kDaemon, args, env(*s),
                                                    work / (s == &a ? "a.log" : "b.log"));
        ASSERT_TRUE(s->notify->wait_for("READY=1\n")) << s->daemon->log();
        const json login =
            api(s->ns, "POST", "/login",
                json{{"url", url}, {"token", tarnwick_testing::session_token()}, {"force", false}}.dump());
        ASSERT_EQ(code_of(login), 0) << login.dump() << "\n" << s->daemon->log();
        const json connect = api(s->ns, "POST", "/connect", json{{"network", kNetwork}}.dump());
        ASSERT_EQ(code_of(connect), 0) << connect.dump() << "\n" << s->daemon->log();
        EXPECT_EQ(s->ns.exec({"ip", "link", "show", kNetwork, "up"}).status, 0) << s->daemon->log();
        const json health = api(s->ns, "GET", "/healthz");
        ASSERT_TRUE(health.is_object() && health.contains("client") && health["client"].is_object()) << health;
        s->id = health["client"].value("id", "");
    }
    const auto logs = [&] {
        return a.daemon->log() + "\n---\n" + b.daemon->log();
    };

    // Directly over the link between the namespaces.
    ASSERT_TRUE(within(30s, [&] { return ping(*na, "198.19.77.2"); })) << logs();
    EXPECT_TRUE(tcp_transfer(*na, "198.19.77.2")) << logs();
    EXPECT_TRUE(within(10s, [&] { return direct(path_meta(*na, b.id)); })) << path_meta(*na, b.id);
    // /status/{id} shows the peer with its direct candidates and the relays it reaches.
    const json peer = api(*na, "GET", "/status/" + b.id);
    ASSERT_EQ(code_of(peer), 0) << peer;
    EXPECT_EQ(peer["data"].value("id", ""), b.id);
    EXPECT_TRUE(peer["data"]["p2p"].is_object()) << peer;

    // Through the relay once direct UDP between the namespaces is dropped.
    for (const auto& [ns, dev] : {std::pair{&*na, direct_link.first}, std::pair{&*nb, direct_link.second}})
        ASSERT_NO_FATAL_FAILURE(drop_udp_out_of(*ns, dev));
    EXPECT_TRUE(within(30s, [&] { return relayed(path_meta(*na, b.id)) && ping(*na, "198.19.77.2"); }))
        << path_meta(*na, b.id) << "\n"
        << logs();
    EXPECT_TRUE(within(10s, [&] { return relayed(path_meta(*nb, a.id)); })) << path_meta(*nb, a.id);
    const json relayed_peer = api(*nb, "GET", "/status/" + a.id);
    EXPECT_TRUE(code_of(relayed_peer) == 0 && relayed_peer["data"]["orb"].is_object()) << relayed_peer;
    EXPECT_TRUE(tcp_transfer(*nb, "198.19.77.1")) << logs();

    // The server drops TCP from the ACL and pushes it: TCP stops, ping goes on.
    std::ofstream(work / "scenario.json", std::ios::trunc) << scenario(false);
    server->signal(SIGHUP);
    EXPECT_TRUE(within(15s, [&] { return !tcp_transfer(*na, "198.19.77.2"); })) << logs();
    EXPECT_TRUE(ping(*na, "198.19.77.2"));

    // A second daemon in A's namespaces is refused.
    {
        DaemonProcess second(na->name(), a.root, kDaemon, args, {}, work / "a2.log");
        EXPECT_EQ(second.wait_exit(), 1);
        EXPECT_TRUE(second.log_has("already started")) << second.log();
    }

    // B's disconnect, after frames from A went into its device: the device is
    // gone by the answer. B connects again for the SIGTERM check below.
    const json network = json{{"network", kNetwork}};
    const json disconnected = api(*nb, "POST", "/disconnect", network.dump());
    ASSERT_EQ(code_of(disconnected), 0) << disconnected << "\n" << b.daemon->log();
    EXPECT_NE(nb->exec({"ip", "link", "show", kNetwork}).status, 0) << b.daemon->log();
    const json reconnected = api(*nb, "POST", "/connect", network.dump());
    ASSERT_EQ(code_of(reconnected), 0) << reconnected << "\n" << b.daemon->log();

    // The stop socket logs A out; the process stays.
    ASSERT_TRUE(tarnwick_testing::send_stop_request(a.root.socket(), tarnwick::daemon::kInitFrame));
    ASSERT_TRUE(a.daemon->wait_log("daemon stopped")) << a.daemon->log();
    // "daemon stopped" follows the logout's end: A's network, its device and
    // the policy rules are gone by then (the netfilter table stays until the
    // program ends).
    EXPECT_EQ(leftovers(a.ns), "nft-table ") << a.daemon->log();
    EXPECT_TRUE(a.notify->wait_for("STATUS=NotLogin;\n"));
    EXPECT_FALSE(std::filesystem::exists(a.root.data() / "auth.token"));
    EXPECT_FALSE(a.daemon->exited());

    // SIGTERM: both end with 0 well within the limit and leave nothing behind;
    // B's login record stays.
    for (Side* s : {&b, &a}) {
        const auto asked = std::chrono::steady_clock::now();
        s->daemon->signal(SIGTERM);
        EXPECT_EQ(s->daemon->wait_exit(20s), 0) << s->daemon->log();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
        EXPECT_EQ(leftovers(s->ns), "") << s->daemon->log();
        EXPECT_FALSE(std::filesystem::exists(s->root.socket()));
    }
    EXPECT_TRUE(std::filesystem::exists(b.root.data() / "auth.token"));
}

// The debug lines of the daemon's log files in `root` (the file log keeps
// every module's DEBUG; lines reach it within a second).
std::vector<std::string> file_log_lines(const DaemonRoot& root, const std::string& marker) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root.log / "tarnwick", ec)) {
        if (entry.path().filename().string().rfind("tarnwick.log", 0) != 0)
            continue;
        std::istringstream in(tarnwick_testing::read_text(entry.path()));
        for (std::string line; std::getline(in, line);)
            if (line.find(marker) != std::string::npos)
                out.push_back(line);
    }
    return out;
}

// Packets the host sent into the network's TAP device in `ns` so far, or -1.
long long tap_tx_packets(const NetNs& ns) {
    const auto r = ns.exec({"cat", fmt::format("/sys/class/net/{}/statistics/tx_packets", kNetwork)});
    return r.status == 0 ? std::stoll(r.output) : -1;
}

// The overlay's subnet: no candidate inside it may be offered or checked.
bool in_overlay_subnet(const std::string& address) {
    return address.rfind("198.19.77.", 0) == 0;
}

// A's forced login gathers while its replaced login's TAP device is still up.
// Neither side may take an address inside the overlay's subnet for a direct
// path: A offers none, B checks and selects none, and B's device carries only
// the test's own pings (an overlay path would send B's sealed datagrams back
// into its own device, tens of thousands a second).
TEST_F(DaemonEndToEnd, AForcedLoginNeverMakesTheOverlayCarryItself) {
    const std::filesystem::path& work = work_;

    Testbed bed;
    ASSERT_NO_FATAL_FAILURE(start_testbed(bed, scenario(false)));
    std::optional<NetNs>& na = bed.na;
    std::optional<NetNs>& nb = bed.nb;
    const std::string& url = bed.url;

    Side a{*na, DaemonRoot::create(work, "a"), std::make_unique<NotifyListener>(work / "notify-a.sock"), {}, {}};
    Side b{*nb, DaemonRoot::create(work, "b"), std::make_unique<NotifyListener>(work / "notify-b.sock"), {}, {}};
    const std::vector<std::string> args{"-c", (work / "absent.toml").string()};
    const auto login = [&](Side& s, bool force) {
        return api(s.ns, "POST", "/login",
                   json{{"url", url}, {"token", tarnwick_testing::session_token()}, {"force", force}}.dump());
    };
    const json network = json{{"network", kNetwork}};
    for (Side* s : {&a, &b}) {
        const std::vector<std::string> env{"NOTIFY_SOCKET=" + s->notify->path().string(), "NO_COLOR=1",
                                           "TARNWICK_CA_FILE=" + (work / "ca.pem").string()};
        s->daemon = std::make_unique<DaemonProcess>(s->ns.name(), s->root, kDaemon, args, env,
                                                    work / (s == &a ? "a.log" : "b.log"));
    }
    // A logs in first (it gets .1); the two bring-ups (5 s each) overlap.
    for (Side* s : {&a, &b}) {
        ASSERT_TRUE(s->notify->wait_for("READY=1\n")) << s->daemon->log();
        const json in = login(*s, false);
        ASSERT_EQ(code_of(in), 0) << in << "\n" << s->daemon->log();
    }
    json b_connected;
    std::thread connect_b([&] { b_connected = api(*nb, "POST", "/connect", network.dump()); });
    const json connected = api(*na, "POST", "/connect", network.dump());
    connect_b.join();
    ASSERT_EQ(code_of(connected), 0) << connected << "\n" << a.daemon->log();
    ASSERT_EQ(code_of(b_connected), 0) << b_connected << "\n" << b.daemon->log();
    for (Side* s : {&a, &b}) {
        const json health = api(s->ns, "GET", "/healthz");
        ASSERT_TRUE(health.is_object() && health.contains("client") && health["client"].is_object()) << health;
        s->id = health["client"].value("id", "");
    }
    const auto logs = [&] {
        return a.daemon->log() + "\n---\n" + b.daemon->log();
    };
    int pings = 0;
    const auto b_pings_a = [&] {
        ++pings;
        return ping(*nb, "198.19.77.1");
    };
    ASSERT_TRUE(within(30s, b_pings_a)) << logs();
    const std::size_t passes_before = file_log_lines(a.root, "local candidates:").size();

    // A logs in again, forced, and joins the network again; B carries on.
    const long long tx_before = tap_tx_packets(*nb);
    ASSERT_GE(tx_before, 0);
    pings = 0;
    const json again = login(a, true);
    ASSERT_EQ(code_of(again), 0) << again << "\n" << a.daemon->log();
    const json rejoined = api(*na, "POST", "/connect", network.dump());
    ASSERT_EQ(code_of(rejoined), 0) << rejoined << "\n" << a.daemon->log();

    // The new login's candidates reach B (they carry the new socket's port) and
    // B reaches A again.
    std::string port;
    {
        const std::string log = a.daemon->log();
        const auto at = log.rfind("started on 0.0.0.0:");
        ASSERT_NE(at, std::string::npos) << log;
        port = log.substr(at + 19, log.find_first_not_of("0123456789", at + 19) - at - 19);
    }
    json candidates;
    const auto b_knows_new_candidates = [&] {
        const json peer = api(*nb, "GET", "/status/" + a.id);
        if (code_of(peer) != 0 || !peer["data"]["p2p"].is_object())
            return false;
        candidates = peer["data"]["p2p"]["candidates"];
        for (const auto& c : candidates)
            if (c.value("address", "") == "198.18.23.1:" + port)
                return true;
        return false;
    };
    ASSERT_TRUE(within(30s, b_knows_new_candidates)) << candidates << "\n" << logs();
    ASSERT_TRUE(within(30s, b_pings_a)) << logs();
    ASSERT_TRUE(within(5s, [&] { return file_log_lines(a.root, "local candidates:").size() > passes_before; }))
        << "A's new login uploaded no candidates";

    // The loop would start once B checks A's overlay address; give it the
    // time of a few checks while B pings A five times a second.
    const auto pinged = nb->exec({"ping", "-c", "15", "-i", "0.2", "-W", "1", "198.19.77.1"});
    pings += 15;
    EXPECT_EQ(pinged.status, 0) << pinged.output;
    ASSERT_TRUE(b_knows_new_candidates());

    for (const auto& line : file_log_lines(a.root, "local candidates:"))
        EXPECT_EQ(line.find("198.19.77."), std::string::npos) << "A offered an overlay address: " << line;
    for (const auto& c : candidates)
        EXPECT_FALSE(in_overlay_subnet(c.value("address", ""))) << "B checks " << c;
    const json selected = api(*nb, "GET", "/status/" + a.id)["data"]["p2p"]["endpoint"];
    EXPECT_TRUE(selected.is_string() && !in_overlay_subnet(selected.get<std::string>())) << selected;
    for (const char* marker : {"new selected pair: 198.19.77.", "agent connected, remote: 198.19.77."})
        EXPECT_TRUE(file_log_lines(b.root, marker).empty()) << marker;
    // Each ping is one packet into the device (a few more for neighbour
    // discovery); a loop sends thousands.
    const long long tx = tap_tx_packets(*nb) - tx_before;
    EXPECT_LE(tx, 2LL * pings + 20) << pings << " pings";

    for (Side* s : {&b, &a}) {
        s->daemon->signal(SIGTERM);
        EXPECT_EQ(s->daemon->wait_exit(20s), 0) << s->daemon->log();
    }
}

// A second daemon started while one serves is refused before it acts as the
// device: with auto connect on and the serving daemon's login record, it logs
// nothing in, leaves the record as it is and joins no network.
TEST_F(DaemonEndToEnd, ARefusedSecondInstanceDoesNotActAsTheDevice) {
    const std::filesystem::path& work = work_;

    auto ns = NetNs::create();
    ASSERT_TRUE(ns.has_value()) << ns.error();
    auto pki = tarnwick_testing::TestPki::create();
    ASSERT_TRUE(pki.has_value()) << pki.error();
    ASSERT_TRUE(pki->write(work).has_value());
    std::ofstream(work / "scenario.json") << scenario(true);
    auto server = tarnwick_testing::ControlServerProcess::start(
        tarnwick_testing::build_file(TARNWICK_CONTROL_SERVER), ns->name(),
        {"--listen", "127.0.0.1:0", "--cert", (work / "server.pem").string(), "--key", (work / "server.key").string(),
         "--scenario", (work / "scenario.json").string()},
        work / "record.jsonl");
    ASSERT_NE(server, nullptr);
    const std::string url = fmt::format("https://127.0.0.1:{}", server->port());
    const DaemonRoot root = DaemonRoot::create(work, "a");
    NotifyListener notify(work / "notify.sock");
    const std::vector<std::string> env{"NOTIFY_SOCKET=" + notify.path().string(), "NO_COLOR=1",
                                       "TARNWICK_CA_FILE=" + (work / "ca.pem").string()};
    const std::vector<std::string> args{"-c", (work / "absent.toml").string()};

    // A first run logs in, joins the network and turns auto connect on; its
    // SIGTERM keeps the login record and the settings.
    {
        DaemonProcess first(ns->name(), root, kDaemon, args, env, work / "first.log");
        ASSERT_TRUE(notify.wait_for("READY=1\n")) << first.log();
        const json login =
            api(*ns, "POST", "/login",
                json{{"url", url}, {"token", tarnwick_testing::session_token()}, {"force", false}}.dump());
        ASSERT_EQ(code_of(login), 0) << login << "\n" << first.log();
        ASSERT_EQ(code_of(api(*ns, "POST", "/connect", json{{"network", kNetwork}}.dump())), 0) << first.log();
        ASSERT_EQ(code_of(api(*ns, "POST", "/setting/auto-connect", json{{"auto_connect", true}}.dump())), 0);
        first.signal(SIGTERM);
        ASSERT_EQ(first.wait_exit(20s), 0) << first.log();
    }

    // The next start logs in from the record and joins the network by itself.
    DaemonProcess serving(ns->name(), root, kDaemon, args, env, work / "serving.log");
    ASSERT_TRUE(serving.wait_log("api running")) << serving.log();
    // The auto connect runs beside the API.
    ASSERT_TRUE(within(20s, [&] { return ns->exec({"ip", "link", "show", kNetwork}).status == 0; })) << serving.log();
    const auto record = root.data() / "auth.token";
    struct stat before {};
    ASSERT_EQ(::stat(record.c_str(), &before), 0);
    const std::string record_text = tarnwick_testing::read_text(record);

    DaemonProcess second(ns->name(), root, kDaemon, args, env, work / "second.log");
    EXPECT_EQ(second.wait_exit(), 1) << second.log();
    EXPECT_TRUE(second.log_has("Error: already started")) << second.log();
    for (const char* acting : {"client id", "init Tarnwick service", "connecting to network"})
        EXPECT_FALSE(second.log_has(acting)) << acting << "\n" << second.log();
    struct stat after {};
    ASSERT_EQ(::stat(record.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the login record was rewritten";
    EXPECT_EQ(tarnwick_testing::read_text(record), record_text);

    // The serving daemon is untouched.
    const json health = api(*ns, "GET", "/healthz");
    EXPECT_TRUE(health.is_object() && health.value("login", false)) << health;
    EXPECT_EQ(ns->exec({"ip", "link", "show", kNetwork}).status, 0);
    serving.signal(SIGTERM);
    EXPECT_EQ(serving.wait_exit(20s), 0) << serving.log();
}

// B uses A as its exit node. A drops what it forwards to the control
// server's port, so that only a control connection that keeps off the
// overlay's routes reaches the server: B's calls still get through, and after
// A logs in again with --force (a new overlay port, which B learns only from
// the server) B reaches A and the outside through it again soon after. No
// relay: the direct link is the only path between them.
TEST_F(DaemonEndToEnd, ControlCallsKeepOffTheExitNodeAndComeBackAfterItsForcedLogin) {
    const std::filesystem::path& work = work_;
    Testbed bed;
    ASSERT_NO_FATAL_FAILURE(start_testbed(bed, scenario_without_relay()));
    std::optional<NetNs>& na = bed.na;
    std::optional<NetNs>& nb = bed.nb;
    const auto& server = bed.server;
    const std::string& url = bed.url;
    // B reaches the server by its main default route, as most hosts reach
    // the outside: an exit node takes only the default route (a specific
    // route of main keeps its traffic).
    for (const std::vector<std::string>& cmd : {std::vector<std::string>{"ip", "route", "del", kServer},
                                                {"ip", "route", "add", "default", "via", "198.18.22.254"}})
        ASSERT_EQ(nb->exec(cmd).status, 0);
    const std::vector<std::string> args{"-c", (work / "absent.toml").string()};
    const auto login = [&](const NetNs& ns, bool force) {
        return api(ns, "POST", "/login",
                   json{{"url", url}, {"token", tarnwick_testing::session_token()}, {"force", force}}.dump());
    };
    const json network = json{{"network", kNetwork}};

    std::vector<std::unique_ptr<NotifyListener>> notify;
    std::vector<std::unique_ptr<DaemonProcess>> daemons;
    for (const NetNs* ns : {&*na, &*nb}) {
        const std::string side = ns == &*na ? "a" : "b";
        notify.push_back(std::make_unique<NotifyListener>(work / ("notify-" + side + ".sock")));
        daemons.push_back(std::make_unique<DaemonProcess>(
            ns->name(), DaemonRoot::create(work, side), kDaemon, args,
            std::vector<std::string>{"NOTIFY_SOCKET=" + notify.back()->path().string(), "NO_COLOR=1",
                                     "TARNWICK_CA_FILE=" + (work / "ca.pem").string()},
            work / (side + ".log")));
        ASSERT_TRUE(notify.back()->wait_for("READY=1\n")) << daemons.back()->log();
        ASSERT_EQ(code_of(login(*ns, false)), 0) << daemons.back()->log();
        ASSERT_EQ(code_of(api(*ns, "POST", "/connect", network.dump())), 0) << daemons.back()->log();
    }
    const auto logs = [&] {
        return daemons[0]->log() + "\n---\n" + daemons[1]->log();
    };
    const json health = api(*na, "GET", "/healthz");
    ASSERT_TRUE(health.is_object() && health.contains("client") && health["client"].is_object()) << health;
    const std::string a_id = health["client"].value("id", "");
    ASSERT_TRUE(within(30s, [&] { return ping(*nb, "198.19.77.1"); })) << logs();

    // A offers itself as an exit node and B takes it: B's traffic to the
    // outside now leaves through A.
    ASSERT_EQ(code_of(api(*na, "POST", "/setting/capabilities", json{{"exit_node", true}}.dump())), 0) << logs();
    const json use = api(*nb, "POST", "/set-exit-node", json{{"network", kNetwork}, {"exit_node", a_id}}.dump());
    ASSERT_EQ(code_of(use), 0) << use << "\n" << logs();
    EXPECT_NE(nb->exec({"ip", "route", "get", kServer}).output.find("dev " + std::string(kNetwork)), std::string::npos);
    EXPECT_TRUE(within(15s, [&] { return ping(*nb, kServer); })) << logs();
    // A drops what it forwards to the control server's port.
    const auto dropped = na->exec(
        {"nft", fmt::format("add table inet e2e-exit; add chain inet e2e-exit forward {{ type filter hook forward "
                            "priority 0; }}; add rule inet e2e-exit forward ip daddr {} tcp dport {} drop",
                            kServer, server->port())});
    ASSERT_EQ(dropped.status, 0) << dropped.output;

    // B's control calls do not pass A (the network list is asked of the server).
    const auto lists_networks = [&] {
        const json available = api(*nb, "GET", "/available-network");
        return available.is_object() && available.contains("networks") && available["networks"].size() == 1;
    };
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(lists_networks()) << logs();

    // A logs in again with --force and connects: B learns A's new port from
    // the server and reaches A, and the outside through A, again. A request
    // of A's old login can teach B the old port just before that login ends:
    // that port keeps B's selection until its keep-alive deadline, 15 s after
    // the old login's last answer (which comes before the connect's 5 s device
    // pause), seen within one keep-alive interval (at most 6 s), and the path
    // follows within the path worker's 1 s pace: at most about 17 s.
    ASSERT_EQ(code_of(login(*na, true)), 0) << logs();
    ASSERT_EQ(code_of(api(*na, "POST", "/connect", network.dump())), 0) << logs();
    const auto connected = std::chrono::steady_clock::now();
    EXPECT_TRUE(within(20s, [&] { return ping(*nb, "198.19.77.1") && ping(*nb, kServer); })) << logs();
    EXPECT_LT(std::chrono::steady_clock::now() - connected, 20s);
    EXPECT_TRUE(lists_networks()) << logs();
}

// Processor time the process `pid` has used so far (user and system), or
// none when its /proc entry cannot be read.
std::optional<std::chrono::milliseconds> cpu_time(pid_t pid) {
    const std::string stat = tarnwick_testing::read_text(fmt::format("/proc/{}/stat", pid));
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos)
        return std::nullopt;
    // After the name: state (field 3) ... utime (14), stime (15).
    std::istringstream fields(stat.substr(name_end + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() < 13)
        return std::nullopt;
    const long long ticks = std::stoll(f[11]) + std::stoll(f[12]);
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// The log lines at WARN or ERROR in `text`.
std::vector<std::string> warnings(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos)
            out.push_back(line);
    return out;
}

// B uses A as its exit node and reaches it through the relay only (direct UDP
// between them is dropped), as a device does whose exit node is out on the
// internet. Then B loses its route to the server and relay for 15 s, as when
// the uplink goes: its own datagrams (marked) to the relay must not take the
// exit node's default route into its TAP device, where each would be sealed
// and sent to the relay again, into the device again, without end. None
// enters the device, the daemon stays nearly idle and its log calm, and once
// the route is back B reaches A, the outside through A and the server again.
TEST_F(DaemonEndToEnd, AnExitNodeUserThatLosesItsUplinkRouteSendsNothingOfItsOwnIntoTheOverlay) {
    const std::filesystem::path& work = work_;
    Testbed bed;
    ASSERT_NO_FATAL_FAILURE(start_testbed(bed, scenario(true)));
    NetNs& na = *bed.na;
    NetNs& nb = *bed.nb;
    // B reaches the server and relay by its main default route, as most hosts
    // reach the outside: an exit node takes only the default route (a
    // specific route of main keeps its traffic).
    for (const std::vector<std::string>& cmd : {std::vector<std::string>{"ip", "route", "del", kServer},
                                                {"ip", "route", "add", "default", "via", "198.18.22.254"}})
        ASSERT_EQ(nb.exec(cmd).status, 0);
    DaemonProcess relay(
        bed.cs->name(), DaemonRoot::create(work, "relay"), tarnwick_testing::build_file(TARNWICK_FAKE_RELAY),
        {"--listen", std::string(kServer) + ":7011", "--orb-id", "11", "--run-for", "170"}, {}, work / "relay.log");
    for (const auto& [ns, dev] : {std::pair{&na, bed.direct_link.first}, std::pair{&nb, bed.direct_link.second}})
        ASSERT_NO_FATAL_FAILURE(drop_udp_out_of(*ns, dev));

    Side a{na, DaemonRoot::create(work, "a"), std::make_unique<NotifyListener>(work / "notify-a.sock"), {}, {}};
    Side b{nb, DaemonRoot::create(work, "b"), std::make_unique<NotifyListener>(work / "notify-b.sock"), {}, {}};
    for (Side* s : {&a, &b})
        ASSERT_NO_FATAL_FAILURE(start_and_log_in(*s, s == &a ? "a" : "b", bed.url));
    const json network = json{{"network", kNetwork}};
    json b_connected;
    std::thread connect_b([&] { b_connected = api(nb, "POST", "/connect", network.dump()); });
    const json a_connected = api(na, "POST", "/connect", network.dump());
    connect_b.join();
    ASSERT_EQ(code_of(a_connected), 0) << a_connected << "\n" << a.daemon->log();
    ASSERT_EQ(code_of(b_connected), 0) << b_connected << "\n" << b.daemon->log();
    const json health = api(na, "GET", "/healthz");
    ASSERT_TRUE(health.is_object() && health.contains("client") && health["client"].is_object()) << health;
    a.id = health["client"].value("id", "");
    const auto logs = [&] {
        return a.daemon->log() + "\n---\n" + b.daemon->log();
    };
    ASSERT_TRUE(within(40s, [&] { return relayed(path_meta(nb, a.id)) && ping(nb, "198.19.77.1"); }))
        << path_meta(nb, a.id) << "\n"
        << logs();

    ASSERT_EQ(code_of(api(na, "POST", "/setting/capabilities", json{{"exit_node", true}}.dump())), 0) << logs();
    const json use = api(nb, "POST", "/set-exit-node", json{{"network", kNetwork}, {"exit_node", a.id}}.dump());
    ASSERT_EQ(code_of(use), 0) << use << "\n" << logs();
    EXPECT_NE(nb.exec({"ip", "route", "get", kServer}).output.find("dev " + std::string(kNetwork)), std::string::npos);
    ASSERT_TRUE(within(15s, [&] { return ping(nb, kServer); })) << logs();
    const auto lists_networks = [&] {
        const json available = api(nb, "GET", "/available-network");
        return available.is_object() && available.contains("networks") && available["networks"].size() == 1;
    };
    ASSERT_TRUE(lists_networks()) << logs();

    // Counts what B sends into its device with the daemon's mark.
    ASSERT_NO_FATAL_FAILURE(count_marked_into_device(nb, work));
    const auto marked_into_device = [&] {
        return marked_packets_into_device(nb);
    };
    ASSERT_EQ(marked_into_device(), 0);

    // The cut: B's only route toward the server and the relay goes, for as
    // long as B takes to try three relay pings through it (10 to 15 s).
    const pid_t pid = b.daemon->pid();
    ASSERT_EQ(tarnwick_testing::read_text(fmt::format("/proc/{}/comm", pid)), "tarnwick-daemon\n");
    const auto failed_pings = [&] {
        return file_log_lines(b.root, "send handshake to orb 11 failed").size();
    };
    const std::size_t failed_before = failed_pings();
    const std::size_t log_before = b.daemon->log().size();
    const auto cpu_before = cpu_time(pid);
    ASSERT_TRUE(cpu_before.has_value());
    const auto cut_at = std::chrono::steady_clock::now();
    ASSERT_EQ(nb.exec({"ip", "route", "del", "default"}).status, 0);
    const auto route = nb.exec({"ip", "route", "get", kServer, "mark", "38200"});
    EXPECT_NE(route.status, 0) << route.output;
    EXPECT_TRUE(within(30s, [&] { return failed_pings() >= failed_before + 3; }))
        << "B's relay pings did not fail through the cut";
    const auto cpu_after = cpu_time(pid);
    const auto cut_for = std::chrono::steady_clock::now() - cut_at;
    const long long marked = marked_into_device();
    const std::vector<std::string> warned = warnings(b.daemon->log().substr(log_before));
    ASSERT_EQ(nb.exec({"ip", "route", "add", "default", "via", "198.18.22.254"}).status, 0);

    EXPECT_EQ(marked, 0) << "marked packets into B's device";
    ASSERT_TRUE(cpu_after.has_value());
    const double share = std::chrono::duration<double>(*cpu_after - *cpu_before) / cut_for;
    EXPECT_LT(share, 0.3) << "B's daemon used " << share << " of a core over the cut";
    std::string warned_text;
    for (const auto& line : warned)
        warned_text += line + "\n";
    EXPECT_LE(warned.size(), 10u) << warned_text;

    // Back: B reaches A (through the relay), the outside through A, and the
    // server.
    const auto back_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(within(30s, [&] { return ping(nb, "198.19.77.1") && ping(nb, kServer); })) << logs();
    EXPECT_TRUE(within(30s, lists_networks)) << logs();
    EXPECT_LT(std::chrono::steady_clock::now() - back_at, 45s);
    EXPECT_EQ(marked_into_device(), 0);

    for (Side* s : {&b, &a}) {
        s->daemon->signal(SIGTERM);
        EXPECT_EQ(s->daemon->wait_exit(20s), 0) << s->daemon->log();
    }
}

// B's uplink is routed by a policy table of its own (the default route in
// table 100, looked up by rule 9000; main holds link routes only) and has a
// strict reverse-path filter. Before, while and after B uses A as its exit
// node: B's calls to the server succeed, a connection opened toward B's uplink
// address from beyond its link (the server's namespace) is answered, and while
// the exit node is in use B reaches the outside through A and sends nothing of
// the daemon's own into its device.
TEST_F(DaemonEndToEnd, APolicyRoutedHostUsingAnExitNodeKeepsItsServerAndItsInboundConnections) {
    const std::filesystem::path& work = work_;
    Testbed bed;
    ASSERT_NO_FATAL_FAILURE(start_testbed(bed, scenario_without_relay()));
    NetNs& na = *bed.na;
    NetNs& nb = *bed.nb;
    NetNs& cs = *bed.cs;
    for (const std::vector<std::string>& cmd :
         {std::vector<std::string>{"ip", "route", "del", kServer},
          {"ip", "route", "add", "default", "via", "198.18.22.254", "table", "100"},
          {"ip", "rule", "add", "pref", "9000", "lookup", "100"},
          // Main's link routes (the direct link, the overlay's subnet) before
          // table 100's default route, as such hosts have them.
          {"ip", "rule", "add", "pref", "8999", "lookup", "main", "suppress_prefixlength", "0"},
          {"sysctl", "-q", "-w", "net.ipv4.conf." + bed.b_uplink + ".rp_filter=1"}}) {
        const auto done = nb.exec(cmd);
        ASSERT_EQ(done.status, 0) << cmd[0] << " " << cmd[1] << ": " << done.output;
    }
    const std::string rp_all = nb.exec({"sysctl", "-n", "net.ipv4.conf.all.rp_filter"}).output;

    // A service on B's uplink address, and a client beyond B's link.
    const std::string pidfile = (work / "iperf-b.pid").string();
    ASSERT_EQ(nb.exec({"iperf3", "-s", "-D", "-B", "198.18.22.1", "--pidfile", pidfile}).status, 0);
    struct StopServer {
        const NetNs& ns;
        std::string pidfile;
        ~StopServer() { (void)ns.exec({"sh", "-c", "kill $(cat " + pidfile + ")"}); }
    } stop_server{nb, pidfile};
    const auto answered_from_beyond = [&] {
        return cs.exec({"timeout", "10", "iperf3", "-c", "198.18.22.1", "-B", kServer, "-n", "100K",
                        "--connect-timeout", "2000"})
                   .status == 0;
    };

    Side a{na, DaemonRoot::create(work, "a"), std::make_unique<NotifyListener>(work / "notify-a.sock"), {}, {}};
    Side b{nb, DaemonRoot::create(work, "b"), std::make_unique<NotifyListener>(work / "notify-b.sock"), {}, {}};
    const json network = json{{"network", kNetwork}};
    for (Side* s : {&a, &b}) {
        ASSERT_NO_FATAL_FAILURE(start_and_log_in(*s, s == &a ? "a" : "b", bed.url));
        const json connected = api(s->ns, "POST", "/connect", network.dump());
        ASSERT_EQ(code_of(connected), 0) << connected << "\n" << s->daemon->log();
    }
    const json health = api(na, "GET", "/healthz");
    ASSERT_TRUE(health.is_object() && health.contains("client") && health["client"].is_object()) << health;
    a.id = health["client"].value("id", "");
    const auto logs = [&] {
        return a.daemon->log() + "\n---\n" + b.daemon->log();
    };
    ASSERT_TRUE(within(30s, [&] { return ping(nb, "198.19.77.1"); })) << logs();
    ASSERT_EQ(code_of(api(na, "POST", "/setting/capabilities", json{{"exit_node", true}}.dump())), 0) << logs();

    // Counts what B sends into its device with the daemon's mark.
    ASSERT_NO_FATAL_FAILURE(count_marked_into_device(nb, work));
    const auto marked_into_device = [&] {
        return marked_packets_into_device(nb);
    };
    // A call of B's to the server (its capability report) and a connection
    // from beyond B's link, each answered.
    const auto server_and_inbound = [&](const char* when) {
        SCOPED_TRACE(when);
        const json reported = api(nb, "POST", "/setting/capabilities", json{{"exit_node", false}}.dump());
        EXPECT_EQ(code_of(reported), 0) << reported << "\n" << logs();
        EXPECT_TRUE(answered_from_beyond()) << logs();
    };

    server_and_inbound("before");
    const json use = api(nb, "POST", "/set-exit-node", json{{"network", kNetwork}, {"exit_node", a.id}}.dump());
    ASSERT_EQ(code_of(use), 0) << use << "\n" << logs();
    EXPECT_NE(nb.exec({"ip", "route", "get", kServer}).output.find("dev " + std::string(kNetwork)), std::string::npos);
    EXPECT_TRUE(within(15s, [&] { return ping(nb, kServer); })) << "the outside through A\n" << logs();
    server_and_inbound("while the exit node is in use");
    EXPECT_EQ(marked_into_device(), 0);

    const json off = api(nb, "POST", "/set-exit-node", json{{"network", kNetwork}}.dump());
    ASSERT_EQ(code_of(off), 0) << off << "\n" << logs();
    EXPECT_EQ(nb.exec({"ip", "route", "get", kServer}).output.find("dev " + std::string(kNetwork)), std::string::npos);
    server_and_inbound("after");
    EXPECT_EQ(marked_into_device(), 0);
    EXPECT_EQ(nb.exec({"sysctl", "-n", "net.ipv4.conf.all.rp_filter"}).output, rp_all);
    EXPECT_EQ(nb.exec({"sysctl", "-n", "net.ipv4.conf." + bed.b_uplink + ".rp_filter"}).output, "1\n");

    for (Side* s : {&b, &a}) {
        s->daemon->signal(SIGTERM);
        EXPECT_EQ(s->daemon->wait_exit(20s), 0) << s->daemon->log();
    }
}

// A listening TCP socket on 0.0.0.0:`port` in `ns`; -1 when it cannot be made.
int listen_in(const NetNs& ns, std::uint16_t port) {
    return *ns.run([port] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    });
}

// The address of the first connection `listener` accepts within 15 s; empty
// when none came.
std::string accepted_from(int listener) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 15000) != 1)
        return "";
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0)
        return "";
    ::close(fd);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return text;
}

// B uses A as its exit node on a host as people run them: a firewall that
// tracks connections loaded before B's daemon, a main default route through its
// uplink, a second uplink whose replies leave by B's own source rule (its
// provider drops what comes from another link's address), a container
// namespace on a link of its own, and a third member D on a link of its own to
// B. While the exit node is in use: connections from beyond B's links to both
// uplink addresses are answered; B's route to D does not
// go through A, D's connection to B's overlay address is answered and B's
// connection to D arrives from B's own overlay address; B reaches its
// container and its uplink's gateway not through A; and the outside through A.
TEST_F(DaemonEndToEnd, AHostWithAFirewallUsingAnExitNodeKeepsItsLinksMembersAndInboundConnections) {
    const std::filesystem::path& work = work_;
    Testbed bed;
    ASSERT_NO_FATAL_FAILURE(start_testbed(bed, scenario_without_relay()));
    NetNs& na = *bed.na;
    NetNs& nb = *bed.nb;
    NetNs& cs = *bed.cs;
    auto made_d = NetNs::create();
    ASSERT_TRUE(made_d.has_value()) << made_d.error();
    NetNs nd = std::move(*made_d);
    auto made_ctr = NetNs::create();
    ASSERT_TRUE(made_ctr.has_value()) << made_ctr.error();
    NetNs ctr = std::move(*made_ctr);
    ASSERT_TRUE(cs.link(nd, "198.18.25.254/24", "198.18.25.4/24").has_value());
    ASSERT_TRUE(nb.link(nd, "198.18.24.2/24", "198.18.24.4/24").has_value());
    ASSERT_TRUE(nb.link(ctr, "198.18.26.1/24", "198.18.26.2/24").has_value());
    // B's second uplink, whose replies leave by B's own source rule.
    ASSERT_TRUE(cs.link(nb, "198.18.27.254/24", "198.18.27.1/24").has_value());
    // Beyond B's link: an address that B reaches by its main default route.
    constexpr const char* kBeyond = "198.18.30.1";
    for (const auto& [ns, cmd] : std::vector<std::pair<const NetNs*, std::vector<std::string>>>{
             {&cs, {"ip", "addr", "add", std::string(kBeyond) + "/32", "dev", "lo"}},
             // The provider drops what arrives from an address not of its link.
             {&cs, {"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=1"}},
             {&nb, {"ip", "route", "add", "default", "via", "198.18.27.254", "table", "100"}},
             {&nb, {"ip", "rule", "add", "pref", "9000", "from", "198.18.27.1", "lookup", "100"}},
             {&nd, {"ip", "route", "add", kServer, "via", "198.18.25.254"}},
             {&na, {"ip", "route", "add", "default", "via", "198.18.21.254"}},
             {&nb, {"ip", "route", "add", "default", "via", "198.18.22.254"}},
             {&ctr, {"ip", "route", "add", "default", "via", "198.18.26.1"}},
             {&nb,
              {"nft",
               "add table inet fw; add chain inet fw input { type filter hook input priority 0; }; "
               "add rule inet fw input ct state established,related accept"}}}) {
        const auto done = ns->exec(cmd);
        ASSERT_EQ(done.status, 0) << cmd[0] << " " << cmd[1] << ": " << done.output;
    }

    // A service on every address of B's, and D's listener.
    const std::string pidfile = (work / "iperf-b.pid").string();
    ASSERT_EQ(nb.exec({"iperf3", "-s", "-D", "--pidfile", pidfile}).status, 0);
    struct StopServer {
        const NetNs& ns;
        std::string pidfile;
        ~StopServer() { (void)ns.exec({"sh", "-c", "kill $(cat " + pidfile + ")"}); }
    } stop_server{nb, pidfile};
    const int d_listener = listen_in(nd, 7030);
    ASSERT_GE(d_listener, 0);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } close_listener{d_listener};

    Side a{na, DaemonRoot::create(work, "a"), std::make_unique<NotifyListener>(work / "notify-a.sock"), {}, {}};
    Side b{nb, DaemonRoot::create(work, "b"), std::make_unique<NotifyListener>(work / "notify-b.sock"), {}, {}};
    Side d{nd, DaemonRoot::create(work, "d"), std::make_unique<NotifyListener>(work / "notify-d.sock"), {}, {}};
    const json network = json{{"network", kNetwork}};
    for (Side* s : {&a, &b, &d}) {
        ASSERT_NO_FATAL_FAILURE(start_and_log_in(*s, s == &a ? "a" : s == &b ? "b" : "d", bed.url));
        const json connected = api(s->ns, "POST", "/connect", network.dump());
        ASSERT_EQ(code_of(connected), 0) << connected << "\n" << s->daemon->log();
    }
    const json health = api(na, "GET", "/healthz");
    ASSERT_TRUE(health.is_object() && health.contains("client") && health["client"].is_object()) << health;
    a.id = health["client"].value("id", "");
    const auto logs = [&] {
        return a.daemon->log() + "\n---\n" + b.daemon->log() + "\n---\n" + d.daemon->log();
    };
    ASSERT_TRUE(within(30s, [&] { return ping(nb, "198.19.77.1") && ping(nb, "198.19.77.3"); })) << logs();
    ASSERT_EQ(code_of(api(na, "POST", "/setting/capabilities", json{{"exit_node", true}}.dump())), 0) << logs();
    const json use = api(nb, "POST", "/set-exit-node", json{{"network", kNetwork}, {"exit_node", a.id}}.dump());
    ASSERT_EQ(code_of(use), 0) << use << "\n" << logs();
    EXPECT_TRUE(within(15s, [&] { return ping(nb, kBeyond); })) << "the outside through A\n" << logs();
    const std::string beyond = nb.exec({"ip", "route", "get", kBeyond}).output;
    EXPECT_NE(beyond.find("via 198.19.77.1 dev " + std::string(kNetwork)), std::string::npos) << beyond;

    // Where B's traffic leaves: not through A.
    for (const char* destination : {"198.19.77.3", "198.18.26.2", "198.18.22.254"}) {
        SCOPED_TRACE(destination);
        const std::string route = nb.exec({"ip", "route", "get", destination}).output;
        EXPECT_EQ(route.find("via 198.19.77.1"), std::string::npos) << route;
    }
    EXPECT_TRUE(ping(nb, "198.18.26.2")) << "B's container";
    EXPECT_TRUE(ping(ctr, "198.18.22.1")) << "the container's host";
    EXPECT_EQ(cs.exec({"timeout", "10", "iperf3", "-c", "198.18.22.1", "-B", kBeyond, "-n", "100K", "--connect-timeout",
                       "2000"})
                  .status,
              0)
        << "a connection from beyond B's link\n"
        << logs();
    EXPECT_EQ(cs.exec({"timeout", "10", "iperf3", "-c", "198.18.27.1", "-B", kBeyond, "-n", "100K", "--connect-timeout",
                       "2000"})
                  .status,
              0)
        << "a connection from beyond B's second uplink\n"
        << logs();
    EXPECT_EQ(
        nd.exec({"timeout", "10", "iperf3", "-c", "198.19.77.2", "-n", "100K", "--connect-timeout", "2000"}).status, 0)
        << "D's connection to B's overlay address\n"
        << logs();
    const auto opened = nb.exec({"timeout", "10", "bash", "-c", "exec 3<>/dev/tcp/198.19.77.3/7030"});
    EXPECT_EQ(opened.status, 0) << opened.output;
    EXPECT_EQ(accepted_from(d_listener), "198.19.77.2") << "B's connection to D";

    for (Side* s : {&d, &b, &a}) {
        s->daemon->signal(SIGTERM);
        EXPECT_EQ(s->daemon->wait_exit(20s), 0) << s->daemon->log();
    }
}

}  // namespace
