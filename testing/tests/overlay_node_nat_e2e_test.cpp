// Two overlay-node processes, each behind its own masquerading NAT router, and
// the fake P2P server on the public side: each node learns its router's mapped
// address as its server-reflexive candidate, and with the other's as its remote
// candidate the two agents punch through both NATs and reach Connected on a
// direct pair. Read through the nodes' --p2p-status lines.
//
// With a slowed fake relay in the public namespace as well, the two start on
// the relay path while the public side forwards nothing between the routers,
// and move to the direct pair once it does: frames keep flowing byte-exact
// before, during and after the switch, read through the nodes' "paths" command
// and their received-frame lines.

#include "tarnwick_testing/build_tree.hpp"
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarnwick_identity/hex.hpp"
#include "tarnwick_testing/fake_relay.hpp"
#include "tarnwick_testing/frames.hpp"
#include "tarnwick_testing/nat_topology.hpp"
#include "tarnwick_testing/overlay_node_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick_testing::NatTopology;
using tarnwick_testing::NsProcess;

#define SKIP_UNLESS_ROOT()            \
    if (!tarnwick_testing::is_root()) \
    GTEST_SKIP() << "needs root for network namespaces"

const std::string kNode = tarnwick_testing::build_file(OVERLAY_NODE);
constexpr const char* kPort = "41641";

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tw-nat-e2e-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The identity's {"id","public_key","encryption_key"}, the file created on the way.
std::optional<nlohmann::json> make_identity(NatTopology& topo, const fs::path& file) {
    auto p = NsProcess::start(topo.public_ns(), {kNode, "--identity", file.string(), "--print-id"});
    if (!p)
        return std::nullopt;
    auto line = p->wait_for_line("public_key", 10s);
    if (!line)
        return std::nullopt;
    return nlohmann::json::parse(*line);
}

// A configuration naming the other device, with its router's public address
// (the node's port kept by the NAT) as its one configured candidate.
fs::path write_config(const fs::path& dir, const std::string& name, const nlohmann::json& other,
                      const std::string& other_public) {
    nlohmann::json peer{{"public_key", other["public_key"]},
                        {"encryption_key", other["encryption_key"]},
                        {"candidates", {other_public}}};
    nlohmann::json cfg{{"network", "0a0b0c0d"}, {"peers", {peer}}};
    const fs::path path = dir / (name + ".json");
    std::ofstream(path) << cfg.dump();
    return path;
}

std::optional<NsProcess> start_node(tarnwick_testing::NetNs& ns, const fs::path& identity, const fs::path& config) {
    auto p = NsProcess::start(ns, {kNode, "--identity", identity.string(), "--listen", std::string("0.0.0.0:") + kPort,
                                   "--config", config.string(), "--sink", "--max-seconds", "90", "--p2p-server",
                                   std::string(NatTopology::kServiceIp) + ":3479", "--p2p-status"});
    if (!p)
        return std::nullopt;
    return std::move(*p);
}

