// Two overlay-node processes that cannot reach each other (two namespaces,
// each linked only to a relay namespace that does not forward) talk through
// fake-relay processes: through one relay (path Orb), through a chain of two
// relays of two multi-hop groups when the chain is faster than the slowed
// single relay (path MultiOrb), and on through the other relay once the one in
// use falls silent. An override changes the path at the next computation.
//
// The relay ping period is shortened to 2.2 s: a handshake counts as lost only
// when its 2-second deadline has passed at the next ping, so the period must
// stay above that.

#include "tarnwick_testing/build_tree.hpp"
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarnwick_identity/hex.hpp"
#include "tarnwick_testing/fake_relay.hpp"
#include "tarnwick_testing/frames.hpp"
#include "tarnwick_testing/netns.hpp"
#include "tarnwick_testing/overlay_node_process.hpp"

namespace {

namespace frames = tarnwick_testing::frames;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tarnwick_testing::FakeRelayProcess;
using tarnwick_testing::NetNs;
using Node = tarnwick_testing::OverlayNodeProcess;

const std::string kNode = tarnwick_testing::build_file(OVERLAY_NODE);
constexpr int kPingMs = 2200;
// "Within a few ping periods": the loss shows at the second ping after the
// relay fell silent, then the next negotiation and the worker's pass follow.
constexpr auto kSwitchLimit = std::chrono::milliseconds(6 * kPingMs);

// A's side of the relay namespace, and B's.
constexpr const char* kRelayA = "198.18.1.1";
constexpr const char* kRelayB = "198.18.2.1";

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tw-relay-e2e-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

json print_id(const fs::path& identity) {
    auto r = tarnwick_testing::run_command({kNode, "--identity", identity.string(), "--print-id"});
    EXPECT_EQ(r.status, 0) << r.output;
    return json::parse(r.output);
}

std::string at(const char* ip, int port) {
    return std::string(ip) + ":" + std::to_string(port);
}

json orb(std::uint32_t id, const std::string& endpoint) {
    return {{"id", id}, {"endpoints", {endpoint}}};
}
json group(std::uint32_t id, bool multi_hop, json orbs) {
    return {{"id", id}, {"multi_hop", multi_hop}, {"orbs", std::move(orbs)}};
}
// A reported group whose relays all answer the peer in `latency` ms.
json reported(std::uint32_t id, std::vector<std::uint32_t> relays, std::uint32_t latency) {
    json status = json::array();
    for (auto r : relays)
        status.push_back({{"id", r}, {"latency", latency}, {"connected", true}});
    return {{"id", id}, {"latency", latency}, {"status", status}};
}

void write_config(const fs::path& path, const json& peer, json groups, json report, json latencies = json::array()) {
    const json cfg{{"network", "0a0b0c0d"},
                   {"peers", {{{"public_key", peer["public_key"]}, {"encryption_key", peer["encryption_key"]}}}},
                   {"relays",
                    {{"ping_period_ms", kPingMs},
                     {"groups", std::move(groups)},
                     {"latencies", std::move(latencies)},
                     {"reports", {{{"peer", peer["id"]}, {"status", std::move(report)}}}}}}};
    std::ofstream(path) << cfg.dump();
}

// The node's path toward `peer` as printed by its "paths" command (frame lines
// printed meanwhile are skipped), or null.
json path_of(Node& node, const std::string& peer) {
    if (!node.write_line("paths"))
        return nullptr;
    for (int i = 0; i < 100; ++i) {
        auto line = node.read_line(5s);
        if (!line)
            return nullptr;
        if (line->empty() || line->front() != '[')
            continue;
        for (const auto& p : json::parse(*line))
            if (p["target"] == peer)
                return p;
        return nullptr;
    }
    return nullptr;
}

// Polls until the path toward `peer` has `meta` and `endpoint`; gives the last one seen.
json wait_path(Node& node, const std::string& peer, const json& meta, const json& endpoint,
               std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    json last;
    while (std::chrono::steady_clock::now() < deadline) {
        last = path_of(node, peer);
        if (last.is_object() && last["meta"] == meta && last["endpoint"] == endpoint)
            return last;
        std::this_thread::sleep_for(200ms);
    }
    return last;
}

json expected_path(const std::string& peer, const json& meta, const json& endpoint) {
    return {{"target", peer}, {"meta", meta}, {"endpoint", endpoint}};
}

// A UDP frame of 1242 bytes; to the broadcast MAC until the receiver's MAC is known.
std::vector<std::uint8_t> frame(std::uint8_t from, std::uint8_t to, std::uint8_t seed, bool broadcast) {
    return frames::device_udp(from, to, seed, broadcast);
}

std::string line_of(const std::string& id, const std::vector<std::uint8_t>& f) {
    return id + " " + tarnwick_identity::hex::encode(f);
}

// Three namespaces: A and B each linked to R, which does not forward between them.
class RelayE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tarnwick_testing::is_root())
            GTEST_SKIP() << "needs root for network namespaces";
        auto a = NetNs::create();
        auto b = NetNs::create();
        auto r = NetNs::create();
        ASSERT_TRUE(a && b && r);
        ns_a_.emplace(std::move(*a));
        ns_b_.emplace(std::move(*b));
        ns_r_.emplace(std::move(*r));
        ASSERT_TRUE(ns_r_->link(*ns_a_, "198.18.1.1/24", "198.18.1.2/24").has_value());
        ASSERT_TRUE(ns_r_->link(*ns_b_, "198.18.2.1/24", "198.18.2.2/24").has_value());
        ASSERT_EQ(ns_r_->exec({"sysctl", "-qw", "net.ipv4.ip_forward=0"}).status, 0);
        id_a_ = print_id(dir_.path / "a.secret");
        id_b_ = print_id(dir_.path / "b.secret");
        a_id_ = id_a_["id"];
        b_id_ = id_b_["id"];
    }

    std::unique_ptr<FakeRelayProcess> relay(std::vector<std::string> args) {
        args.insert(args.end(), {"--run-for", "170"});
        return FakeRelayProcess::start(*ns_r_, args);
    }

    void start_nodes() {
        b_.emplace(
            *ns_b_, kNode,
            std::vector<std::string>{"--identity", (dir_.path / "b.secret").string(), "--listen", "198.18.2.2:41641",
                                     "--config", (dir_.path / "b.json").string(), "--max-seconds", "170"},
            dir_.path / "b.log");
        a_.emplace(
            *ns_a_, kNode,
            std::vector<std::string>{"--identity", (dir_.path / "a.secret").string(), "--listen", "198.18.1.2:41641",
                                     "--config", (dir_.path / "a.json").string(), "--max-seconds", "170"},
            dir_.path / "a.log");
        ASSERT_TRUE(a_->started() && b_->started());
        ASSERT_TRUE(b_->wait_ready()) << b_->log();
        ASSERT_TRUE(a_->wait_ready()) << a_->log();
    }

    // A frame from A reaches B byte-exact (and one from B reaches A when
    // `both`). The first exchange broadcasts, so that each side learns the
    // other's MAC from it; later ones are unicast.
    void exchange(std::uint8_t seed, bool both) {
        const bool broadcast = !macs_learned_;
        macs_learned_ = both;
        const auto ab = frame(1, 2, seed, broadcast);
        ASSERT_TRUE(a_->write_line(tarnwick_identity::hex::encode(ab)));
        EXPECT_EQ(b_->read_line(), line_of(a_id_, ab)) << b_->log();
        if (!both)
            return;
        const auto ba = frame(2, 1, seed + 1, broadcast);
        ASSERT_TRUE(b_->write_line(tarnwick_identity::hex::encode(ba)));
        EXPECT_EQ(a_->read_line(), line_of(b_id_, ba)) << a_->log();
    }

    TempDir dir_;
    std::optional<NetNs> ns_a_, ns_b_, ns_r_;
    json id_a_, id_b_;
    std::string a_id_, b_id_;
    std::optional<Node> a_, b_;
    bool macs_learned_ = false;
};

