// Two overlay-node processes, each behind its own masquerading NAT router, and
// the fake P2P server on the public side: each node learns its router's mapped
// address as its server-reflexive candidate, and with the other's as its remote
// candidate the two agents punch through both NATs and reach Connected on a
// direct pair. Read through the nodes' --p2p-status lines.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarnwick_testing/nat_topology.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick_testing::NatTopology;
using tarnwick_testing::NsProcess;

#define SKIP_UNLESS_ROOT()            \
    if (!tarnwick_testing::is_root()) \
    GTEST_SKIP() << "needs root for network namespaces"

constexpr const char* kNode = OVERLAY_NODE;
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
        {FAKE_P2P_SERVER, "--listen", std::string(NatTopology::kServiceIp) + ":3479", "--max-seconds", "90"});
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

}  // namespace