TEST(OverlayNodeNat, DevicesBehindTwoNatsReachConnectedOnADirectPair) {
    SKIP_UNLESS_ROOT();
    auto topo = NatTopology::create();
    ASSERT_TRUE(topo) << topo.error();
    TempDir dir;
    auto server = NsProcess::start(
        topo->public_ns(),
        {tarnwick_testing::build_file(FAKE_P2P_SERVER), "--listen", std::string(NatTopology::kServiceIp) + ":3479", "--max-seconds", "90"});
    ASSERT_TRUE(server) << server.error();
    ASSERT_TRUE(server->wait_for_line("fake p2p server listening", 10s));

    const auto a = make_identity(*topo, dir.path / "a.id");
    const auto b = make_identity(*topo, dir.path / "b.id");
    ASSERT_TRUE(a && b);
    const std::string a_public = topo->a().router_public_ip + ":" + kPort;
    const std::string b_public = topo->b().router_public_ip + ":" + kPort;
    auto node_a = start_node(topo->a().device, dir.path / "a.id", write_config(dir.path, "a", *b, b_public));
    auto node_b = start_node(topo->b().device, dir.path / "b.id", write_config(dir.path, "b", *a, a_public));
    ASSERT_TRUE(node_a && node_b);

    // Each learns its router's mapped address from the P2P server.
    EXPECT_TRUE(node_a->wait_for_line("p2p local " + a_public + " ServerReflexive", 20s));
    EXPECT_TRUE(node_b->wait_for_line("p2p local " + b_public + " ServerReflexive", 20s));
    // Both agents select a pair at the other's router. The port may differ from
    // the configured one: when a check from the other side reached the router
    // first, its connection tracking makes the NAT pick another port, which the
    // agent learns as a peer-reflexive candidate.
    const std::string a_sees =
        "p2p peer " + (*b)["id"].get<std::string>() + " Connected " + topo->b().router_public_ip + ":";
    const std::string b_sees =
        "p2p peer " + (*a)["id"].get<std::string>() + " Connected " + topo->a().router_public_ip + ":";
    auto shown = [](const NsProcess& p) {
        std::string all;
        for (const auto& line : p.lines())
            all += line + "\n";
        return all;
    };
    EXPECT_TRUE(node_a->wait_for_line(a_sees, 40s)) << "A never connected:\n" << shown(*node_a);
    EXPECT_TRUE(node_b->wait_for_line(b_sees, 40s)) << "B never connected:\n" << shown(*node_b);
}

// --- from a relay to the direct pair ----------------------------------------------

using nlohmann::json;
using Node = tarnwick_testing::OverlayNodeProcess;
namespace frames = tarnwick_testing::frames;

constexpr int kPingMs = 2200;  // relay ping period (above the 2-second handshake deadline)
constexpr const char* kRelayPort = "7011";

std::string relay_at() {
    return std::string(NatTopology::kServiceIp) + ":" + kRelayPort;
}

// The other device as a peer with its router's address as candidate, the one
// relay (group 1, relay 11), and the other's report of reaching it in 5 ms.
void write_relayed_config(const fs::path& path, const nlohmann::json& other, const std::string& other_public) {
    const json relay = {{"id", 11}, {"endpoints", json::array({relay_at()})}};
    const json group = {{"id", 1}, {"orbs", json::array({relay})}};
    const json reached = {{"id", 11}, {"latency", 5}, {"connected", true}};
    const json status = {{"id", 1}, {"latency", 5}, {"status", json::array({reached})}};
    const json report = {{"peer", other["id"]}, {"status", json::array({status})}};
    const json peer = {{"public_key", other["public_key"]},
                       {"encryption_key", other["encryption_key"]},
                       {"candidates", json::array({other_public})}};
    const json cfg{
        {"network", "0a0b0c0d"},
        {"peers", json::array({peer})},
        {"relays",
         {{"ping_period_ms", kPingMs}, {"groups", json::array({group})}, {"reports", json::array({report})}}}};
    std::ofstream(path) << cfg.dump();
}

// The first stdout line starting with `prefix` after `command`, other lines skipped; or null.
json ask(Node& node, const std::string& command, char prefix) {
    if (!node.write_line(command))
        return nullptr;
    for (int i = 0; i < 100; ++i) {
        auto line = node.read_line(5s);
        if (!line)
            return nullptr;
        if (!line->empty() && line->front() == prefix)
            return json::parse(*line);
    }
    return nullptr;
}

json path_of(Node& node, const std::string& peer) {
    const json table = ask(node, "paths", '[');
    if (table.is_array())
        for (const auto& p : table)
            if (p["target"] == peer)
                return p;
    return nullptr;
}

bool is_orb(const json& path) {
    return path.is_object() && path["meta"] == json{{"Orb", 1}} && path["endpoint"] == relay_at();
}
bool is_direct_to(const json& path, const std::string& router_ip) {
    return path.is_object() && path["meta"] == "Direct" && path["endpoint"].is_string() &&
           path["endpoint"].get<std::string>().starts_with(router_ip + ":");
}

