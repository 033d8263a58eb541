/*
 * Implements an in-memory configuration source for tests, whose providers all act on one shared
 * State. Stream calls create a channel, keep the sender in State and return the receiver;
 * set_config() and the push and end methods later work on those senders. One-shot calls first use
 * up a scripted failure, then read the held configs or record their arguments for the test to read
 * back. State's mutex guards everything in it except the atomic live_clients, and no coroutine
 * here suspends while holding it.
 */
#include "tarnwick_testing/providers.hpp"

#include <atomic>
#include <chrono>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "runtime/channel.hpp"
#include "runtime/time.hpp"

namespace tarnwick_testing {

namespace config = tarnwick_core::config;
using config::ClientOrbStatusItem;
using config::ConfigError;
using config::NetworkConfigItem;
using config::NetworksItem;
using config::OrbDirectoryItem;
using config::OwnOrbStatus;
using config::Result;
using config::network::NetworkConfig;
using config::network::PeerInfo;
using tarnwick_protocol::NetId;

namespace {
// Items go out with try_send and the result is ignored, so publishing does not wait for a slow
// reader, and an item that finds no room is not sent again.
constexpr std::size_t kStreamCapacity = 1024;

// Drops the senders whose receiver is gone.
template <class T>
void prune(std::vector<T>& senders) {
    // Takes plain senders as well as ConfigStream, which has is_closed() for this purpose. Closed
    // senders linger until the next open or push, so the open_*_streams() counters test
    // is_closed() themselves.
    std::erase_if(senders, [](const auto& s) { return s.is_closed(); });
}
}  // namespace

// Providers and FakeConfigr share ownership of this, so it outlives FakeConfigr while a provider
// exists. The reader tasks hold it weakly and cannot keep it alive while they wait.
struct FakeConfigr::State {
    mutable std::mutex mu;
    std::map<NetId, NetworkConfig> configs;
    struct ConfigStream {
        // Decides which config this stream is sent, and which streams push_config_error() reaches.
        NetId id;
        runtime::Sender<NetworkConfigItem> tx;
        bool is_closed() const { return tx.is_closed(); }
    };
    std::vector<ConfigStream> config_streams;
    std::vector<runtime::Sender<NetworksItem>> networks_streams;
    std::vector<runtime::Sender<OrbDirectoryItem>> orbs_streams;
    std::vector<runtime::Sender<ClientOrbStatusItem>> orb_status_streams;
    // Finished readers stay in the list too; orb_status_readers() filters them out.
    std::vector<runtime::TaskHandle> orb_status_readers;
    // Atomic because the provider's constructor and destructor change it without taking mu.
    std::atomic<std::size_t> live_clients{0};  // client providers not yet destroyed
    std::vector<OwnOrbStatus> sent_orb_status;
    std::size_t orb_status_calls = 0;
    std::vector<KeyRotation> key_rotations;
    std::vector<std::vector<config::client::Candidate>> endpoint_uploads;
    std::vector<config::client::ClientCapabilities> capability_uploads;
    // While unset, update_endpoints() builds its reply from the uploaded candidates.
    std::optional<std::vector<config::client::EndpointStatus>> endpoint_reply;
    std::map<ProviderOp, std::deque<ConfigError>> failures;
    std::map<ProviderOp, std::size_t> stalls;

    // Whether the next call of `op` stalls. Caller holds mu.
    bool take_stall(ProviderOp op) {
        auto it = stalls.find(op);
        // A count of 2 gives true twice and then false; the entry stays in the map at zero.
        if (it == stalls.end() || it->second == 0)
            return false;
        --it->second;
        return true;
    }

    ~State() {
        // A reader waiting in recv() would otherwise stay parked for as long as its channel
        // remains open.
        for (auto& reader : orb_status_readers)
            reader.abort();
    }

