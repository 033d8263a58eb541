// The control-server fixture in scenario mode, with two real control-plane
// clients registered over TLS: membership and addresses, endpoint updates and
// an ACL change reaching a held long poll, relay status passed between them, the
// relay directory, and refused credentials and tokens.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "tarnwick_config/config.hpp"
#include "tarnwick_testing/control_server.hpp"
#include "tarnwick_testing/eventually.hpp"

namespace {

namespace core = tarnwick_core::config;
using tarnwick_config::Config;
using tarnwick_config::Credential;
using tarnwick_testing::ControlServer;
using tarnwick_testing::eventually;

// Only the ACL destination varies. Loading this again with another destination therefore changes
// the network's ACL while its id, subnet, relays and credentials stay equal.
std::string scenario_json(const std::string& acl_destination) {
    return R"({
      "networks": [{"id": "0a0b0c0d", "name": "lab", "subnet": "198.18.4.0/24", "dns": ["198.18.4.53"],
                    "acl": [{"source": "*", "destination": ")" +
           acl_destination + R"(", "protocol": 6, "source_ports": [],
                             "destination_ports": [[22, 22]], "action": true}]}],
      "relay_groups": [{"id": 1, "name": "g", "relays": [{"id": 11, "endpoints": ["198.18.0.11:7000"]}]}],
      "credentials": [{"config_key": "key-a", "user": "alice"}, {"user_token": "token-b", "user": "bob"}]
    })";
}

// The same four bytes as the hex id "0a0b0c0d" in the scenario text; the two must be changed
// together.
tarnwick_protocol::NetId lab() {
    const std::array<std::uint8_t, 4> raw{0x0a, 0x0b, 0x0c, 0x0d};
    return *tarnwick_protocol::NetId::try_from(raw);
}

// Takes items of `rx` until one satisfies `pred` (bounded).
template <class T>
bool receive_until(runtime::Receiver<T>& rx, const std::function<bool(const T&)>& pred) {
    // Each try empties what has arrived so far. Items that do not match are dropped for good,
    // while those behind the match stay queued for the next call, so checks on one receiver must
    // follow the order of events.
    return eventually([&] {
        while (auto item = rx.try_recv())
            if (pred(*item))
                return true;
        return false;
    });
}

// The result points into `peers` and is valid only while that vector lives unchanged; null means
// the device is not listed.
const core::network::PeerInfo* peer_of(const std::vector<core::network::PeerInfo>& peers,
                                       const tarnwick_identity::id::DeviceID& id) {
    auto it = std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.id == id; });
    return it == peers.end() ? nullptr : &*it;
}

// Gives each test a fresh server with the lab scenario loaded, in a directory named after the
// process id so that test processes running side by side do not share files.
class Scenario : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("tarnwick-scenario-" + std::to_string(::getpid()));
        auto server = ControlServer::start_trusted(dir_);
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        ASSERT_TRUE(server_->load_scenario(scenario_json("198.18.4.0/24")));
    }
    void TearDown() override {
        // TearDown runs even when an assertion in SetUp failed, in which case the server may never
        // have been stored.
        if (server_)
            server_->stop();
        ::unsetenv("TARNWICK_CA_FILE");
        std::filesystem::remove_all(dir_);
    }

    std::shared_ptr<const tarnwick_identity::Identity> identity() {
        auto made = tarnwick_identity::Identity::generate();
        EXPECT_TRUE(made);
        return std::move(*made).share();
    }
    // Hands back the error instead of asserting, so tests can expect a refusal as well as a
    // success.
    std::expected<Config, tarnwick_config::Error> login(Credential credential,
                                                        std::shared_ptr<const tarnwick_identity::Identity> id) {
        return rt_.block_on(Config::init_with_connector("https://127.0.0.1:" + std::to_string(server_->port()),
                                                        std::move(credential), std::move(id),
                                                        tarnwick_config::ClientMetadata::collect(), nullptr));
    }

    // Declared first and so destroyed last, after the server.
    runtime::Runtime rt_{2};
    std::filesystem::path dir_;
    std::unique_ptr<ControlServer> server_;
};

