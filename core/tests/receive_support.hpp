/*
 * Builds datagrams byte by byte in plain vectors and turns received buffers back into vectors, so
 * a test can compare both ends by value. Both packet builders start with put_header and then
 * append their own body; to_buff puts the result into the buffer type the listener interface also
 * uses. CapturingListener goes the other way, copying delivered frames out through contents. Its
 * call list is shared between the delivering side and the test, under one mutex.
 */
#pragma once
// Helpers of the receive-pipeline tests: sealed datagrams as a peer would send
// them, a listener that records what it gets, and bounded waiting.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "runtime/task.hpp"
#include "tarnwick_core/aead.hpp"
#include "tarnwick_core/listener.hpp"
#include "tarnwick_core/peer.hpp"
#include "tarnwick_identity/id.hpp"
#include "tarnwick_protocol/buff.hpp"
#include "tarnwick_protocol/net_id.hpp"
#include "tarnwick_protocol/packet.hpp"

namespace receive_test {

using Bytes = std::vector<std::uint8_t>;
using tarnwick_identity::id::DeviceID;
using tarnwick_protocol::Buff;
using tarnwick_protocol::NetId;
using tarnwick_protocol::PacketKind;

inline void put_header(Bytes& out, PacketKind kind, const DeviceID& src, const DeviceID& dst) {
    const std::uint64_t id = tarnwick_protocol::next_packet_id();
    // Most significant byte first: an id of 0x0102 gives six zero bytes, then 01, 02.
    for (int i = 7; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
    out.push_back(static_cast<std::uint8_t>(kind));
    out.insert(out.end(), src.bytes.begin(), src.bytes.end());
    out.insert(out.end(), dst.bytes.begin(), dst.bytes.end());
}

// A kind-1 datagram (or kind 7 with `relay`) carrying `frame` sealed under `key`.
inline Bytes data_packet(const tarnwick_core::peer::PacketKey& key, const DeviceID& src, const DeviceID& dst,
                         const NetId& net, std::span<const std::uint8_t> frame, bool relay = false) {
    Buff sealed = Buff::copy_from_slice_with_headroom(frame);
    // Encrypts the copy, so the caller's frame stays plain for comparison. The nonce comes back
    // separately and has to be written out below, ahead of the sealed bytes.
    auto nonce = tarnwick_core::crypto::chacha20::encrypt_in_place(key, sealed);
    Bytes out;
    put_header(out, relay ? PacketKind::RelayData : PacketKind::Data, src, dst);
    // Only the relay form has these four bytes; they push the network id and all that follows back
    // by four.
    if (relay)
        out.insert(out.end(), {0, 0, 0, 9});
    out.insert(out.end(), net.bytes.begin(), net.bytes.end());
    out.insert(out.end(), nonce->begin(), nonce->end());
    out.insert(out.end(), sealed.bytes().begin(), sealed.bytes().end());
    return out;
}

// A datagram of a non-data kind with an opaque body.
inline Bytes control_packet(PacketKind kind, const DeviceID& src, const DeviceID& dst, Bytes body = {1, 2, 3, 4}) {
    Bytes out;
    put_header(out, kind, src, dst);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Buff to_buff(const Bytes& bytes) {
    Buff b = Buff::with_capacity(tarnwick_protocol::kRecvBuffSize);
    b.append(bytes);
    return b;
}

inline Bytes contents(const Buff& b) {
    return {b.bytes().begin(), b.bytes().end()};
}

// Records every call; thread-safe.
class CapturingListener final : public tarnwick_core::tarnwick::DataListener {
public:
    struct Call {
        DeviceID peer;
        std::vector<Bytes> frames;
    };

    // One call adds one record, even with no frames, so batches of 3 and 2 frames make count() 2.
    // Frames are copied before locking, which keeps the lock short.
    [[nodiscard]] runtime::Task<std::expected<void, tarnwick_core::error::Error>> on_data(
        DeviceID peer, std::vector<Buff> frames) override {
        Call call{peer, {}};
        for (const Buff& f : frames)
            call.frames.push_back(contents(f));
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        co_return std::expected<void, tarnwick_core::error::Error>{};
    }

    // Returns a copy, so the test can walk it while deliveries go on.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace receive_test