    // The next scripted failure of `op`, if any. Caller holds mu.
    std::optional<ConfigError> take_failure(ProviderOp op) {
        auto it = failures.find(op);
        if (it == failures.end() || it->second.empty())
            return std::nullopt;
        ConfigError e = std::move(it->second.front());
        it->second.pop_front();
        return e;
    }

    // Every open config stream yields its network's held config. Caller holds mu.
    void publish_configs() {
        prune(config_streams);
        // A change to one network repeats the others: with streams for networks A and B, setting A
        // sends B's held config again as well. A stream whose network has no config is sent
        // nothing.
        for (auto& s : config_streams) {
            auto it = configs.find(s.id);
            if (it != configs.end())
                (void)s.tx.try_send(NetworkConfigItem(it->second));
        }
    }
};

namespace {

using StatePtr = std::shared_ptr<FakeConfigr::State>;

// Reads the device's outgoing own-status lists as a server would, recording each.
runtime::Task<void> record_outgoing(runtime::Receiver<OwnOrbStatus> outgoing, std::weak_ptr<FakeConfigr::State> weak) {
    for (;;) {
        std::optional<OwnOrbStatus> list = co_await outgoing.recv();
        if (!list)
            co_return;
        // Locked only once a list has arrived, so an idle reader does not prolong State's life. If
        // State is gone, the list is dropped and the task ends.
        auto state = weak.lock();
        if (!state)
            co_return;
        // Declared after `state`, so the mutex is released before the reference that keeps it
        // alive.
        std::lock_guard lock(state->mu);
        state->sent_orb_status.push_back(std::move(*list));
    }
}

// Network side of the fake. A networks() stream starts silent and carries only later pushes, while
// a config() stream begins with the held config if there is one.
class FakeNetworkProvider final : public config::NetworkConfigProvider {
public:
    explicit FakeNetworkProvider(StatePtr state) : state_(std::move(state)) {}

    runtime::Task<runtime::Receiver<NetworksItem>> networks() override {
        auto [tx, rx] = runtime::channel<NetworksItem>(kStreamCapacity);
        std::lock_guard lock(state_->mu);
        prune(state_->networks_streams);
        state_->networks_streams.push_back(std::move(tx));
        co_return std::move(rx);
    }

    runtime::Task<runtime::Receiver<NetworkConfigItem>> config(NetId id) override {
        auto [tx, rx] = runtime::channel<NetworkConfigItem>(kStreamCapacity);
        // Sending the held config and registering the sender under one lock leaves no gap in which
        // a set_config() could be missed or be overtaken by the older config.
        std::lock_guard lock(state_->mu);
        auto it = state_->configs.find(id);
        // An unknown id is no error here: the stream stays open and silent until set_config()
        // supplies that network.
        if (it != state_->configs.end())
            (void)tx.try_send(NetworkConfigItem(it->second));
        prune(state_->config_streams);
        state_->config_streams.push_back({id, std::move(tx)});
        co_return std::move(rx);
    }

    runtime::Task<Result<NetworkConfig>> get_network(NetId id) override {
        std::lock_guard lock(state_->mu);
        // Taken before the lookup, so a scripted failure wins and is used up even when the network
        // is unknown.
        if (auto e = state_->take_failure(ProviderOp::GetNetwork))
            co_return std::unexpected(std::move(*e));
        auto it = state_->configs.find(id);
        if (it == state_->configs.end())
            co_return std::unexpected(ConfigError::Other(std::string("network not found")));
        co_return it->second;
    }

