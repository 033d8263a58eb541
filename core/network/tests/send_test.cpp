// The network send path over the in-memory transport: packet layout per path
// kind, the errors of the frame-by-frame path, broadcasts, the unknown-MAC
// notice, batches sealed on threads and sent in order, and batches given up
// when the network stops.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "logger/logger.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "tarnwick_core/aead.hpp"
#include "tarnwick_core/network.hpp"
#include "tarnwick_core/peer.hpp"
#include "tarnwick_core/topology.hpp"
#include "tarnwick_core/transport/memory.hpp"
#include "tarnwick_identity/identity.hpp"
#include "tarnwick_protocol/batch.hpp"
#include "tarnwick_protocol/packet.hpp"
#include "tarnwick_testing/core_access.hpp"
#include "tarnwick_testing/drain.hpp"
#include "tarnwick_testing/frames.hpp"
#include "tarnwick_testing/p2p.hpp"
#include "tarnwick_testing/send_harness.hpp"

namespace {

namespace aead = tarnwick_core::crypto::chacha20;
namespace frames = tarnwick_testing::frames;
using tarnwick_core::MemoryHub;
using tarnwick_core::MemoryTransport;
using tarnwick_core::SocketAddr;
using tarnwick_core::error::Error;
using tarnwick_core::path::Path;
using tarnwick_core::path::PathMeta;
using tarnwick_identity::Identity;
using tarnwick_identity::id::DeviceID;
using tarnwick_protocol::Buff;
using tarnwick_protocol::NetId;
using tarnwick_protocol::PacketKind;
using Network = tarnwick_core::network::Network;
using Topology = tarnwick_core::topology::Topology;
using Harness = tarnwick_testing::send::SendHarness;
using Bytes = std::vector<std::uint8_t>;

const NetId kNet{{0x0a, 0x0b, 0x0c, 0x0d}};

// The text must be a literal IP address: make_address throws on anything else and resolves no
// names.
SocketAddr addr(const char* ip, std::uint16_t port) {
    return SocketAddr(boost::asio::ip::make_address(ip), port);
}

// The headroom is where the send path later writes the packet header in front of the frame.
// Copying leaves the caller's bytes untouched, so they can be compared with what arrives.
Buff buff_of(const Bytes& bytes) {
    return Buff::copy_from_slice_with_headroom(bytes);
}

// A UDP frame from this device's MAC to `dst_mac`, `payload_len` bytes of payload.
Bytes udp_frame(frames::MacBytes dst_mac, std::size_t payload_len, std::uint8_t seed = 0) {
    frames::Ipv4Frame ip;
    ip.dst_mac = dst_mac;
    ip.src = {198, 18, 0, 1};
    ip.dst = {198, 18, 0, 2};
    Bytes payload(payload_len);
    // The pattern wraps at 256: seed 0 gives 0, 7, 14 and seed 2 gives 2, 9, 16. Frames of equal
    // length with different seeds therefore differ in every payload byte, which lets a test tell
    // them apart.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(seed + i * 7);
    return frames::udp(ip, 40000, 5000, payload);
}

// A unicast address, since the lowest bit of its first byte is clear. The unknown-MAC test expects
// it in decimal in the log, so both change together.
constexpr frames::MacBytes kPeerMac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr frames::MacBytes kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

using tarnwick_testing::Datagram;
using tarnwick_testing::drain;

// What a receiving device reads out of one data datagram.
struct Opened {
    tarnwick_protocol::PacketHeader header;
    // Set only for RelayData packets; a plain Data packet carries no such field.
    std::optional<std::uint32_t> relay_id;
    NetId net;
    aead::Nonce nonce{};
    Bytes plain;
    // Turns true only when decryption verifies the tag, so check it before relying on plain.
    bool authentic = false;
};

// The device's socket: the in-memory transport, with a count of send_many calls
// and a datagram (counted over all calls) that fails with EHOSTUNREACH.
class CountingSocket final : public tarnwick_core::transport::DatagramSocket {
public:
    explicit CountingSocket(MemoryTransport inner) : inner_(std::move(inner)) {}

