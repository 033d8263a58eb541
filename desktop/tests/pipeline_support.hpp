/*
 * Lets a test push Ethernet frames through the pipeline and check, by decrypting, what reached the
 * peer. The builders make frames from fixed MACs and repeatable payloads; the fixture wires two
 * generated identities into one network and keeps the peer's side of the key. A test starts a
 * whole pipeline, or the send task alone with hand-filled channels, then collects datagrams with
 * received() and unwraps each with open(). Everything asynchronous runs on the fixture's own
 * runtime, so the order in which its members are built and destroyed matters.
 */
#pragma once
// Shared by the pipeline tests: a network over the in-memory transport with one
// peer whose MAC the ARP table knows, frame builders, and the probe-marked drain
// of an endpoint (a probe datagram marks "everything sent so far", so "nothing
// was sent" needs no timeout).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>
#include "logger/logger.hpp"
#include "pipeline_state.hpp"
#include "read_retry.hpp"
#include "runtime/runtime.hpp"
#include "tarnwick_core/aead.hpp"
#include "tarnwick_core/network.hpp"
#include "tarnwick_testing/drain.hpp"
#include "tarnwick_testing/p2p.hpp"
#include "tarnwick_core/peer.hpp"
#include "tarnwick_core/topology.hpp"
#include "tarnwick_core/transport/memory.hpp"
#include "tarnwick_desktop/network/gro.hpp"
#include "tarnwick_desktop/network/linux.hpp"
#include "tarnwick_desktop/network/virtio_net_hdr.hpp"
#include "tarnwick_identity/identity.hpp"
#include "tarnwick_protocol/packet.hpp"
#include "tarnwick_testing/core_access.hpp"
#include "tarnwick_testing/eventually.hpp"
#include "tarnwick_testing/frames.hpp"