    runtime::Task<Result<std::vector<PeerInfo>>> get_peers(NetId id) override {
        std::lock_guard lock(state_->mu);
        // Queued apart from the GetNetwork failures, so a test can fail one of the two calls and
        // let the other pass.
        if (auto e = state_->take_failure(ProviderOp::GetPeers))
            co_return std::unexpected(std::move(*e));
        auto it = state_->configs.find(id);
        if (it == state_->configs.end())
            co_return std::unexpected(ConfigError::Other(std::string("network not found")));
        co_return it->second.peers;
    }

private:
    StatePtr state_;
};

// Client side of the fake. It counts itself in live_clients from construction to destruction, so a
// test can tell whether a caller has let go of its provider.
class FakeClientProvider final : public config::ClientConfigProvider {
public:
    explicit FakeClientProvider(StatePtr state) : state_(std::move(state)) { ++state_->live_clients; }
    ~FakeClientProvider() override { --state_->live_clients; }

    runtime::Task<Result<std::vector<config::client::EndpointStatus>>> update_endpoints(
        std::vector<config::client::Candidate> endpoints) override {
        std::lock_guard lock(state_->mu);
        // A failed call returns before the upload is stored, so endpoint_uploads() lists only the
        // accepted ones.
        if (auto e = state_->take_failure(ProviderOp::UpdateEndpoints))
            co_return std::unexpected(std::move(*e));
        std::vector<config::client::EndpointStatus> reply;
        if (state_->endpoint_reply) {
            reply = *state_->endpoint_reply;
        } else {
            for (const auto& c : endpoints)
                reply.push_back({config::to_string(c.address), c.location});
        }
        // Must follow the reply loop, because it moves the candidates away.
        state_->endpoint_uploads.push_back(std::move(endpoints));
        co_return reply;
    }

    runtime::Task<Result<void>> rotate_encryption_key(std::vector<std::uint8_t> key, std::uint32_t number) override {
        // The stall is claimed under the lock but slept out without it; sleeping with mu held
        // would block every other user of State. A stalled call never reaches the code below, so
        // it uses up no scripted failure and records no rotation.
        bool stall = false;
        {
            std::lock_guard lock(state_->mu);
            stall = state_->take_stall(ProviderOp::RotateEncryptionKey);
        }
        if (stall) {
            for (;;)
                co_await runtime::sleep(std::chrono::hours(1));  // until aborted
        }
        std::lock_guard lock(state_->mu);
        if (auto e = state_->take_failure(ProviderOp::RotateEncryptionKey))
            co_return std::unexpected(std::move(*e));
        state_->key_rotations.push_back({std::move(key), number});
        co_return Result<void>{};
    }

    runtime::Task<Result<void>> update_capabilities(config::client::ClientCapabilities capabilities) override {
        std::lock_guard lock(state_->mu);
        if (auto e = state_->take_failure(ProviderOp::UpdateCapabilities))
            co_return std::unexpected(std::move(*e));
        state_->capability_uploads.push_back(std::move(capabilities));
        co_return Result<void>{};
    }

    runtime::Task<runtime::Receiver<ClientOrbStatusItem>> orb_status(
        runtime::Receiver<OwnOrbStatus> outgoing) override {
        auto [tx, rx] = runtime::channel<ClientOrbStatusItem>(kStreamCapacity);
        std::optional<ConfigError> failure;
        {
            std::lock_guard lock(state_->mu);
            // Counted before the failure check, so orb_status_calls() includes the calls that
            // fail.
            ++state_->orb_status_calls;
            failure = state_->take_failure(ProviderOp::OrbStatus);
        }
        if (failure) {
            // The call could not be opened: one error item, then the end.
            (void)tx.try_send(ClientOrbStatusItem(std::unexpected(std::move(*failure))));
            // This sender is not stored and no reader is started, so a failed call shows up in
            // neither open_orb_status_streams() nor orb_status_readers().
            tx.close();
            co_return std::move(rx);
        }
        // The reader runs on the caller's executor. This co_await sits between the two locked
        // sections so that mu is not held across it; state_ turns into a weak_ptr when passed to
        // record_outgoing().
        auto executor = co_await boost::asio::this_coro::executor;
        runtime::TaskHandle reader = runtime::spawn(executor, record_outgoing(std::move(outgoing), state_));
        std::lock_guard lock(state_->mu);
        state_->orb_status_readers.push_back(std::move(reader));
        prune(state_->orb_status_streams);
        state_->orb_status_streams.push_back(std::move(tx));
        co_return std::move(rx);
    }

private:
    StatePtr state_;
};

// Directory side of the fake. A stream starts empty and sees only what is pushed after it was
// opened.
class FakeOrbProvider final : public config::OrbConfigProvider {
public:
    explicit FakeOrbProvider(StatePtr state) : state_(std::move(state)) {}