// One long story whose steps build on each other: the order of the logins decides the addresses,
// and the later steps count the calls that earlier ones left open.
TEST_F(Scenario, TwoDevicesSeeEachOtherAndTheirChanges) {
    auto id_a = identity();
    auto id_b = identity();
    auto a = login(Credential::ConfigKey("key-a"), id_a);
    ASSERT_TRUE(a) << a.error().to_string();
    auto b = login(Credential::UserToken("token-b"), id_b);
    ASSERT_TRUE(b) << b.error().to_string();
    auto client_a = rt_.block_on(a->client());
    auto client_b = rt_.block_on(b->client());
    // Each device gets its own fill byte, so the 0xbb checked below can only be the key that B
    // uploaded.
    ASSERT_TRUE(rt_.block_on(client_a->rotate_encryption_key(std::vector<std::uint8_t>(32, 0xaa), 0)));
    ASSERT_TRUE(rt_.block_on(client_b->rotate_encryption_key(std::vector<std::uint8_t>(32, 0xbb), 0)));

    // Both are members with the subnet's first two addresses, and see each other.
    auto net_a = rt_.block_on(a->network());
    auto net_b = rt_.block_on(b->network());
    auto own_a = rt_.block_on(net_a->get_network(lab()));
    ASSERT_TRUE(own_a);
    ASSERT_EQ(own_a->address.size(), 1u);
    EXPECT_EQ(own_a->address[0].address.to_string(), "198.18.4.1");
    EXPECT_EQ(own_a->address[0].prefix, 24);
    auto peers_a = rt_.block_on(net_a->get_peers(lab()));
    ASSERT_TRUE(peers_a);
    // A device is not listed among its own peers, so two members give one entry.
    ASSERT_EQ(peers_a->size(), 1u);
    const auto* seen_b = peer_of(*peers_a, id_b->id());
    ASSERT_NE(seen_b, nullptr);
    ASSERT_EQ(seen_b->address.size(), 1u);
    EXPECT_EQ(seen_b->address[0].to_string(), "198.18.4.2");
    EXPECT_EQ(seen_b->encryption_key, std::vector<std::uint8_t>(32, 0xbb));

    // B's long poll first gets everything, with A as its peer.
    auto stream_b = rt_.block_on(net_b->config(lab()));
    ASSERT_TRUE(receive_until<core::NetworkConfigItem>(stream_b, [&](const core::NetworkConfigItem& item) {
        return item && item->address.size() == 1 && item->address[0].address.to_string() == "198.18.4.2" &&
               peer_of(item->peers, id_a->id()) != nullptr;
    }));

    // Once B's poll is held, A's endpoint upload reaches it.
    ASSERT_TRUE(eventually([&] { return server_->open_calls() >= 2; }));
    core::client::Candidate candidate;
    candidate.address = core::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 41641);
    candidate.id = 7;
    auto statuses = rt_.block_on(client_a->update_endpoints({candidate}));
    ASSERT_TRUE(statuses);
    ASSERT_EQ(statuses->size(), 1u);
    EXPECT_EQ((*statuses)[0].address, "127.0.0.1");
    // An item that still shows A without candidates is skipped; only one carrying the uploaded
    // address ends the wait.
    ASSERT_TRUE(receive_until<core::NetworkConfigItem>(stream_b, [&](const core::NetworkConfigItem& item) {
        const auto* p = item ? peer_of(item->peers, id_a->id()) : nullptr;
        return p != nullptr && p->candidates.size() == 1 && p->candidates[0].address == candidate.address;
    }));

    // An ACL change reaches the held poll (both devices' polls are the only open
    // calls); the peers stay as they were.
    ASSERT_TRUE(eventually([&] { return server_->open_calls() == 2; }));
    ASSERT_TRUE(server_->load_scenario(scenario_json("198.18.4.2/32")));
    // Asks for the new destination and for A among the peers in the same item, so an update that
    // lost the member list would not pass.
    ASSERT_TRUE(receive_until<core::NetworkConfigItem>(stream_b, [&](const core::NetworkConfigItem& item) {
        return item && item->acl.size() == 1 && item->acl[0].destination == "198.18.4.2/32" &&
               peer_of(item->peers, id_a->id()) != nullptr;
    }));
    // The id "zz" is not hex, so the text is refused. The directory check at the end still expects
    // the relay group loaded before, so a refused scenario must leave the current one in place.
    EXPECT_FALSE(server_->load_scenario("{\"networks\": [{\"id\": \"zz\"}]}"));

    // Relay status passes from A to B's open stream.
    auto [out_b, out_b_rx] = runtime::channel<core::OwnOrbStatus>(4);
    auto in_b = rt_.block_on(client_b->orb_status(std::move(out_b_rx)));
    // B's stream is the third open call beside the two polls. It has to be open before A reports,
    // so that the report is passed on to a running stream and not delivered as its opening
    // snapshot.
    ASSERT_TRUE(eventually([&] { return server_->open_calls() >= 3; }));
    auto [out_a, out_a_rx] = runtime::channel<core::OwnOrbStatus>(4);
    auto in_a = rt_.block_on(client_a->orb_status(std::move(out_a_rx)));
    // Group 1 and relay 11 are the ids used in the scenario text.
    ASSERT_TRUE(out_a.try_send({core::orb::OrbGroupStatus{1, {{11, 20, true}}, 20}}));
    ASSERT_TRUE(receive_until<core::ClientOrbStatusItem>(in_b, [&](const core::ClientOrbStatusItem& item) {
        return item && item->size() == 1 && (*item)[0].id == id_a->id() && (*item)[0].status.size() == 1 &&
               (*item)[0].status[0].status == std::vector<core::orb::OrbStatus>{{11, 20, true}};
    }));

    // A stream opened later starts with the others' last reports.
    auto [out_b2, out_b2_rx] = runtime::channel<core::OwnOrbStatus>(4);
    // A sends nothing more after its one report, so whatever this second stream receives comes
    // from the report the server kept. B itself has reported nothing, which leaves one entry.
    auto in_b2 = rt_.block_on(client_b->orb_status(std::move(out_b2_rx)));
    ASSERT_TRUE(receive_until<core::ClientOrbStatusItem>(
        in_b2, [&](const core::ClientOrbStatusItem& item) { return item && item->size() == 1; }));

    // The relay directory is the scenario's.
    auto orbs = rt_.block_on(a->orb());
    auto directory = rt_.block_on(orbs->orbs());
    ASSERT_TRUE(receive_until<core::OrbDirectoryItem>(directory, [](const core::OrbDirectoryItem& item) {
        return item && item->groups.size() == 1 && item->groups[0].orbs.size() == 1 &&
               item->groups[0].orbs[0].endpoints.size() == 1 &&
               item->groups[0].orbs[0].endpoints[0].address.port() == 7000;
    }));
}

TEST_F(Scenario, RefusesUnknownCredentialsAndTokens) {
    // This key is not among the scenario's credentials, so registration fails and login itself
    // returns the error.
    auto refused = login(Credential::ConfigKey("key-unknown"), identity());
    EXPECT_FALSE(refused);
    auto stale = login(Credential::DeviceToken("device-token-0000000000"), identity());
    ASSERT_TRUE(stale);  // a saved token is taken without asking
    auto net = rt_.block_on(stale->network());
    // The refusal shows up only here, on the first call that has to present the token: no device
    // has registered with this server, so the token belongs to none.
    EXPECT_FALSE(rt_.block_on(net->get_peers(lab())));
}

}  // namespace