    // Single sends pass straight through: they do not move the datagram count and cannot trigger
    // the planned failure.
    boost::asio::awaitable<tarnwick_core::IoResult<std::size_t>> send(std::span<const std::uint8_t> bytes,
                                                                      SocketAddr dst) override {
        return inner_.send(bytes, dst);
    }
    boost::asio::awaitable<tarnwick_core::transport::SendManyResult> send_many(
        std::span<const tarnwick_core::transport::OutDatagram> datagrams) override {
        ++send_many_calls;
        std::size_t n = datagrams.size();
        std::error_code error;
        // Checks whether the planned index falls inside this call. With seen 0, seven datagrams
        // and fail_at 1, n becomes 1: datagram 0 goes out, datagram 1 fails and the other five are
        // not tried.
        if (fail_at && *fail_at >= seen && *fail_at < seen + n) {
            n = *fail_at - seen;
            error = std::error_code(EHOSTUNREACH, std::system_category());
            // The failure happens once; the call that carries on after it must get through.
            fail_at.reset();
        }
        // The failing datagram counts as seen although it is not sent, so in the example above
        // seen ends at 2.
        seen += n + (error ? 1 : 0);
        auto sent = co_await inner_.send_many(datagrams.first(n));
        // Keeps the transport's own result for the datagrams that did go out and puts the planned
        // error on top, as a partly successful send would report it.
        sent.error = error;
        co_return sent;
    }
    boost::asio::awaitable<tarnwick_core::IoResult<std::size_t>> recv_many(std::span<Buff> buffs,
                                                                           std::span<std::size_t> lens,
                                                                           std::vector<SocketAddr>& sources) override {
        return inner_.recv_many(buffs, lens, sources);
    }
    std::optional<std::uint16_t> local_port() const override { return inner_.local_port(); }

    std::size_t send_many_calls = 0;
    std::size_t seen = 0;
    // Zero-based index over the datagrams of all send_many calls, not an index within one call.
    std::optional<std::size_t> fail_at;

private:
    MemoryTransport inner_;
};

// One sending device and the remotes it talks to. No Configuration is enabled on the network, so
// tests write its member and path tables directly: add_peer, then set_path, then send or local,
// then received, and open to look inside a datagram.
class SendTest : public ::testing::Test {
protected:
    struct Remote {
        Identity identity;
        DeviceID id;
        SocketAddr endpoint;
        MemoryTransport inbox;
        aead::Key key;                                    // the pair's key as the remote derives it
        std::shared_ptr<tarnwick_core::peer::Peer> peer;  // this device's record of it
    };

    // Members are initialised in declaration order, whatever the order written here. The limiter
    // needs its clock, and options() reads the limiter while net_ is being built, so both must
    // stay declared before net_.
    SendTest()
        : rt_(2),
          hub_(rt_.executor()),
          own_(*Identity::generate()),
          transport_(*hub_.bind(addr("198.18.0.1", 41641))),
          probe_(*hub_.bind(addr("198.18.0.250", 9))),
          socket_(std::make_shared<CountingSocket>(transport_)),
          topology_(Topology::create(rt_.executor(), socket_, own_.clone().share(),
                                     std::make_shared<tarnwick_testing::p2p::RecordingManager>())),
          notices_(std::make_shared<logger::RateLimit>(5, std::chrono::seconds(10), notice_clock_)),
          net_(*Network::connect(kNet, topology_.shared_identity(), topology_, options())) {}

    // Puts the notice limiter on a clock the test moves by hand, so its ten-second period passes
    // without waiting.
    tarnwick_core::network::Options options() const {
        tarnwick_core::network::Options o;
        o.unknown_device_notices = notices_;
        return o;
    }

    // The network stops before the topology it uses; the runtime goes last because it is declared
    // first.
    ~SendTest() override {
        net_.stop();
        topology_.stop();
    }