TEST_F(RelayE2E, OneRelayThenTheOtherWhenItFallsSilentAndOverrides) {
    // Group 1 has a fast relay (11) and a slower one (12); both devices use it.
    auto fast = relay({"--listen", "0.0.0.0:7011", "--orb-id", "11"});
    auto slow = relay({"--listen", "0.0.0.0:7012", "--orb-id", "12", "--delay-ms", "40"});
    ASSERT_TRUE(fast && slow);
    auto groups_from = [](const char* side) {
        return json::array({group(1, false, {orb(11, at(side, 7011)), orb(12, at(side, 7012))})});
    };
    const json report = json::array({reported(1, {11, 12}, 5)});
    write_config(dir_.path / "a.json", id_b_, groups_from(kRelayA), report);
    write_config(dir_.path / "b.json", id_a_, groups_from(kRelayB), report);
    start_nodes();

    const json orb1 = {{"Orb", 1}};
    EXPECT_EQ(wait_path(*a_, b_id_, orb1, at(kRelayA, 7011), 15s), expected_path(b_id_, orb1, at(kRelayA, 7011)))
        << a_->log();
    EXPECT_EQ(wait_path(*b_, a_id_, orb1, at(kRelayB, 7011), 15s), expected_path(a_id_, orb1, at(kRelayB, 7011)))
        << b_->log();
    exchange(1, true);

    // The relay in use falls silent: both move to the other relay of the group.
    const std::string counters = fast->stop();
    EXPECT_NE(counters.find("forwarded=2 "), std::string::npos) << counters;
    EXPECT_EQ(wait_path(*a_, b_id_, orb1, at(kRelayA, 7012), kSwitchLimit),
              expected_path(b_id_, orb1, at(kRelayA, 7012)))
        << a_->log();
    EXPECT_EQ(wait_path(*b_, a_id_, orb1, at(kRelayB, 7012), kSwitchLimit),
              expected_path(a_id_, orb1, at(kRelayB, 7012)))
        << b_->log();
    exchange(3, true);

    // An override holds from the next computation on, and its removal too.
    ASSERT_TRUE(a_->write_line("override " + b_id_ + " \"Auto\""));
    EXPECT_EQ(wait_path(*a_, b_id_, "Auto", nullptr, 5s), expected_path(b_id_, "Auto", nullptr)) << a_->log();
    ASSERT_TRUE(a_->write_line("override " + b_id_ + " none"));
    EXPECT_EQ(wait_path(*a_, b_id_, orb1, at(kRelayA, 7012), 5s), expected_path(b_id_, orb1, at(kRelayA, 7012)))
        << a_->log();
    exchange(5, true);
}

