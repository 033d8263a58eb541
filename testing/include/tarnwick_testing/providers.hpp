#pragma once
// FakeConfigr: an in-memory control plane for tests. It implements Configr and
// the three providers the way the real control-plane client behaves, and lets the
// test script what the "server" says and see what the device sent.
//
//   auto cp = std::make_shared<tarnwick_testing::FakeConfigr>();
//   std::shared_ptr<tarnwick_core::config::Configr> configr = cp;   // hand to the core
//   cp->set_config(cfg);                 // every open config stream yields again
//   ... run the code under test ...
//   EXPECT_EQ(cp->key_rotations().size(), 1u);
//
// Behaviour, per operation:
//   network()/client()/orb()   a new provider over the same shared state; never fail.
//   config(id)                 a stream that yields the held config of `id` at once
//                              (when one is held) and again after EVERY change of the
//                              map of configs (set_config / remove_config, whatever
//                              network they touch); nothing while no config is held
//                              for `id`. Only push_config_error() puts error items in
//                              it. Dropping the stream ends the interest
//                              (open_config_streams() counts live ones).
//   networks()                 a stream of the items given to push_networks().
//   get_network(id)/get_peers  the held config / its peers; ConfigError::Other
//                              ("network not found") when none is held.
//   update_endpoints           records the list; answers set_endpoint_reply()'s list,
//                              else one EndpointStatus per candidate (its address
//                              text and location).
//   rotate_encryption_key      records key bytes and number.
//   update_capabilities        records the capabilities.
//   orb_status(outgoing)       records every list read from `outgoing` (read eagerly
//                              by a task on the caller's executor) and gives an
//                              incoming stream fed by push_orb_status(); the stream
//                              ends on end_orb_status(). Each call is one exchange:
//                              pushes reach the exchanges open at that moment
//                              (open_orb_status_streams()), so a test scripts an
//                              exchange after it opened.
//   orbs()                     a stream of the items given to push_orbs() (errors
//                              included); end_orbs() ends it.
// fail_next(op, n, error) makes the next n calls of `op` fail with `error`: a failed
// call records nothing; a failed orb_status gives a stream with exactly that one
// error item, then the end (the call could not be opened). stall_next(op, n) makes
// the next n calls of `op` wait until aborted (rotate_encryption_key only).
//
// Streams hold up to 1024 unread items; further items are dropped. All methods are
// thread-safe and may be called from the test thread while the runtime runs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/task.hpp"
#include "tarnwick_core/config/provider.hpp"

namespace tarnwick_testing {

enum class ProviderOp {
    GetNetwork,
    GetPeers,
    UpdateEndpoints,
    RotateEncryptionKey,
    UpdateCapabilities,
    OrbStatus,
};

struct KeyRotation {
    std::vector<std::uint8_t> key;
    std::uint32_t number = 0;

    friend bool operator==(const KeyRotation&, const KeyRotation&) = default;
};

class FakeConfigr final : public tarnwick_core::config::Configr {
public:
    FakeConfigr();
    ~FakeConfigr() override;
    FakeConfigr(const FakeConfigr&) = delete;
    FakeConfigr& operator=(const FakeConfigr&) = delete;

    runtime::Task<std::unique_ptr<tarnwick_core::config::NetworkConfigProvider>> network() override;
    runtime::Task<std::unique_ptr<tarnwick_core::config::ClientConfigProvider>> client() override;
    runtime::Task<std::unique_ptr<tarnwick_core::config::OrbConfigProvider>> orb() override;

    // --- networks and their configurations --------------------------------------
    // Holds `cfg` for cfg.id (insert or replace); every open config stream yields.
    void set_config(tarnwick_core::config::network::NetworkConfig cfg);
    // Drops the config of `id`; every open config stream of another held network yields.
    void remove_config(tarnwick_protocol::NetId id);
    // Puts an error item into every open config stream of `id`.
    void push_config_error(tarnwick_protocol::NetId id, tarnwick_core::config::ConfigError error);
    // Config streams of `id` whose receiver is still alive.
    std::size_t open_config_streams(tarnwick_protocol::NetId id) const;
    // Client providers handed out by client() and not yet destroyed.
    std::size_t live_clients() const;
    // Sends an item to every open networks() stream.
    void push_networks(tarnwick_core::config::NetworksItem item);

    // --- relay directory and relay status ---------------------------------------
    void push_orbs(tarnwick_core::config::OrbDirectoryItem item);
    // Ends every open orbs() stream.
    void end_orbs();
    // orbs() streams whose receiver is still alive and that were not ended.
    std::size_t open_orbs_streams() const;
    // Sends an item to every open incoming orb-status stream.
    void push_orb_status(tarnwick_core::config::ClientOrbStatusItem item);
    // Ends every open incoming orb-status stream (the server ends its side).
    void end_orb_status();
    // Every own-status list the device sent, in order.
    std::vector<tarnwick_core::config::OwnOrbStatus> sent_orb_status() const;
    // Number of orb_status calls (exchanges opened, failed ones included).
    std::size_t orb_status_calls() const;
    // Incoming orb-status streams whose receiver is still alive and that were not ended.
    std::size_t open_orb_status_streams() const;
    // The server stops reading the device's lists: every open exchange's
    // outgoing stream is released, so the device's next send finds it closed.
    void drop_orb_status_outgoing();
    // Outgoing streams still being read (one per open exchange).
    std::size_t orb_status_readers() const;

    // --- uploads ------------------------------------------------------------------
    std::vector<KeyRotation> key_rotations() const;
    std::vector<std::vector<tarnwick_core::config::client::Candidate>> endpoint_uploads() const;
    std::vector<tarnwick_core::config::client::ClientCapabilities> capability_uploads() const;
    void set_endpoint_reply(std::vector<tarnwick_core::config::client::EndpointStatus> reply);

    // --- failures -----------------------------------------------------------------
    void fail_next(ProviderOp op, std::size_t count, tarnwick_core::config::ConfigError error);
    void stall_next(ProviderOp op, std::size_t count);

    struct State;  // shared with the providers

private:
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick_testing
