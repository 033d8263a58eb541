#pragma once
// Fixtures for the relay tests: a socket that records what is sent (and can be
// told to fail), endpoint and configuration builders, a configuration patch for
// the relay task, and an independent check of a handshake datagram with OpenSSL
// alone.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "runtime/task.hpp"
#include "tarnwick_core/config/orb.hpp"
#include "tarnwick_core/orb/orb.hpp"
#include "tarnwick_core/transport/datagram.hpp"
#include "tarnwick_identity/identity.hpp"

namespace orb_test {

using tarnwick_core::SocketAddr;

struct Sent {
    std::vector<std::uint8_t> bytes;
    SocketAddr to;
};

class RecordingSocket final : public tarnwick_core::transport::DatagramSocket {
public:
    boost::asio::awaitable<tarnwick_core::IoResult<std::size_t>> send(std::span<const std::uint8_t> bytes,
                                                                      SocketAddr dst) override;
    boost::asio::awaitable<tarnwick_core::IoResult<std::size_t>> recv_many(std::span<tarnwick_protocol::Buff>,
                                                                           std::span<std::size_t>,
                                                                           std::vector<SocketAddr>&) override;
    std::optional<std::uint16_t> local_port() const override { return std::nullopt; }

    std::vector<Sent> sent() const;
    void clear();
    // Sends to this destination fail with `error` from now on.
    void fail_to(SocketAddr dst, std::error_code error);
    // Sends to this destination go out again.
    void heal(SocketAddr dst);

private:
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
    std::vector<std::pair<SocketAddr, std::error_code>> failing_;
};

SocketAddr addr(std::string_view ip, std::uint16_t port);
tarnwick_core::config::orb::OrbConfig orb(std::uint32_t id, std::vector<SocketAddr> endpoints);
tarnwick_core::config::orb::OrbGroupConfig group(std::uint32_t id,
                                                 std::vector<tarnwick_core::config::orb::OrbConfig> orbs,
                                                 bool multi_hop = false);
std::shared_ptr<const tarnwick_identity::Identity> make_identity();
// Hands the relay task a configuration patch; false when the task is gone.
runtime::Task<bool> send_patch(std::shared_ptr<tarnwick_core::orb::OrbRelay> relay,
                               std::vector<tarnwick_core::config::orb::OrbGroupConfig> groups);

// What a handshake datagram says, read byte by byte.
struct HandshakeView {
    std::uint64_t packet_id = 0;
    std::uint8_t kind = 0;
    std::vector<std::uint8_t> src, dst, public_key, signature;
    std::uint64_t seq = 0;
};
HandshakeView read_handshake(const std::vector<std::uint8_t>& bytes);
// True when `signature` is an Ed25519 signature by `public_key` over
// public_key ‖ seq (big-endian), checked with OpenSSL directly.
bool signature_valid(const HandshakeView& h);

}  // namespace orb_test