    // A device listening at `endpoint`, made a member of the network.
    Remote& add_peer(const char* ip, std::uint16_t port = 41641) {
        // The new peer is a member but has no path, so sends to it fail as unreachable until
        // set_path is called.
        Identity identity = *Identity::generate();
        auto pub = *identity.public_identity();
        auto key = *tarnwick_core::peer::derive_key(own_, pub);
        auto own_pub = *own_.public_identity();
        const SocketAddr endpoint = addr(ip, port);
        // The null pointer is the P2P agent: these peers have none, and the tests choose their
        // paths by hand.
        auto peer = std::make_shared<tarnwick_core::peer::Peer>(pub, key, nullptr, pub.id(),
                                                                tarnwick_core::config::network::DeviceType::Normal);
        // Derived from the remote's secret and this device's public key, the mirror of the
        // derivation above, so opening a datagram also proves that both ends agree on the key. It
        // must come before the identity is moved into the Remote.
        const auto remote_key = *tarnwick_core::peer::derive_key(identity, own_pub);
        remotes_.push_back(std::make_unique<Remote>(
            Remote{std::move(identity), pub.id(), endpoint, *hub_.bind(endpoint), remote_key, peer}));
        add_member(*remotes_.back());
        return *remotes_.back();
    }

    // Also brings back a peer taken out earlier, with the same record and key.
    void add_member(const Remote& r) {
        members_[r.id] = r.peer;
        publish_members();
    }

    // Leaves the peer's path in place, which lets a test send to a device that has a path but is
    // no longer a member.
    void remove_member(const DeviceID& id) {
        members_.erase(id);
        publish_members();
    }

    // Hands over the whole map, so a test that edits members_ directly must call this before the
    // network sees the change.
    void publish_members() { tarnwick_testing::core_access::set_members(net_, members_); }

    // The network's table is replaced whole from paths_, which is why the other peers keep their
    // paths. Membership is not checked.
    void set_path(const DeviceID& id, PathMeta meta, std::optional<SocketAddr> endpoint) {
        paths_[id] = Path{id, meta, endpoint};
        net_.set_paths(paths_);
    }

    // Takes the datagrams out of the inbox, so a second call returns only what arrived since;
    // tests that loop over cases count on this.
    std::vector<Datagram> received(const Remote& r) { return rt_.block_on(drain(r.inbox, probe_)); }

    // A listener at an address that is no member (a relay, say).
    MemoryTransport listen(const char* ip, std::uint16_t port) { return *hub_.bind(addr(ip, port)); }
    std::vector<Datagram> received(const MemoryTransport& at) { return rt_.block_on(drain(at, probe_)); }

    // Names the peer by id and so skips the lookup by destination MAC that local() goes through.
    // Both return once the send has finished, so received() can be called right after.
    std::expected<void, Error> send(const DeviceID& peer, const Bytes& frame) {
        return rt_.block_on(net_.send_data_buff(peer, buff_of(frame)));
    }
    std::expected<void, Error> local(const Bytes& frame) {
        return rt_.block_on(net_.process_local_frame_buff(buff_of(frame)));
    }

    // Parses a datagram with the protocol's own decoders and opens its frame
    // with the remote's key.
    static Opened open(const Datagram& d, const aead::Key& key) {
        // The decoders consume the buffer from the front, so the steps must follow the wire order:
        // header, network id (with the relay id for RelayData), nonce, then the sealed frame.
        Opened o;
        Buff b = Buff::with_capacity(d.bytes.size());
        b.append(d.bytes);
        auto header = tarnwick_protocol::decode_header(b);
        EXPECT_TRUE(header.has_value());
        // EXPECT does not end the function, so this return keeps the missing header from being
        // read. The result then has authentic false.
        if (!header)
            return o;
        o.header = *header;
        if (header->kind == PacketKind::RelayData) {
            auto head = tarnwick_protocol::decode_multi_data(b);
            EXPECT_TRUE(head.has_value());
            o.relay_id = head->relay_id;
            o.net = head->net_id;
        } else {
            o.net = *tarnwick_protocol::decode_data(b);
        }
        // The nonce travels in the clear before the ciphertext. It is copied out and skipped,
        // because decryption must be given just the ciphertext and its tag.
        std::copy_n(b.data(), aead::kNonceLen, o.nonce.begin());
        b.advance(aead::kNonceLen);
        // A wrong key or altered bytes are not reported here; the calling test has to check the
        // flag.
        o.authentic = aead::decrypt_in_place(key, o.nonce, b).has_value();
        o.plain.assign(b.bytes().begin(), b.bytes().end());
        return o;
    }