// A UDP frame of 1242 bytes, to the broadcast MAC until the receiver's MAC is known.
std::vector<std::uint8_t> frame(std::uint8_t from, std::uint8_t to, std::uint8_t seed, bool broadcast) {
    return frames::device_udp(from, to, seed, broadcast);
}

class NatRelayToDirect : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tarnwick_testing::is_root())
            GTEST_SKIP() << "needs root for network namespaces";
        auto topo = NatTopology::create();
        ASSERT_TRUE(topo) << topo.error();
        topo_.emplace(std::move(*topo));
    }

    // While the table exists the public side forwards nothing between the
    // routers: the devices reach the relay and the P2P server, not each other.
    void block_direct() {
        const fs::path rules = dir_.path / "block.nft";
        std::ofstream(rules) << "table inet tw_block {\n  chain hold {\n"
                                "    type filter hook forward priority -10; policy drop;\n  }\n}\n";
        const auto r = topo_->public_ns().exec({"nft", "-f", rules.string()});
        ASSERT_EQ(r.status, 0) << r.output;
    }
    void unblock_direct() {
        const auto r = topo_->public_ns().exec({"nft", "delete", "table", "inet", "tw_block"});
        ASSERT_EQ(r.status, 0) << r.output;
    }

    void start(std::optional<Node>& node, tarnwick_testing::NetNs& ns, const std::string& name) {
        node.emplace(ns, kNode,
                     std::vector<std::string>{"--identity", (dir_.path / (name + ".id")).string(), "--listen",
                                              std::string("0.0.0.0:") + kPort, "--config",
                                              (dir_.path / (name + ".json")).string(), "--max-seconds", "170",
                                              "--p2p-server", std::string(NatTopology::kServiceIp) + ":3479"},
                     dir_.path / (name + ".log"));
    }

    // A frame from A reaches B byte-exact, and one from B reaches A. The first
    // exchange broadcasts, so that each side learns the other's MAC from it.
    void exchange(std::uint8_t seed) {
        const bool broadcast = !macs_learned_;
        macs_learned_ = true;
        const auto ab = frame(1, 2, seed, broadcast);
        ASSERT_TRUE(a_->write_line(tarnwick_identity::hex::encode(ab)));
        EXPECT_EQ(b_->read_line(), a_id_ + " " + tarnwick_identity::hex::encode(ab)) << b_->log();
        const auto ba = frame(2, 1, static_cast<std::uint8_t>(seed + 1), broadcast);
        ASSERT_TRUE(b_->write_line(tarnwick_identity::hex::encode(ba)));
        EXPECT_EQ(a_->read_line(), b_id_ + " " + tarnwick_identity::hex::encode(ba)) << a_->log();
    }

    TempDir dir_;
    std::optional<NatTopology> topo_;
    std::string a_id_, b_id_;
    std::optional<Node> a_, b_;
    bool macs_learned_ = false;
};

