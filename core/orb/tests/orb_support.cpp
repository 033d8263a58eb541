/*
 * Stands in for the network and the configuration source: a socket that keeps datagrams in memory,
 * builders for relay settings, and a decoder for handshake datagrams. A test names failing
 * destinations, lets the relay send, then reads copies through sent(). One mutex guards both the
 * record and the failure list, so a relay task on other threads can share the socket with the
 * test. read_handshake turns recorded bytes into the view that signature_valid checks.
 */
#include "orb_support.hpp"

#include <algorithm>
#include <stdexcept>

#include <openssl/evp.h>

namespace orb_test {

boost::asio::awaitable<tarnwick_core::IoResult<std::size_t>> RecordingSocket::send(std::span<const std::uint8_t> bytes,
                                                                                   SocketAddr dst) {
    std::error_code failure;
    {
        std::lock_guard lock(mutex_);
        // The loop runs on after a match, so the latest error set for a destination wins. A failed
        // send is not recorded, and sent() therefore lists successful sends alone.
        for (const auto& [to, e] : failing_)
            if (to == dst)
                failure = e;
        if (!failure)
            sent_.push_back({{bytes.begin(), bytes.end()}, dst});
    }
    if (failure)
        co_return std::unexpected(failure);
    co_return bytes.size();
}

boost::asio::awaitable<tarnwick_core::IoResult<std::size_t>> RecordingSocket::recv_many(
    std::span<tarnwick_protocol::Buff>, std::span<std::size_t>, std::vector<SocketAddr>&) {
    // Receiving always fails here; the tests hand replies straight to process_handshake instead.
    co_return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
}

std::vector<Sent> RecordingSocket::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

void RecordingSocket::clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
}

void RecordingSocket::fail_to(SocketAddr dst, std::error_code error) {
    std::lock_guard lock(mutex_);
    failing_.emplace_back(dst, error);
}

void RecordingSocket::heal(SocketAddr dst) {
    std::lock_guard lock(mutex_);
    std::erase_if(failing_, [&](const auto& f) { return f.first == dst; });
}

SocketAddr addr(std::string_view ip, std::uint16_t port) {
    return SocketAddr(boost::asio::ip::make_address(std::string(ip)), port);
}

tarnwick_core::config::orb::OrbConfig orb(std::uint32_t id, std::vector<SocketAddr> endpoints) {
    tarnwick_core::config::orb::OrbConfig c{.id = id, .endpoints = {}};
    for (const auto& e : endpoints)
        c.endpoints.push_back({.isp = "isp", .address = e});
    return c;
}

tarnwick_core::config::orb::OrbGroupConfig group(std::uint32_t id,
                                                 std::vector<tarnwick_core::config::orb::OrbConfig> orbs,
                                                 bool multi_hop) {
    return {.id = id, .orbs = std::move(orbs), .multi_hop = multi_hop};
}

std::shared_ptr<const tarnwick_identity::Identity> make_identity() {
    auto id = tarnwick_identity::Identity::generate();
    if (!id)
        throw std::runtime_error("identity generation failed");
    return std::make_shared<const tarnwick_identity::Identity>(std::move(*id));
}

namespace {
std::uint64_t read_be64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}
}  // namespace

HandshakeView read_handshake(const std::vector<std::uint8_t>& b) {
    // The offsets below add up to this size: 8 packet id + 1 kind + 5 source + 5 destination + 8
    // sequence + 32 key + 64 signature = 123. Checking it first keeps the fixed offsets inside the
    // buffer.
    if (b.size() != 123)
        throw std::runtime_error("a handshake is 123 bytes");
    HandshakeView h;
    h.packet_id = read_be64(b.data());
    h.kind = b[8];
    h.src.assign(b.begin() + 9, b.begin() + 14);
    h.dst.assign(b.begin() + 14, b.begin() + 19);
    h.seq = read_be64(b.data() + 19);
    h.public_key.assign(b.begin() + 27, b.begin() + 59);
    h.signature.assign(b.begin() + 59, b.end());
    return h;
}

bool signature_valid(const HandshakeView& h) {
    std::vector<std::uint8_t> message = h.public_key;
    // Appends the sequence with its highest byte first, so 258 ends in 01 02 and the message is 32
    // + 8 = 40 bytes.
    for (int i = 7; i >= 0; --i)
        message.push_back(static_cast<std::uint8_t>(h.seq >> (8 * i)));
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, h.public_key.data(), h.public_key.size());
    if (key == nullptr)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, hence the null arguments, and verifies the message in one
    // call. Comparing with 1 treats both a bad signature and an OpenSSL error as invalid.
    bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, h.signature.data(), h.signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

runtime::Task<bool> send_patch(std::shared_ptr<tarnwick_core::orb::OrbRelay> relay,
                               std::vector<tarnwick_core::config::orb::OrbGroupConfig> groups) {
    tarnwick_core::orb::Event event{tarnwick_core::orb::Patch{std::move(groups)}};
    auto sending = relay->sender().send(std::move(event));
    auto sent = co_await std::move(sending);
    co_return sent.has_value();
}

}  // namespace orb_test
