// Forced logins over a connected network: what the replaced login made (its
// App, its networks' member tables, the peers in them and their connectivity
// agents) goes with it, however many logins replace each other.
#include "ops_fixture.hpp"

namespace tarnwick::ops_test {
namespace {

// What one login holds, seen without keeping it alive.
struct LoginObjects {
    std::weak_ptr<const void> app;
    std::weak_ptr<const void> members;  // the network's member table
    std::weak_ptr<const void> peer;
    std::weak_ptr<const void> agent;  // the peer's connectivity agent

    bool gone() const { return app.expired() && members.expired() && peer.expired() && agent.expired(); }
};

runtime::Task<LoginObjects> login_objects(const Daemon& daemon, NetId id) {
    auto guard = co_await daemon.state().read();
    LoginObjects seen;
    if (!guard->has_value())
        co_return seen;
    const State& state = **guard;
    seen.app = state.app;
    if (auto found = state.networks.find(id); found != state.networks.end()) {
        // Read as the status views read it.
        const auto members = found->second.network->network().members();
        seen.members = members;
        if (!members->empty()) {
            seen.peer = members->begin()->second;
            seen.agent = members->begin()->second->agent;
        }
    }
    co_return seen;
}

// Each login meets the same peer in the network's configuration and builds a
// peer record and an agent of its own for it; a forced login stops the login
// it replaces, and nothing of that login may stay behind, neither in the
// replaced State nor in what the threads that read its tables cached.
TEST_F(OpsTest, ForcedLoginsLeaveNothingOfTheLoginsTheyReplace) {
    const NetId a = net("0a000001");
    const auto peer = tarnwick_identity::Identity::generate()->public_identity();
    ASSERT_TRUE(peer.has_value());
    const api::client::network::SyncReply with_peer = sync_with_peer(a, *peer, "10.8.0.99");
    // Peers arrive only through the configuration long poll: every poll, the
    // replaced login's included, is answered with the peer (a little late, so
    // that the polls do not spin).
    Reply answer = Reply::of(with_peer);
    answer.delay = 200ms;
    server_->set_default(std::string(kSync), answer);
    std::optional<LoginObjects> replaced;
    for (int round = 0; round < 4; ++round) {
        auto identity = std::move(*tarnwick_identity::Identity::generate()).share();
        auto in = run(daemon_->login_with_identity(
            identity, daemon::Token{daemon::Token::Device{7, "device-token-ops"}}, url(), /*force=*/round > 0));
        ASSERT_TRUE(in.has_value()) << in.error().to_string();
        if (replaced) {
            EXPECT_TRUE(tarnwick_testing::eventually([&] { return replaced->gone(); }, 5s))
                << "round " << round << ": app " << !replaced->app.expired() << " members "
                << !replaced->members.expired() << " peer " << !replaced->peer.expired() << " agent "
                << !replaced->agent.expired();
        }
        ASSERT_TRUE(connect(a, {"10.8.0.5/24"}).has_value()) << round;
        LoginObjects now;
        ASSERT_TRUE(tarnwick_testing::eventually(
            [&] {
                now = run(login_objects(*daemon_, a));
                return !now.agent.expired();
            },
            10s))
            << round;
        replaced = now;
    }
}

}  // namespace
}  // namespace tarnwick::ops_test