    runtime::Runtime rt_;
    MemoryHub hub_;
    Identity own_;
    MemoryTransport transport_;
    MemoryTransport probe_;
    std::shared_ptr<CountingSocket> socket_;
    Topology topology_;
    runtime::ManualClock notice_clock_;
    std::shared_ptr<logger::RateLimit> notices_;
    Network net_;
    // Held by pointer so that the references add_peer returned stay valid when the vector grows.
    std::vector<std::unique_ptr<Remote>> remotes_;
    // The test's own copies of the two tables. Changes are made here first and then published
    // whole.
    tarnwick_core::network::PeerMap members_;
    tarnwick_core::network::PathMap paths_;
};

// --- one frame, by path kind -------------------------------------------------------

TEST_F(SendTest, PathKindChoosesPacketKindPrefixAndDestination) {
    struct Case {
        const char* name;
        PathMeta meta;
        PacketKind kind;
        std::size_t prefix;
        std::optional<std::uint32_t> relay_id;
    };
    // The prefix is everything before the ciphertext. RelayData is 39 bytes, not 35, because of
    // the four-byte relay id, and for MultiOrb(4, 9) the id expected there is the second one, 9.
    const Case cases[] = {
        {"Direct", PathMeta::direct(), PacketKind::Data, 35, std::nullopt},
        {"Orb(3)", PathMeta::orb(3), PacketKind::Data, 35, std::nullopt},
        {"MultiOrb(4, 9)", PathMeta::multi_orb(4, 9), PacketKind::RelayData, 39, 9u},
    };
    Remote& peer = add_peer("198.18.0.2");
    MemoryTransport relay = listen("198.18.7.1", 5000);  // where relayed paths lead
    const Bytes frame = udp_frame(kPeerMac, 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool direct = c.meta.is_direct();
        set_path(peer.id, c.meta, direct ? peer.endpoint : relay.local_address());
        ASSERT_TRUE(send(peer.id, frame).has_value());
        // Both inboxes are emptied in each round: a stray copy at the wrong place is noticed, and
        // the next case starts with nothing left over.
        auto at_peer = received(peer);
        auto at_relay = received(relay);
        auto& got = direct ? at_peer : at_relay;
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE((direct ? at_relay : at_peer).empty());
        EXPECT_EQ(got[0].from, transport_.local_address());
        EXPECT_EQ(got[0].bytes.size(), c.prefix + aead::kTagLen + frame.size());

        const Opened o = open(got[0], peer.key);
        EXPECT_EQ(o.header.kind, c.kind);
        // The bits of this mask must be set in each packet id; the other bits are free to vary.
        EXPECT_EQ(o.header.packet_id & tarnwick_protocol::kPacketIdBits, tarnwick_protocol::kPacketIdBits);
        EXPECT_EQ(o.header.src, own_.id());
        // The header names the final device even when the datagram itself was addressed to the
        // relay.
        EXPECT_EQ(o.header.dst, peer.id);
        EXPECT_EQ(o.relay_id, c.relay_id);
        EXPECT_EQ(o.net, kNet);
        EXPECT_TRUE(o.authentic);
        EXPECT_EQ(o.plain, frame);
    }
}

TEST_F(SendTest, FailuresOfTheFrameByFramePath) {
    Remote& peer = add_peer("198.18.0.2");
    const Bytes frame = udp_frame(kPeerMac, 64);

    // No path at all, then Auto: unreachable, nothing leaves.
    auto none = send(peer.id, frame);
    // Must be fatal: reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), Error::PeerUnreachable(peer.id));
    set_path(peer.id, PathMeta::automatic(), std::nullopt);
    auto automatic = send(peer.id, frame);
    ASSERT_FALSE(automatic.has_value());
    EXPECT_EQ(automatic.error(), Error::PeerUnreachable(peer.id));

    // A path without an endpoint: success, nothing sent.
    set_path(peer.id, PathMeta::orb(1), std::nullopt);
    // The caller gets success although the frame is dropped, so a good result here does not prove
    // that anything was sent.
    EXPECT_TRUE(send(peer.id, frame).has_value());

    // Too little headroom for the header: refused, never sent half-framed.
    set_path(peer.id, PathMeta::direct(), peer.endpoint);
    // Writing 20 filler bytes and advancing past them leaves exactly 20 bytes of headroom in front
    // of the frame, while a Data packet needs 35.
    Buff tight = Buff::with_capacity(20 + frame.size());
    tight.append(Bytes(20, 0));
    tight.append(frame);
    tight.advance(20);
    auto short_headroom = rt_.block_on(net_.send_data_buff(peer.id, std::move(tight)));
    ASSERT_FALSE(short_headroom.has_value());
    EXPECT_EQ(short_headroom.error().kind(), Error::Kind::Protocol);

    // A peer that left the configuration but still has a path.
    remove_member(peer.id);
    // The direct path is still in the table, so the error comes from the missing member:
    // PeerNotFound, not PeerUnreachable.
    auto gone = send(peer.id, frame);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), Error::PeerNotFound());

    // Checks all the sends above at once. The inbox has not been read before, so a datagram from
    // any of them would still be in it.
    EXPECT_TRUE(received(peer).empty());

    // Shorter than the two addresses.
    auto runt = local(Bytes(11, 0x02));
    // Two MAC addresses take 12 bytes, so 11 is the longest frame that must be refused for this
    // reason.
    ASSERT_FALSE(runt.has_value());
    EXPECT_EQ(runt.error(), Error::InvalidEthernetFrame());
}

