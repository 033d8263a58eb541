// The network's send path: frames the host
// hands over leave as sealed data packets toward the peer that owns the
// destination MAC (or toward every peer for group addresses).
//
// Two ways in:
//   - frame by frame: process_local_frame_buff -> broadcast / send_data_buff,
//     each send awaited before the next frame;
//   - by batch: process_buff_vec seals a batch in place on a sealing thread,
//     send_data_buff_vec sends it later from the one ordered send task.
// Headers go into the buffer's headroom in front of the sealed frame, so a
// unicast frame is never copied; only a broadcast copies, once per peer.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logger/logger.hpp"
#include "tarnwick_core/aead.hpp"
#include "network_inner.hpp"
#include "tarnwick_core/network.hpp"
#include "tarnwick_protocol/big_endian.hpp"
#include "tarnwick_protocol/packet.hpp"
#include "network_log.hpp"

namespace tarnwick_core::network {

namespace {

namespace aead = crypto::chacha20;
using tarnwick_protocol::PacketKind;

// Bytes in front of the sealed frame: header, optional relay id, network id, nonce.
constexpr std::size_t kDataPrefix = tarnwick_protocol::kHeaderSize + NetId::kSize + aead::kNonceLen;  // 35
constexpr std::size_t kRelayDataPrefix = kDataPrefix + 4;                                             // 39

// How a path frames its packets: kind 1, or kind 7 with the relay the first
// relay forwards to. None for Auto, which has no way out.
struct Framing {
    PacketKind kind = PacketKind::Data;
    std::uint32_t relay_id = 0;  // kind 7 only
};

std::optional<Framing> framing_for(const path::PathMeta& meta) {
    if (const auto* multi = std::get_if<path::PathMeta::MultiOrb>(&meta.value)) {
        return Framing{PacketKind::RelayData, multi->right};
    }
    if (meta.is_auto())
        return std::nullopt;
    return Framing{PacketKind::Data, 0};  // Orb and Direct
}

// Writes, in front of the sealed frame, packet_id (a fresh PACKET_ID value),
// kind, src, dst, [relay_id], net_id and nonce: the wire layout of a data
// packet. Fails (buffer unchanged) when the headroom is too small.
bool prepend_header(tarnwick_protocol::Buff& buff, const Framing& framing, const aead::Nonce& nonce, const NetId& net,
                    const DeviceID& src, const DeviceID& dst) {
    const bool relay = framing.kind == PacketKind::RelayData;
    auto head = buff.prepend_uninit(relay ? kRelayDataPrefix : kDataPrefix);
    if (head.empty())
        return false;
    std::uint8_t* at = head.data();
    tarnwick_protocol::put_be<std::uint64_t>(at, tarnwick_protocol::next_packet_id());
    at += 8;
    *at++ = static_cast<std::uint8_t>(framing.kind);
    std::memcpy(at, src.bytes.data(), DeviceID::kSize);
    at += DeviceID::kSize;
    std::memcpy(at, dst.bytes.data(), DeviceID::kSize);
    at += DeviceID::kSize;
    if (relay) {
        tarnwick_protocol::put_be<std::uint32_t>(at, framing.relay_id);
        at += 4;
    }
    std::memcpy(at, net.bytes.data(), NetId::kSize);
    at += NetId::kSize;
    std::memcpy(at, nonce.data(), nonce.size());
    return true;
}

// Datagrams handed to the transport per send_many call: two full UDP_SEGMENT
// messages of 1400-byte datagrams, small enough to live in the coroutine frame.
constexpr std::size_t kSendRound = 128;

error::Error insufficient_headroom() {
    return error::Error::Protocol(tarnwick_protocol::error::Error::InsufficientBuffer);
}

// Frames to a MAC that no peer has announced are ordinary host traffic (a
// neighbour that never answered, a stale cache entry), so the notice is
// rate-limited instead of written once per frame.
logger::RateLimit& default_unknown_device_limit() {
    static logger::RateLimit limit(5, std::chrono::seconds(10));
    return limit;
}

void log_unknown_device(logger::RateLimit& limit, const ethernet::mac::MAC& mac) {
    if (!kLog.enabled(logger::Level::Info) || !limit.allow())
        return;
    const std::string line = fmt::format("unknown device id: [{}]", fmt::join(mac.bytes, ", "));
    if (const std::uint64_t dropped = limit.take_suppressed()) {
        kLog.info(line, logger::field("suppressed", dropped));
    } else {
        kLog.info(line);
    }
}

}  // namespace

std::optional<path::Path> Network::lookup_method(const DeviceID& peer) const {
    const auto snapshot = inner_->paths.read();  // no reference count on the packet path
    auto it = snapshot->find(peer);
    if (it == snapshot->end())
        return std::nullopt;
    return it->second;
}

runtime::Task<std::expected<void, error::Error>> Network::send_data_buff(DeviceID peer, Buff frame) const {
    const std::shared_ptr<Inner> inner = inner_;
    const std::optional<path::Path> path = lookup_method(peer);
    if (!path)
        co_return std::unexpected(error::Error::PeerUnreachable(peer));

    auto sealed = execute_peer(peer, [&frame](const peer::Peer& p) { return p.encrypt_buff(frame); });
    if (!sealed)
        co_return std::unexpected(error::Error::PeerNotFound());
    if (!*sealed)
        co_return std::unexpected(std::move(sealed->error()));

    const auto framing = framing_for(path->meta);
    if (!framing)
        co_return std::unexpected(error::Error::PeerUnreachable(peer));
    if (!prepend_header(frame, *framing, **sealed, inner->id, inner->identity->id(), peer)) {
        co_return std::unexpected(insufficient_headroom());
    }

    if (!path->endpoint)
        co_return std::expected<void, error::Error>{};
    transport::DatagramSocket& socket = *inner->topology.socket();
    const IoResult<std::size_t> sent = co_await socket.send(frame.bytes(), *path->endpoint);
    if (!sent)
        co_return std::unexpected(error::Error::IOError(sent.error()));
    co_return std::expected<void, error::Error>{};
}

runtime::Task<std::expected<void, error::Error>> Network::broadcast(Buff frame) const {
    const std::shared_ptr<const PeerMap> members = inner_->peers.load();
    const DeviceID own = inner_->identity->id();
    for (const auto& entry : *members) {
        if (entry.first == own)
            continue;
        Buff copy = Buff::copy_from_slice_with_headroom(frame.bytes());
        // One peer's failure is not the others' concern.
        const auto sent = co_await send_data_buff(entry.first, std::move(copy));
        (void)sent;
    }
    co_return std::expected<void, error::Error>{};
}

runtime::Task<std::expected<void, error::Error>> Network::process_local_frame_buff(Buff frame) const {
    const auto header = ethernet::frame::EthernetHeader::parse(frame.bytes());
    if (!header)
        co_return std::unexpected(header.error());

    if (const auto meta = acl::protocol::PacketMeta::parse_ethernet(frame.bytes())) {
        if (!inner_->acl.run_filter_out(*meta))
            co_return std::expected<void, error::Error>{};
    }

    if (header->dst.is_group()) {
        const auto flooded = co_await broadcast(std::move(frame));
        (void)flooded;
        co_return std::expected<void, error::Error>{};
    }

    const std::optional<DeviceID> peer = inner_->arp.lookup(header->dst);
    if (!peer) {
        const auto& injected = inner_->options.unknown_device_notices;
        log_unknown_device(injected ? *injected : default_unknown_device_limit(), header->dst);
        co_return std::expected<void, error::Error>{};
    }
    auto sent = co_await send_data_buff(*peer, std::move(frame));
    co_return sent;
}

void Network::process_buff_vec(tarnwick_protocol::ProcessBuffVec batch) const {
    std::optional<path::Path> framed_with;
    process_buff_vec(std::move(batch), framed_with);
}

void Network::process_buff_vec(tarnwick_protocol::ProcessBuffVec batch, std::optional<path::Path>& framed_with) const {
    // Whatever happens below, the batch is marked done when `batch` is dropped
    // on return (after framed_with is written); it is marked sealed only when
    // every frame got its header.
    const std::span<Buff> frames = batch.buffs();
    const DeviceID peer = batch.peer();

    // The frames of a batch are segments of one read: the first speaks for all.
    if (!frames.empty()) {
        if (const auto meta = acl::protocol::PacketMeta::parse_ethernet(frames.front().bytes())) {
            if (!inner_->acl.run_filter_out(*meta))
                return;
        }
    }

    const std::optional<path::Path> path = lookup_method(peer);
    if (!path)
        return;
    const auto framing = framing_for(path->meta);
    if (!framing)
        return;
    framed_with = *path;

    const DeviceID own = inner_->identity->id();
    for (Buff& frame : frames) {
        auto sealed = execute_peer(peer, [&frame](const peer::Peer& p) { return p.encrypt_buff(frame); });
        if (!sealed || !*sealed)
            return;
        if (!prepend_header(frame, *framing, **sealed, inner_->id, own, peer))
            return;
    }
    batch.mark_sealed();
}

runtime::Task<std::expected<void, error::Error>> Network::send_data_buff_vec(
    tarnwick_protocol::SendBuffVec batch) const {
    BatchSendReport report = co_await send_data_buff_vecs(std::span<tarnwick_protocol::SendBuffVec>(&batch, 1));
    if (report.first_error)
        co_return std::unexpected(std::move(*report.first_error));
    co_return std::expected<void, error::Error>{};
}

runtime::Task<std::expected<void, error::Error>> Network::send_data_buff_vec(tarnwick_protocol::SendBuffVec batch,
                                                                             path::Path framed_with) const {
    // Not done means given up on (the network stopped): the batch parks its
    // buffers until the sealing side lets go of them. Not sealed: dropped.
    if (!batch.completion || !batch.completion->is_done() || !batch.completion->is_sealed())
        co_return std::expected<void, error::Error>{};
    const topology::Topology topology = inner_->topology;
    auto sent = co_await topology.send_buff_vec(std::move(framed_with), batch.buffs);
    batch.buffs.clear();  // released now rather than when the caller drops the batch
    co_return sent;
}

bool Network::try_send_data_buff_vec(tarnwick_protocol::SendBuffVec& batch, const path::Path& framed_with) const {
    // Not done: the sealing side still writes the buffers; dropping the batch
    // parks them until it lets go.
    if (!batch.completion || !batch.completion->is_done())
        return true;
    if (!batch.completion->is_sealed() || !framed_with.endpoint) {
        batch.buffs.clear();
        return true;
    }
    std::array<transport::OutDatagram, kSendRound> out;
    std::size_t done = 0;
    while (done < batch.buffs.size()) {
        const std::size_t n = std::min(kSendRound, batch.buffs.size() - done);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = transport::OutDatagram{batch.buffs[done + i].bytes(), *framed_with.endpoint};
        const transport::SendManyResult sent =
            inner_->topology.socket()->try_send_many(std::span<const transport::OutDatagram>(out.data(), n));
        done += sent.sent;
        if (!sent.error)
            continue;
        if (sent.error == std::errc::operation_would_block) {
            batch.buffs.erase(batch.buffs.begin(), batch.buffs.begin() + static_cast<std::ptrdiff_t>(done));
            return false;
        }
        break;  // a transport error drops the rest, as send_data_buff_vec does
    }
    batch.buffs.clear();
    return true;
}

// GCC 12 reports -Wmismatched-new-delete for this coroutine's frame (Asio's
// awaitable frames pair their own operator new and delete); a false positive of
// its inlining, silenced for this one function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<Network::BatchSendReport> Network::send_data_buff_vecs(
    std::span<tarnwick_protocol::SendBuffVec> batches, std::span<const path::Path> framed_with) const {
    const std::shared_ptr<Inner> inner = inner_;
    BatchSendReport report;
    auto fail = [&report](error::Error e) {
        ++report.failed;
        if (!report.first_error)
            report.first_error = std::move(e);
    };

    // Datagrams go to the transport in rounds of up to kSendRound, each round one
    // send_many call; owner[i] is the batch of datagram i.
    std::array<transport::OutDatagram, kSendRound> out;
    std::array<std::size_t, kSendRound> owner;
    transport::DatagramSocket& socket = *inner->topology.socket();

    SocketAddr endpoint;        // of the batch being gathered
    std::size_t b = 0;          // the batch being gathered
    std::size_t next_buff = 0;  // its next buffer
    while (b < batches.size()) {
        std::size_t n = 0;
        while (n < kSendRound && b < batches.size()) {
            tarnwick_protocol::SendBuffVec& batch = batches[b];
            if (next_buff == 0) {
                // Not done yet means given up on (the network stopped): the
                // batch parks its buffers until the sealing side lets go of them.
                if (!batch.completion || !batch.completion->is_done() || !batch.completion->is_sealed()) {
                    ++b;
                    continue;
                }
                const std::optional<path::Path> path =
                    framed_with.empty() ? lookup_method(batch.peer) : std::optional<path::Path>(framed_with[b]);
                if (!path || !path->endpoint) {
                    if (!path)
                        fail(error::Error::PeerUnreachable(batch.peer));
                    batch.buffs.clear();
                    ++b;
                    continue;
                }
                endpoint = *path->endpoint;
            }
            while (n < kSendRound && next_buff < batch.buffs.size()) {
                out[n] = transport::OutDatagram{batch.buffs[next_buff].bytes(), endpoint};
                owner[n] = b;
                ++n;
                ++next_buff;
            }
            if (next_buff == batch.buffs.size()) {
                ++b;
                next_buff = 0;
            }
        }

        std::size_t done = 0;
        while (done < n) {
            const transport::SendManyResult sent =
                co_await socket.send_many(std::span<const transport::OutDatagram>(out.data() + done, n - done));
            done += sent.sent;
            if (!sent.error)
                break;
            // The failed datagram's batch loses the rest of its datagrams; the
            // batches behind it still go.
            const std::size_t failed = owner[done];
            fail(error::Error::IOError(sent.error));
            batches[failed].buffs.clear();
            while (done < n && owner[done] == failed)
                ++done;
            if (b == failed) {
                ++b;
                next_buff = 0;
            }
        }
    }
    // Sent: released now rather than when the caller drops the batches.
    for (tarnwick_protocol::SendBuffVec& batch : batches) {
        if (batch.completion && batch.completion->is_done())
            batch.buffs.clear();
    }
    co_return report;
}
#pragma GCC diagnostic pop

}  // namespace tarnwick_core::network