TEST_F(RelayE2E, TwoRelayChainBeatsTheSlowedSingleRelayUntilItFallsSilent) {
    // Relay 11 (group 1) serves both sides but is slow. Relay 21 (multi-hop
    // group 2) serves only A, relay 31 (multi-hop group 3) only B; they
    // forward to each other, 2 ms apart.
    auto single = relay({"--listen", "0.0.0.0:7011", "--orb-id", "11", "--delay-ms", "150"});
    auto left = relay({"--listen", at(kRelayA, 7021), "--orb-id", "21", "--relay", "31=" + at(kRelayB, 7031)});
    auto right = relay({"--listen", at(kRelayB, 7031), "--orb-id", "31", "--relay", "21=" + at(kRelayA, 7021)});
    ASSERT_TRUE(single && left && right);
    // Each side knows all three groups but reaches only its own multi-hop group.
    auto groups_from = [](const char* side) {
        return json::array({group(1, false, {orb(11, at(side, 7011))}), group(2, true, {orb(21, at(kRelayA, 7021))}),
                            group(3, true, {orb(31, at(kRelayB, 7031))})});
    };
    const json hop = json::array({{{"from", 21}, {"to", 31}, {"latency", 2}}});
    write_config(dir_.path / "a.json", id_b_, groups_from(kRelayA),
                 json::array({reported(1, {11}, 5), reported(3, {31}, 5)}), hop);
    write_config(dir_.path / "b.json", id_a_, groups_from(kRelayB),
                 json::array({reported(1, {11}, 5), reported(2, {21}, 5)}), hop);
    start_nodes();

    const json a_chain = {{"MultiOrb", {2, 31}}};
    const json b_chain = {{"MultiOrb", {3, 21}}};
    EXPECT_EQ(wait_path(*a_, b_id_, a_chain, at(kRelayA, 7021), 15s), expected_path(b_id_, a_chain, at(kRelayA, 7021)))
        << a_->log();
    EXPECT_EQ(wait_path(*b_, a_id_, b_chain, at(kRelayB, 7031), 15s), expected_path(a_id_, b_chain, at(kRelayB, 7031)))
        << b_->log();
    exchange(7, true);

    // A's relay of the chain falls silent: A's path moves to the single relay
    // and A's frames keep reaching B. (B keeps its chain until A's relay status
    // reaches it through a control plane, which this test does not have.)
    const std::string counters = left->stop();
    EXPECT_NE(counters.find("forwarded=2 "), std::string::npos) << counters;
    const json orb1 = {{"Orb", 1}};
    EXPECT_EQ(wait_path(*a_, b_id_, orb1, at(kRelayA, 7011), kSwitchLimit),
              expected_path(b_id_, orb1, at(kRelayA, 7011)))
        << a_->log();
    exchange(9, false);
    EXPECT_NE(right->stop().find("forwarded=2 "), std::string::npos);  // only the chain's two frames
}

}  // namespace