    runtime::Task<runtime::Receiver<OrbDirectoryItem>> orbs() override {
        auto [tx, rx] = runtime::channel<OrbDirectoryItem>(kStreamCapacity);
        std::lock_guard lock(state_->mu);
        prune(state_->orbs_streams);
        state_->orbs_streams.push_back(std::move(tx));
        co_return std::move(rx);
    }

private:
    StatePtr state_;
};

}  // namespace

FakeConfigr::FakeConfigr() : state_(std::make_shared<State>()) {}
FakeConfigr::~FakeConfigr() = default;

// Like client() and orb(), this builds a new provider on the same State each time, so held configs
// and scripted failures carry over from one provider to the next.
runtime::Task<std::unique_ptr<config::NetworkConfigProvider>> FakeConfigr::network() {
    co_return std::make_unique<FakeNetworkProvider>(state_);
}

runtime::Task<std::unique_ptr<config::ClientConfigProvider>> FakeConfigr::client() {
    co_return std::make_unique<FakeClientProvider>(state_);
}

runtime::Task<std::unique_ptr<config::OrbConfigProvider>> FakeConfigr::orb() {
    co_return std::make_unique<FakeOrbProvider>(state_);
}

void FakeConfigr::set_config(NetworkConfig cfg) {
    std::lock_guard lock(state_->mu);
    // Copied so that the key does not refer into cfg, which the next statement moves from.
    const NetId id = cfg.id;
    state_->configs.insert_or_assign(id, std::move(cfg));
    state_->publish_configs();
}

// Streams of the removed network stay open and get no notice of it; get_network() and get_peers()
// report it as not found from now on. Streams of the remaining networks receive their configs
// again.
void FakeConfigr::remove_config(NetId id) {
    std::lock_guard lock(state_->mu);
    state_->configs.erase(id);
    state_->publish_configs();
}

// Each matching stream gets its own copy of the error. The held config and the stream itself stay
// as they are, so a later set_config() still reaches the same receiver.
void FakeConfigr::push_config_error(NetId id, ConfigError error) {
    std::lock_guard lock(state_->mu);
    prune(state_->config_streams);
    for (auto& s : state_->config_streams) {
        if (s.id == id)
            (void)s.tx.try_send(NetworkConfigItem(std::unexpected(error)));
    }
}

std::size_t FakeConfigr::live_clients() const {
    return state_->live_clients.load();
}

std::size_t FakeConfigr::open_config_streams(NetId id) const {
    std::lock_guard lock(state_->mu);
    return static_cast<std::size_t>(std::ranges::count_if(
        state_->config_streams, [&](const State::ConfigStream& s) { return s.id == id && !s.is_closed(); }));
}

// The item is copied to each open stream and not kept: a stream opened afterwards does not see it.
// push_orbs() and push_orb_status() work the same way.
void FakeConfigr::push_networks(NetworksItem item) {
    std::lock_guard lock(state_->mu);
    prune(state_->networks_streams);
    for (auto& tx : state_->networks_streams)
        (void)tx.try_send(item);
}

void FakeConfigr::push_orbs(OrbDirectoryItem item) {
    std::lock_guard lock(state_->mu);
    prune(state_->orbs_streams);
    for (auto& tx : state_->orbs_streams)
        (void)tx.try_send(item);
}

void FakeConfigr::push_orb_status(ClientOrbStatusItem item) {
    std::lock_guard lock(state_->mu);
    prune(state_->orb_status_streams);
    for (auto& tx : state_->orb_status_streams)
        (void)tx.try_send(item);
}

// Closing ends the streams toward the device, and clearing takes them out of later pushes. The
// readers of the outgoing lists go on, and a later orb_status() call opens a new stream as usual.
void FakeConfigr::end_orb_status() {
    std::lock_guard lock(state_->mu);
    for (auto& tx : state_->orb_status_streams)
        tx.close();
    state_->orb_status_streams.clear();
}

// Ends only the streams open now; orbs() can be called again afterwards.
void FakeConfigr::end_orbs() {
    std::lock_guard lock(state_->mu);
    for (auto& tx : state_->orbs_streams)
        tx.close();
    state_->orbs_streams.clear();
}

std::size_t FakeConfigr::open_orbs_streams() const {
    std::lock_guard lock(state_->mu);
    return static_cast<std::size_t>(
        std::ranges::count_if(state_->orbs_streams, [](const auto& tx) { return !tx.is_closed(); }));
}

std::size_t FakeConfigr::open_orb_status_streams() const {
    std::lock_guard lock(state_->mu);
    return static_cast<std::size_t>(
        std::ranges::count_if(state_->orb_status_streams, [](const auto& tx) { return !tx.is_closed(); }));
}

// The counterpart of end_orb_status(): it stops the reading of the device's own lists and leaves
// the streams toward the device open. The handles stay in the list, which is why
// orb_status_readers() asks is_finished().
void FakeConfigr::drop_orb_status_outgoing() {
    std::lock_guard lock(state_->mu);
    for (auto& reader : state_->orb_status_readers)
        reader.abort();
}

std::size_t FakeConfigr::orb_status_readers() const {
    std::lock_guard lock(state_->mu);
    return static_cast<std::size_t>(
        std::ranges::count_if(state_->orb_status_readers, [](const auto& r) { return !r.is_finished(); }));
}

// Returns a copy made under the lock, as the getters below do, so the caller's snapshot does not
// change while tasks go on recording.
std::vector<OwnOrbStatus> FakeConfigr::sent_orb_status() const {
    std::lock_guard lock(state_->mu);
    return state_->sent_orb_status;
}

std::size_t FakeConfigr::orb_status_calls() const {
    std::lock_guard lock(state_->mu);
    return state_->orb_status_calls;
}

std::vector<KeyRotation> FakeConfigr::key_rotations() const {
    std::lock_guard lock(state_->mu);
    return state_->key_rotations;
}

std::vector<std::vector<config::client::Candidate>> FakeConfigr::endpoint_uploads() const {
    std::lock_guard lock(state_->mu);
    return state_->endpoint_uploads;
}

std::vector<config::client::ClientCapabilities> FakeConfigr::capability_uploads() const {
    std::lock_guard lock(state_->mu);
    return state_->capability_uploads;
}

// Stays in force for all later update_endpoints() calls, whatever candidates they upload.
void FakeConfigr::set_endpoint_reply(std::vector<config::client::EndpointStatus> reply) {
    std::lock_guard lock(state_->mu);
    state_->endpoint_reply = std::move(reply);
}

// Counts add up over calls, and rotate_encryption_key() uses up one per call: 1 and then 2 stall
// the next three rotations.
void FakeConfigr::stall_next(ProviderOp op, std::size_t count) {
    std::lock_guard lock(state_->mu);
    state_->stalls[op] += count;
}

// Failures queue behind those already waiting: two of error A and then one of error B fail the
// next three calls with A, A, B, and the fourth goes through.
void FakeConfigr::fail_next(ProviderOp op, std::size_t count, ConfigError error) {
    std::lock_guard lock(state_->mu);
    auto& queue = state_->failures[op];
    for (std::size_t i = 0; i < count; ++i)
        queue.push_back(error);
}

}  // namespace tarnwick_testing