// --- group and unknown destinations --------------------------------------------------

TEST_F(SendTest, BroadcastReachesEveryMemberWithAPathSealedWithItsOwnKey) {
    Remote& a = add_peer("198.18.0.2");
    Remote& b = add_peer("198.18.0.3");
    Remote& c = add_peer("198.18.0.4");
    set_path(a.id, PathMeta::direct(), a.endpoint);
    // A member without a usable path is passed over: it gets nothing, and the broadcast as a whole
    // still succeeds.
    set_path(b.id, PathMeta::automatic(), std::nullopt);
    set_path(c.id, PathMeta::direct(), c.endpoint);
    // The own device listed among the members is skipped.
    members_[own_.id()] = members_[a.id];
    // The line above changed the map behind add_member's back, so it has to be published by hand.
    publish_members();

    const Bytes frame = frames::arp({0x02, 0xaa, 0, 0, 0, 1}, {198, 18, 0, 1}, {198, 18, 0, 2});
    ASSERT_TRUE(local(frame).has_value());

    for (Remote* r : {&a, &c}) {
        auto got = received(*r);
        ASSERT_EQ(got.size(), 1u);
        // Opened with the receiver's own key; a frame sealed once and copied to both members would
        // fail for at least one of them.
        const Opened o = open(got[0], r->key);
        EXPECT_TRUE(o.authentic);
        EXPECT_EQ(o.header.dst, r->id);
        EXPECT_EQ(o.plain, frame);
    }
    EXPECT_TRUE(received(b).empty());
}