namespace pipeline_test {

namespace aead = tarnwick_core::crypto::chacha20;
namespace frames = tarnwick_testing::frames;
namespace linux_ = tarnwick_desktop::network::linux;
namespace detail = tarnwick_desktop::network::linux::detail;
using namespace std::chrono_literals;
using tarnwick_core::MemoryHub;
using tarnwick_core::MemoryTransport;
using tarnwick_core::SocketAddr;
using tarnwick_core::path::Path;
using tarnwick_core::path::PathMeta;
using tarnwick_desktop::network::kGsoTcpV4;
using tarnwick_desktop::network::kGsoTcpV6;
using tarnwick_desktop::network::kVirtioNeedsCsum;
using tarnwick_desktop::network::VirtioNetHdr;
using tarnwick_identity::Identity;
using tarnwick_identity::id::DeviceID;
using tarnwick_protocol::Buff;
using tarnwick_protocol::NetId;
using tarnwick_protocol::PacketKind;
using tarnwick_testing::eventually;
using Network = tarnwick_core::network::Network;
using Bytes = std::vector<std::uint8_t>;

inline const NetId kNet{{0x0a, 0x0b, 0x0c, 0x0d}};
// The fixture teaches the network this address, so frames sent to it resolve to the peer; another
// unicast address stands for an unknown host.
constexpr frames::MacBytes kPeerMac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr frames::MacBytes kOwnMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr frames::MacBytes kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

inline SocketAddr addr(const char* ip, std::uint16_t port) {
    return SocketAddr(boost::asio::ip::make_address(ip), port);
}

// One TAP read: the virtio-net header, then the frame.
inline Bytes read_of(const VirtioNetHdr& hdr, const Bytes& frame) {
    // Sized to exactly the header length, because encode takes a fixed-extent span; the frame is
    // appended only afterwards.
    Bytes out(tarnwick_desktop::network::kVirtioNetHdrLen);
    hdr.encode(std::span<std::uint8_t, tarnwick_desktop::network::kVirtioNetHdrLen>(out.data(), out.size()));
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// Bytes step by 7 and wrap at 256: seed 1 gives 1, 8, 15. Different seeds give different payloads,
// so a test can tell which frame arrived and in what order.
inline Bytes payload_of(std::size_t n, std::uint8_t seed = 0) {
    Bytes p(n);
    for (std::size_t i = 0; i < n; ++i)
        p[i] = static_cast<std::uint8_t>(seed + i * 7);
    return p;
}

inline Bytes udp_to(const frames::MacBytes& dst, std::size_t payload, std::uint8_t seed = 0) {
    frames::Ipv4Frame ip;
    ip.dst_mac = dst;
    ip.src_mac = kOwnMac;
    return frames::udp(ip, 40000, 5000, payload_of(payload, seed));
}

// Builds the Buff from a copy, so the caller still has its frame to compare with after submit has
// taken the batch.
inline std::vector<Buff> one(const Bytes& frame) {
    std::vector<Buff> v;
    v.push_back(Buff::copy_from_slice_with_headroom(frame));
    return v;
}

// A 64 KB TCP/IPv4 segmentation-offload frame as the kernel hands it over:
// headers for the whole payload, the TCP checksum field holding the pseudo-
// header sum (left to be completed per segment).
inline Bytes gso_tcp_frame(std::size_t payload) {
    // Headers take 14 + 20 + 20 = 54 bytes, so a payload of 65000 - 54 = 64946 makes a 65000-byte
    // frame; cut at 1310 bytes it yields 50 segments, the last carrying 756.
    frames::Ipv4Frame ip;
    ip.dst_mac = kPeerMac;
    ip.src_mac = kOwnMac;
    return frames::tcp(ip, 40000, 5000, frames::kAck, payload_of(payload));
}

using tarnwick_testing::Datagram;
using tarnwick_testing::drain;

// The defaults are what a datagram with an undecodable header yields. Check authentic before
// relying on plain, which is filled in even when decryption fails.
struct Opened {
    PacketKind kind = PacketKind::Data;
    Bytes plain;
    bool authentic = false;
};

class PipelineTest : public ::testing::Test {
protected:
    PipelineTest()
        : transport_(*hub_.bind(addr("198.18.0.1", 41641))),
          probe_(*hub_.bind(addr("198.18.0.250", 9))),
          relay_(*hub_.bind(addr("198.18.0.9", 7000))),
          topology_(tarnwick_core::topology::Topology::create(rt_.executor(), transport_, own_.clone().share(),
                                                              std::make_shared<tarnwick_testing::p2p::RecordingManager>())),
          net_(*Network::connect(kNet, topology_.shared_identity(), topology_)) {
        auto pub = *peer_identity_.public_identity();
        peer_id_ = pub.id();
        // The same shared key derived from the peer's end, its private identity with our public
        // one; the member entry below derives it from ours. open() can therefore decrypt what the
        // network seals.
        peer_key_ = *tarnwick_core::peer::derive_key(peer_identity_, *own_.public_identity());
        members_[peer_id_] =
            std::make_shared<tarnwick_core::peer::Peer>(pub, *tarnwick_core::peer::derive_key(own_, pub), nullptr,
                                                        pub.id(), tarnwick_core::config::network::DeviceType::Normal);
        tarnwick_testing::core_access::set_members(net_, members_);
        set_path(PathMeta::direct(), peer_endpoint_);
        tarnwick_core::ethernet::mac::MAC mac;
        std::copy(kPeerMac.begin(), kPeerMac.end(), mac.bytes.begin());
        // Runs after set_members, since it is handed the network's current member map and that
        // must already contain the peer.
        net_.learn_mac(mac, peer_id_, *net_.members());
    }

    // Stops the network before the topology it was connected through, while all members are still
    // alive. A test may already have stopped the network itself.
    ~PipelineTest() override {
        net_.stop();
        topology_.stop();
    }

    // Can be called again in mid-test, for instance to turn a relayed path direct between sealing
    // and sending.
    void set_path(PathMeta meta, std::optional<SocketAddr> endpoint) {
        net_.set_paths({{peer_id_, Path{peer_id_, meta, endpoint}}});
    }

    linux_::Pipeline start(std::size_t threads = 2) { return *linux_::Pipeline::start(net_, threads); }

    // Blocks the calling thread until the drain is done, so call it from the test's thread and not
    // from a task on rt_.
    std::vector<Datagram> received(const MemoryTransport& at) { return rt_.block_on(drain(at, probe_)); }
    std::vector<Datagram> received() { return received(inbox_); }

    Opened open(const Datagram& d) const {
        Opened o;
        Buff b = Buff::with_capacity(d.bytes.size());
        (void)b.append(d.bytes);
        auto header = tarnwick_protocol::decode_header(b);
        if (!header)
            return o;
        o.kind = header->kind;
        // Relayed packets carry a different inner header from direct ones. It has to be consumed
        // here so that the nonce is next in the buffer.
        if (header->kind == PacketKind::RelayData)
            (void)tarnwick_protocol::decode_multi_data(b);
        else
            (void)tarnwick_protocol::decode_data(b);
        aead::Nonce nonce;
        // The nonce precedes the ciphertext: copy it out, then step past it, so that the in-place
        // decryption sees only sealed bytes.
        std::copy_n(b.data(), aead::kNonceLen, nonce.begin());
        b.advance(aead::kNonceLen);
        o.authentic = aead::decrypt_in_place(peer_key_, nonce, b).has_value();
        o.plain.assign(b.bytes().begin(), b.bytes().end());
        return o;
    }

    // The send task alone, over channels the test fills (sealing halves held here).
    struct SendSide {
        runtime::Sender<detail::SendItem> tx;
        std::shared_ptr<detail::Shared> shared;
    };
    SendSide send_task_alone() {
        auto [wake_tx, wake_rx] = runtime::channel<detail::Wake>(1);
        auto shared = std::make_shared<detail::Shared>(linux_::kMemoryBudget, wake_tx, nullptr);
        // Room for 16 items. Tests fill it with try_send, so an item beyond that would be refused
        // instead of waiting.
        auto [tx, rx] = runtime::channel<detail::SendItem>(16);
        // The handle is kept in the fixture, so the task outlives this call; the caller gets only
        // the sending end and the shared state.
        send_handle_ = runtime::spawn(rt_.executor(), detail::send_task(net_, std::move(rx), std::move(wake_rx), shared,
                                                                        std::make_unique<detail::Running>(shared)));
        return SendSide{tx, shared};
    }

    // Declared first and so destroyed last: the hub, the topology and the spawned tasks all use
    // its executor.
    runtime::Runtime rt_{2};
    MemoryHub hub_{rt_.executor()};
    Identity own_ = *Identity::generate();
    Identity peer_identity_ = *Identity::generate();
    // Must stay above inbox_, which binds to this address in its initializer.
    SocketAddr peer_endpoint_ = addr("198.18.0.2", 41641);
    MemoryTransport inbox_ = *hub_.bind(peer_endpoint_);
    MemoryTransport transport_;
    MemoryTransport probe_;
    MemoryTransport relay_;
    // Needs transport_ and own_ built before it, and net_ needs it in turn; members are
    // initialized in declaration order, whatever the constructor's list says.
    tarnwick_core::topology::Topology topology_;
    Network net_;
    DeviceID peer_id_;
    aead::Key peer_key_{};
    tarnwick_core::network::PeerMap members_;
    // Declared last so that it is destroyed first, ahead of the network its task works on.
    runtime::ScopedTask send_handle_;
};

}  // namespace pipeline_test