TEST_F(NatRelayToDirect, StartOnTheSlowRelayAndSwitchToTheDirectPairWithoutLosingFrames) {
    ASSERT_NO_FATAL_FAILURE(block_direct());
    auto server = NsProcess::start(
        topo_->public_ns(),
        {tarnwick_testing::build_file(FAKE_P2P_SERVER), "--listen", std::string(NatTopology::kServiceIp) + ":3479", "--max-seconds", "170"});
    ASSERT_TRUE(server) << server.error();
    ASSERT_TRUE(server->wait_for_line("fake p2p server listening", 10s));
    // 100 ms each way through the relay: far above the direct pair's latency.
    auto relay = tarnwick_testing::FakeRelayProcess::start(
        topo_->public_ns(), {"--listen", relay_at(), "--orb-id", "11", "--delay-ms", "100", "--run-for", "170"});
    ASSERT_TRUE(relay);

    const auto a = make_identity(*topo_, dir_.path / "a.id");
    const auto b = make_identity(*topo_, dir_.path / "b.id");
    ASSERT_TRUE(a && b);
    a_id_ = (*a)["id"].get<std::string>();
    b_id_ = (*b)["id"].get<std::string>();
    const std::string a_router = topo_->a().router_public_ip;
    const std::string b_router = topo_->b().router_public_ip;
    write_relayed_config(dir_.path / "a.json", *b, b_router + ":" + kPort);
    write_relayed_config(dir_.path / "b.json", *a, a_router + ":" + kPort);
    start(b_, topo_->b().device, "b");
    start(a_, topo_->a().device, "a");
    ASSERT_TRUE(a_->started() && b_->started());
    ASSERT_TRUE(b_->wait_ready()) << b_->log();
    ASSERT_TRUE(a_->wait_ready()) << a_->log();

    // Relayed first: the path table names the relay, and frames cross it.
    json a_path, b_path;
    for (int i = 0; i < 75 && !(is_orb(a_path) && is_orb(b_path)); ++i) {
        std::this_thread::sleep_for(200ms);
        a_path = path_of(*a_, b_id_);
        b_path = path_of(*b_, a_id_);
    }
    ASSERT_TRUE(is_orb(a_path)) << a_path.dump() << "\n" << a_->log();
    ASSERT_TRUE(is_orb(b_path)) << b_path.dump() << "\n" << b_->log();
    std::uint8_t seed = 1;
    exchange(seed);
    seed += 2;

    // The direct pair opens: both switch to it (through their routers' mapped
    // addresses), and every frame sent meanwhile arrives unchanged.
    ASSERT_NO_FATAL_FAILURE(unblock_direct());
    for (int i = 0; i < 150 && !(is_direct_to(a_path, b_router) && is_direct_to(b_path, a_router)); ++i) {
        exchange(seed);
        seed += 2;
        if (HasFailure())
            break;
        std::this_thread::sleep_for(200ms);
        a_path = path_of(*a_, b_id_);
        b_path = path_of(*b_, a_id_);
    }
    ASSERT_TRUE(is_direct_to(a_path, b_router)) << a_path.dump() << "\n" << a_->log();
    ASSERT_TRUE(is_direct_to(b_path, a_router)) << b_path.dump() << "\n" << b_->log();
    for (int i = 0; i < 3; ++i, seed += 2)
        exchange(seed);

    // The uploaded candidates: once a pass runs after the P2P server answered
    // (asked for here, as the control plane would; else within 60 s), they hold
    // the router's mapped address, and never a peer-reflexive candidate.
    const std::pair<Node*, std::string> sides[] = {{&*a_, a_router}, {&*b_, b_router}};
    for (const auto& [node, router] : sides) {
        json uploads;
        bool server_reflexive = false;
        for (int i = 0; i < 20 && !server_reflexive; ++i) {
            ASSERT_TRUE(node->write_line("upload"));
            std::this_thread::sleep_for(100ms);
            uploads = ask(*node, "uploads", '{');
            ASSERT_TRUE(uploads.is_object()) << node->log();
            for (const auto& list : uploads["uploads"])
                for (const auto& c : list)
                    server_reflexive |= c["type"] == "ServerReflexive" && c["address"] == router + ":" + kPort;
        }
        EXPECT_TRUE(server_reflexive) << uploads.dump();
        for (const auto& list : uploads["uploads"])
            for (const auto& c : list)
                EXPECT_NE(c["type"], "PeerReflexive") << uploads.dump();
    }

    // Closing standard input stops the device: every task ends, status 0, and
    // the sanitizers have nothing to report.
    for (Node* node : {&*a_, &*b_}) {
        node->close_stdin();
        EXPECT_EQ(node->wait_exit(20s), 0) << node->log();
        const std::string log = node->log();
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    }
}

}  // namespace