TEST_F(SendTest, UnicastGoesToThePeerTheArpTableNamesAndUnknownMacsAreNoticedRateLimited) {
    Remote& peer = add_peer("198.18.0.2");
    set_path(peer.id, PathMeta::direct(), peer.endpoint);

    logger::Capture capture(logger::Level::Info);
    // The six bytes of kPeerMac in decimal: 0x11 is 17, 0x22 is 34, and so on up to 0x55, which is
    // 85.
    const std::string notice = "unknown device id: [2, 17, 34, 51, 68, 85]";
    auto notices = [&] {
        const auto lines = capture.lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(notice) != std::string::npos; });
    };
    const Bytes unknown = udp_frame(kPeerMac, 32);
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(local(unknown).has_value());
    // A frame for an unknown MAC counts as handled but is not flooded to the members.
    EXPECT_TRUE(received(peer).empty());
    EXPECT_EQ(notices(), 5);  // the limit's budget for one period
    // One full period passes and the budget is fresh. The next notice goes out and reports those
    // held back before it: 50 frames less 5 notices is 45.
    notice_clock_.advance(std::chrono::seconds(10));
    ASSERT_TRUE(local(unknown).has_value());
    EXPECT_EQ(notices(), 6);
    EXPECT_TRUE(capture.contains(notice + " suppressed=45")) << ::testing::PrintToString(capture.lines());

    tarnwick_core::ethernet::mac::MAC mac;
    std::copy(kPeerMac.begin(), kPeerMac.end(), mac.bytes.begin());
    // Ties the MAC to the peer, so the very frame that was dropped above is now delivered as
    // unicast.
    net_.learn_mac(mac, peer.id, *net_.members());
    ASSERT_TRUE(local(unknown).has_value());
    auto got = received(peer);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(open(got[0], peer.key).plain, unknown);
}

// --- batches ----------------------------------------------------------------------------

TEST_F(SendTest, BatchSealsEveryFrameWithItsOwnPacketIdAndNonceAndSendsInOrder) {
    Remote& peer = add_peer("198.18.0.2");
    set_path(peer.id, PathMeta::direct(), peer.endpoint);
    std::vector<Bytes> segments;
    std::vector<Buff> buffs;
    for (std::uint8_t i = 0; i < 3; ++i) {
        // The loop index is the seed, so the three segments differ and a swap in order would show.
        segments.push_back(udp_frame(kPeerMac, 200, i));
        buffs.push_back(buff_of(segments.back()));
    }
    // Splits the batch in two: one half is sealed, the other waits for that and is sent. The
    // completion object links them.
    auto [process, send_half] = tarnwick_protocol::make_batch(peer.id, std::move(buffs));
    // Copied out first, because the send half is moved away below.
    auto completion = send_half.completion;
    net_.process_buff_vec(std::move(process));
    // Done means that the sealing side has finished, whether or not it worked; sealed means that
    // the frames may be sent.
    ASSERT_TRUE(completion->is_done());
    ASSERT_TRUE(completion->is_sealed());
    ASSERT_TRUE(rt_.block_on(net_.send_data_buff_vec(std::move(send_half))).has_value());

    auto got = received(peer);
    ASSERT_EQ(got.size(), 3u);
    std::set<std::uint64_t> ids;
    // Using a nonce twice under one key breaks ChaCha20-Poly1305, so three frames must give three
    // different values in the set.
    std::set<aead::Nonce> nonces;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const Opened o = open(got[i], peer.key);
        EXPECT_TRUE(o.authentic);
        EXPECT_EQ(o.plain, segments[i]);
        ids.insert(o.header.packet_id);
        nonces.insert(o.nonce);
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(nonces.size(), 3u);
}

