// control-replies: writes the --replies file of control-server for one device
// of a two-device network, so that whole daemons can join it (end-to-end test,
// demo). The identities are the daemons' own identity files, created here when
// missing (the daemon then finds and uses them).
//
//   control-replies --network 0a0b0c0d --address 198.19.77.1/24
//     --identity A/identity.secret --peer-identity B/identity.secret
//     --peer-address 198.19.77.2 --peer-endpoint 198.18.3.2:41642 --out replies-a.jsonl
//
// Answers: GetNetworks and GetNetwork give the network with the address and an
// ACL that admits ICMP, TCP and UDP; GetPeers gives the one peer with its keys,
// overlay address and its endpoint as a host candidate; Sync is held (nothing
// changes). Prints the device id of --identity.

#include <fstream>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/client/network.pb.h"
#include "tarnwick_identity/utils.hpp"

namespace {

std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes)
        out += fmt::format("{:02x}", c);
    return out;
}

template <class Bytes>
std::string text(const Bytes& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::optional<tarnwick_identity::Identity> identity(const std::string& path) {
    tarnwick_identity::utils::LoadConfig config;
    config.fallback = path;
    auto id = tarnwick_identity::utils::load(config);
    if (!id) {
        std::cerr << "identity " << path << ": " << id.error().to_string() << '\n';
        return std::nullopt;
    }
    return std::move(*id);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"control-server replies for one device of a two-device network"};
    std::string network, address, own, peer, peer_address, peer_endpoint, out_path;
    app.add_option("--network", network, "network id, 8 hex digits")->required();
    app.add_option("--address", address, "this device's overlay address with prefix")->required();
    app.add_option("--identity", own, "this device's identity file")->required();
    app.add_option("--peer-identity", peer, "the peer's identity file")->required();
    app.add_option("--peer-address", peer_address, "the peer's overlay address")->required();
    app.add_option("--peer-endpoint", peer_endpoint, "the peer's UDP address:port")->required();
    app.add_option("--out", out_path, "the replies file")->required();
    CLI11_PARSE(app, argc, argv);
    if (network.size() != 8 || network.find_first_not_of("0123456789abcdef") != std::string::npos) {
        std::cerr << "bad network id\n";
        return 2;
    }
    auto self = identity(own);
    auto other = identity(peer);
    if (!self || !other)
        return 1;

    std::string net_id;
    for (std::size_t i = 0; i < 8; i += 2)
        net_id.push_back(static_cast<char>(std::stoi(network.substr(i, 2), nullptr, 16)));
    api::client::network::Network net;
    net.set_id(net_id);
    net.add_address(address);
    for (std::uint32_t proto : {1u, 6u, 17u}) {
        auto* rule = net.add_acl();
        rule->set_source("*");
        rule->set_destination("*");
        rule->set_protocol(proto);
        rule->set_action(true);
    }
    api::client::network::NetworksReply list;
    *list.add_networks() = net;
    api::client::network::NetworkPeers peers;
    auto public_keys = other->public_identity();
    if (!public_keys) {
        std::cerr << "peer identity: " << public_keys.error().to_string() << '\n';
        return 1;
    }
    auto* p = peers.add_peers();
    p->set_id(text(public_keys->id().bytes));
    p->set_public_key(text(public_keys->sign_raw()));
    p->set_encryption_key(text(public_keys->derive_raw()));
    p->set_expire(4102444800u);
    p->add_address(peer_address);
    auto* c = p->add_candidates();
    c->set_id(1);
    c->set_typ(0);
    c->set_priority(2130706431u);
    c->set_address(peer_endpoint);

    std::ofstream out(out_path, std::ios::trunc);
    auto line = [&](std::string_view method, const std::string& body) {
        out << nlohmann::json{{"method", method}, {"body", hex(body)}}.dump() << '\n';
    };
    line("/api.client.network.NetworkApi/GetNetworks", list.SerializeAsString());
    line("/api.client.network.NetworkApi/GetNetwork", net.SerializeAsString());
    line("/api.client.network.NetworkApi/GetPeers", peers.SerializeAsString());
    out << nlohmann::json{{"method", "/api.client.network.NetworkApi/Sync"}, {"hold", true}}.dump() << '\n';
    if (!out.flush())
        return 1;
    std::cout << self->id().to_string() << '\n';
    return 0;
}