TEST_F(SendTest, ConsecutiveBatchesShareSendsAndAFailedOneDoesNotStopTheOthers) {
    Remote& a = add_peer("198.18.0.2");
    Remote& b = add_peer("198.18.0.3");
    set_path(a.id, PathMeta::direct(), a.endpoint);
    set_path(b.id, PathMeta::direct(), b.endpoint);
    // Batches for two endpoints, interleaved; the second datagram of the first
    // batch fails in the transport.
    struct Planned {
        Remote* to;
        std::size_t frames;
    };
    const Planned plan[] = {{&a, 3}, {&b, 2}, {&a, 2}};
    std::vector<tarnwick_protocol::SendBuffVec> batches;
    std::vector<std::vector<Bytes>> plains;
    // Runs on across the batches, so the seven frames carry seeds 0 to 6 and no two are alike.
    std::uint8_t seed = 0;
    for (const Planned& p : plan) {
        std::vector<Buff> buffs;
        plains.emplace_back();
        for (std::size_t i = 0; i < p.frames; ++i) {
            plains.back().push_back(udp_frame(kPeerMac, 300, seed++));
            buffs.push_back(buff_of(plains.back().back()));
        }
        auto [process, send_half] = tarnwick_protocol::make_batch(p.to->id, std::move(buffs));
        net_.process_buff_vec(std::move(process));
        ASSERT_TRUE(send_half.completion->is_sealed());
        batches.push_back(std::move(send_half));
    }
    // The queue is a0 a1 a2, b0 b1, a3 a4. The first call sends a0 and fails at a1; a2 is given up
    // with its batch, and the second call sends the remaining four.
    socket_->fail_at = 1;
    const Network::BatchSendReport report =
        rt_.block_on(net_.send_data_buff_vecs(std::span<tarnwick_protocol::SendBuffVec>(batches)));
    // Counts batches, not datagrams: two frames were lost, but they belong to one batch.
    EXPECT_EQ(report.failed, 1u);
    ASSERT_TRUE(report.first_error.has_value());
    EXPECT_EQ(report.first_error->to_string(),
              Error::IOError(std::error_code(EHOSTUNREACH, std::system_category())).to_string());
    // One call for everything, one more for what followed the failure.
    EXPECT_EQ(socket_->send_many_calls, 2u);

    auto plain_of = [](const std::vector<Datagram>& got, const aead::Key& key) {
        std::vector<Bytes> out;
        for (const Datagram& d : got)
            out.push_back(open(d, key).plain);
        return out;
    };
    // The failed batch lost its rest; the batches behind it went out whole, in order.
    EXPECT_EQ(plain_of(received(a), a.key), (std::vector<Bytes>{plains[0][0], plains[2][0], plains[2][1]}));
    EXPECT_EQ(plain_of(received(b), b.key), plains[1]);
    // Buffers are given back for the failed batch as well as for those that were sent.
    for (const auto& batch : batches)
        EXPECT_TRUE(batch.buffs.empty());
}

TEST_F(SendTest, FailedBatchesSendNothing) {
    Remote& peer = add_peer("198.18.0.2");
    struct Case {
        const char* name;
        bool member;
        std::optional<PathMeta> meta;
    };
    // Each row leaves one obstacle. The first has a direct path but no membership; the last has an
    // endpoint, so it is the Auto kind itself that blocks the send.
    const Case cases[] = {
        {"peer left the network", false, PathMeta::direct()},
        {"no path", true, std::nullopt},
        {"path Auto", true, PathMeta::automatic()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous round ended with a direct path in the table, which would let this case
        // succeed.
        members_.clear();
        paths_.clear();
        if (c.member)
            add_member(peer);
        // Needed when the peer is not a member: add_member is then not called, and the network
        // would keep the old table.
        publish_members();
        net_.set_paths(paths_);
        if (c.meta)
            set_path(peer.id, *c.meta, peer.endpoint);

        std::vector<Buff> buffs;
        for (int i = 0; i < 3; ++i)
            buffs.push_back(buff_of(udp_frame(kPeerMac, 100)));
        auto [process, send_half] = tarnwick_protocol::make_batch(peer.id, std::move(buffs));
        auto completion = send_half.completion;
        net_.process_buff_vec(std::move(process));
        // A batch that cannot be sealed is still marked done, so a sender waiting for it can move
        // on.
        EXPECT_TRUE(completion->is_done());
        EXPECT_FALSE(completion->is_sealed());
        // Even a path that appears meanwhile does not send an unsealed batch.
        set_path(peer.id, PathMeta::direct(), peer.endpoint);
        // Giving up an unsealed batch is not an error for the caller; the empty inbox below shows
        // that nothing went out.
        EXPECT_TRUE(rt_.block_on(net_.send_data_buff_vec(std::move(send_half))).has_value());
        EXPECT_TRUE(received(peer).empty());
    }
}

TEST_F(SendTest, BatchesSealedOnSeveralThreadsLeaveInSubmissionOrder) {
    Remote& peer = add_peer("198.18.0.2");
    set_path(peer.id, PathMeta::direct(), peer.endpoint);
    constexpr std::uint16_t kBatches = 300;
    std::size_t frames_total = 0;
    {
        Harness harness(net_, Harness::Options{.threads = 4});
        for (std::uint16_t n = 0; n < kBatches; ++n) {
            // 1 to 3 segments, each carrying its global sequence number.
            std::vector<Buff> segments;
            // Batches have 1, 2, 3, 1, 2, 3 segments and so on, which makes 600 frames for 300
            // batches. Uneven sizes make it likelier that the threads finish out of order.
            for (int s = 0; s <= n % 3; ++s) {
                Bytes f = udp_frame(kPeerMac, 300);
                const auto seq = static_cast<std::uint16_t>(frames_total++);
                // The sequence number goes into the last two payload bytes, high byte first. The
                // last frame is 599, stored as 2 and 87, since 2 * 256 + 87 = 599.
                f[f.size() - 2] = static_cast<std::uint8_t>(seq >> 8);
                f[f.size() - 1] = static_cast<std::uint8_t>(seq);
                segments.push_back(buff_of(f));
            }
            ASSERT_TRUE(harness.submit_batch(peer.id, std::move(segments)));
        }
        // The counters and the inbox are read only after this, when the submitted batches have
        // been dealt with.
        ASSERT_TRUE(harness.finish());
        EXPECT_EQ(harness.stats().batches_sealed.load(), kBatches);
        EXPECT_EQ(harness.stats().frames_sealed.load(), frames_total);
    }
    auto got = received(peer);
    ASSERT_EQ(got.size(), frames_total);
    std::set<std::uint64_t> ids;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const Opened o = open(got[i], peer.key);
        ASSERT_TRUE(o.authentic);
        const std::size_t seq = (std::size_t{o.plain[o.plain.size() - 2]} << 8) | o.plain.back();
        // Comparing with the index catches loss, duplication and reordering in one check.
        ASSERT_EQ(seq, i);
        // Ids are handed out while several threads seal at once, so a repeated one would make the
        // set smaller than the frame count.
        ids.insert(o.header.packet_id);
    }
    EXPECT_EQ(ids.size(), frames_total);
}

TEST_F(SendTest, BatchStillBeingSealedWhenTheNetworkStopsIsReleasedUnsent) {
    Remote& peer = add_peer("198.18.0.2");
    set_path(peer.id, PathMeta::direct(), peer.endpoint);
    Harness harness(net_, Harness::Options{.threads = 1, .stop_poll = std::chrono::milliseconds(5)});

    // A batch whose sealing side is held here, as if a sealing thread were slow.
    std::vector<Buff> buffs;
    for (int i = 0; i < 3; ++i)
        buffs.push_back(buff_of(udp_frame(kPeerMac, 100)));
    auto [process, send_half] = tarnwick_protocol::make_batch(peer.id, std::move(buffs));
    // A weak reference watches the completion without keeping it alive, so the test can see when
    // the last owner lets go.
    std::weak_ptr<tarnwick_protocol::BatchCompletion> completion = send_half.completion;
    // Only the send half goes to the harness. The sealing half stays here unfinished, so the
    // sender finds a batch that is not done.
    ASSERT_TRUE(harness.submit_send_half(std::move(send_half)));

    net_.stop();
    // Stopping the network has to end the wait for the unfinished batch; without that this line
    // would not return.
    harness.wait_handled(1);
    EXPECT_EQ(harness.stats().batches_unsealed.load(), 1u);
    // The buffers outlive the give-up until the sealing side lets go: writing
    // into them now is safe (the address sanitizer would catch a release).
    for (Buff& b : process.buffs())
        b.bytes()[0] ^= 0xff;
    // The sender has dropped its half, but the sealing half still owns the completion.
    EXPECT_FALSE(completion.expired());
    { auto finished = std::move(process); }
    // Moving the sealing half into a short-lived object destroys it before the test ends, and with
    // it goes the last reference.
    EXPECT_TRUE(completion.expired());
    EXPECT_TRUE(received(peer).empty());
}

}  // namespace
