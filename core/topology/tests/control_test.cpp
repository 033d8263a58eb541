// The control-packet task over the in-memory transport: relay handshake replies
// reach the relay link manager's queue, binding messages reach the sender's
// agent (or the server gathering for a zero device id), everything else is
// dropped, and nothing is handled once the topology has stopped.
//
// Packets go through the task in arrival order, so a marker packet that reaches
// an agent shows that every packet offered before it has been dealt with.
// The two ERROR logs are rate-limited per process (5 per 10 s), so the tests
// that look for them hold only for a single run, not under --gtest_repeat.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "logger/logger.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "tarnwick_core/orb/orb.hpp"
#include "tarnwick_core/p2p/binding.hpp"
#include "tarnwick_core/p2p/message.hpp"
#include "tarnwick_core/p2p/manager.hpp"
#include "tarnwick_core/topology.hpp"
#include "tarnwick_core/transport/memory.hpp"
#include "tarnwick_identity/identity.hpp"
#include "tarnwick_protocol/buff.hpp"
#include "tarnwick_protocol/packet.hpp"
#include "tarnwick_testing/eventually.hpp"

namespace {

namespace orb = tarnwick_core::orb;
namespace p2p = tarnwick_core::p2p;
namespace msg = tarnwick_core::p2p::message;
using tarnwick_core::MemoryHub;
using tarnwick_core::MemoryTransport;
using tarnwick_core::SocketAddr;
using tarnwick_core::topology::ControlPacket;
using tarnwick_core::topology::Topology;
using tarnwick_identity::Identity;
using tarnwick_identity::PublicIdentity;
using tarnwick_identity::id::DeviceID;
using tarnwick_protocol::Buff;
using tarnwick_protocol::PacketKind;
using Bytes = std::vector<std::uint8_t>;

SocketAddr addr(const char* ip, std::uint16_t port) {
    return SocketAddr(boost::asio::ip::make_address(ip), port);
}

// What an agent (or the server gathering) was handed.
struct Input {
    msg::BindMessage message;
    SocketAddr source;
    Bytes message_bytes;
    Bytes signature;
};

class InputLog {
public:
    void add(Input in) {
        std::lock_guard lock(mutex_);
        inputs_.push_back(std::move(in));
    }
    std::vector<Input> get() const {
        std::lock_guard lock(mutex_);
        return inputs_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return inputs_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Input> inputs_;
};

class InputAgent final : public p2p::Agent {
public:
    explicit InputAgent(const PublicIdentity&) {}
    bool handle_input(msg::BindMessage m, p2p::SocketAddr source, Bytes message_bytes, Bytes signature) const override {
        log.add(Input{std::move(m), source, std::move(message_bytes), std::move(signature)});
        return true;
    }
    mutable InputLog log;
};

class InputManager final : public p2p::P2PManager {
public:
    std::shared_ptr<p2p::Agent> add_peer(const PublicIdentity& peer) override {
        std::lock_guard lock(mutex_);
        auto& slot = agents_[peer.id()];
        if (!slot)
            slot = std::make_shared<InputAgent>(peer);
        return slot;
    }
    std::shared_ptr<p2p::Agent> agent(const DeviceID& id) const override {
        std::lock_guard lock(mutex_);
        auto it = agents_.find(id);
        return it == agents_.end() ? nullptr : it->second;
    }
    void stop() override {}
    void handle_server_answer(const msg::BindMessage& m, const p2p::SocketAddr& source) override {
        server_answers.add(Input{m, source, {}, {}});
    }
    InputAgent& recorded(const DeviceID& id) { return static_cast<InputAgent&>(*agent(id)); }
    // Files an existing agent under a second id as well.
    void alias(const DeviceID& id, const DeviceID& existing) {
        auto a = agent(existing);
        std::lock_guard lock(mutex_);
        agents_[id] = std::move(a);
    }
    InputLog server_answers;

private:
    mutable std::mutex mutex_;
    std::unordered_map<DeviceID, std::shared_ptr<p2p::Agent>> agents_;
};

// A buffer positioned at the body of `packet`, as the receive pipeline hands it on.
Buff body_of(const tarnwick_protocol::Packet& packet) {
    Bytes wire;
    packet.encode(wire);
    Buff buff = Buff::copy_from_slice_with_headroom(wire);
    auto header = tarnwick_protocol::decode_header(buff);
    EXPECT_TRUE(header.has_value());
    return buff;
}

Buff raw(const Bytes& body) {
    return Buff::copy_from_slice_with_headroom(body);
}

const msg::BindMessage kRequest{7, msg::BindRequest{0x6E7FFFFF, true, 42, std::nullopt}};
const msg::BindMessage kResponse{8,
                                 msg::BindResponse{0, SocketAddr(boost::asio::ip::make_address("203.0.113.9"), 41641)}};

class ControlTest : public ::testing::Test {
protected:
    ControlTest()
        : rt_(2),
          hub_(rt_.executor()),
          own_(*Identity::generate()),
          peer_(*Identity::generate()),
          stranger_(*Identity::generate()),
          transport_(*hub_.bind(addr("198.18.0.1", 41641))),
          manager_(std::make_shared<InputManager>()) {
        auto [tx, rx] = runtime::channel<orb::Event>(rt_.executor(), orb::kEventQueueSize);
        relay_events_ = std::move(rx);
        relay_ = std::make_shared<orb::OrbRelay>(std::move(tx), std::make_shared<orb::SharedSnapshot>());
        tarnwick_core::topology::Options options;
        options.orb = relay_;
        topology_.emplace(
            Topology::create(rt_.executor(), transport_, own_.clone().share(), manager_, std::move(options)));
        manager_->add_peer(*peer_.public_identity());
    }
    ~ControlTest() override { topology_->stop(); }

    bool offer(const SocketAddr& source, PacketKind kind, Buff buff) {
        return topology_->control_sender().try_send(ControlPacket{source, kind, std::move(buff)}).has_value();
    }
    // A binding from `from` to this device, signed by `from`.
    Buff binding_from(const Identity& from, const msg::BindMessage& m) {
        return body_of(*p2p::binding::signed_packet(from, own_.id(), m));
    }
    // Offers a signed request from the peer and waits until its agent holds `count` inputs.
    bool marker(std::size_t count) {
        EXPECT_TRUE(offer(kPeerAddr, PacketKind::Binding, binding_from(peer_, kRequest)));
        return tarnwick_testing::eventually([&] { return agent().log.size() >= count; });
    }
    InputAgent& agent() { return manager_->recorded(peer_.id()); }
    std::size_t relay_events() {
        std::size_t n = 0;
        while (relay_events_.try_recv())
            ++n;
        return n;
    }

    const SocketAddr kPeerAddr = addr("198.18.0.2", 41641);
    runtime::Runtime rt_;
    MemoryHub hub_;
    Identity own_;
    Identity peer_;
    Identity stranger_;
    MemoryTransport transport_;
    std::shared_ptr<InputManager> manager_;
    std::shared_ptr<orb::OrbRelay> relay_;
    runtime::Receiver<orb::Event> relay_events_;
    std::optional<Topology> topology_;
};

TEST_F(ControlTest, HandshakeReplyOfThirteenBytesIsPassedOnAndTwelveIsLogged) {
    logger::Capture capture(logger::Level::Error);
    const SocketAddr relay_addr = addr("198.18.5.1", 3478);
    // orb id 0x01020304, seq 0x0A0B0C0D0E0F1011, status 1, and one trailing byte that is ignored.
    Bytes body{0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x01};
    ASSERT_TRUE(offer(relay_addr, PacketKind::HandshakeReply, raw(body)));
    body.push_back(0xEE);
    ASSERT_TRUE(offer(relay_addr, PacketKind::HandshakeReply, raw(body)));
    ASSERT_TRUE(offer(relay_addr, PacketKind::HandshakeReply, raw(Bytes(body.begin(), body.begin() + 12))));
    ASSERT_TRUE(marker(1));

    std::vector<orb::Reply> replies;
    while (auto ev = relay_events_.try_recv()) {
        ASSERT_TRUE(std::holds_alternative<orb::Reply>(*ev));
        replies.push_back(std::get<orb::Reply>(*ev));
    }
    ASSERT_EQ(replies.size(), 2u);
    for (const auto& r : replies) {
        EXPECT_EQ(r.source, relay_addr);
        EXPECT_EQ(r.body.relay_id, 0x01020304u);
        EXPECT_EQ(r.body.seq, 0x0A0B0C0D0E0F1011u);
        EXPECT_EQ(r.body.status, 1u);
    }
    EXPECT_TRUE(capture.contains("ERROR tarnwick_core::orb: decode orb handshake reply failed: Insufficient data"));
}

TEST_F(ControlTest, BindingFromKnownDeviceReachesItsAgentWithRawBytes) {
    auto packet = *p2p::binding::signed_packet(peer_, own_.id(), kRequest);
    const auto& sent = std::get<tarnwick_protocol::Binding>(packet.body);
    ASSERT_TRUE(offer(kPeerAddr, PacketKind::Binding, body_of(packet)));
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return agent().log.size() == 1; }));

    const Input in = agent().log.get().front();
    EXPECT_EQ(in.message, kRequest);
    EXPECT_EQ(in.source, kPeerAddr);
    EXPECT_EQ(in.message_bytes, Bytes(sent.message.span().begin(), sent.message.span().end()));
    EXPECT_EQ(in.signature, Bytes(sent.signature.span().begin(), sent.signature.span().end()));
    EXPECT_EQ(in.signature.size(), 64u);
    EXPECT_EQ(manager_->server_answers.size(), 0u);
}

TEST_F(ControlTest, ZeroDeviceNeverReachesAnAgentEvenFromAPeersAddress) {
    // Even a table that answers for the zero id must not be asked.
    manager_->alias(DeviceID{}, peer_.id());
    // A server probe form: zero device id, zero signature.
    auto request = *p2p::binding::probe_packet(DeviceID{}, kRequest);
    auto response = *p2p::binding::probe_packet(DeviceID{}, kResponse);
    ASSERT_TRUE(offer(kPeerAddr, PacketKind::Binding, body_of(request)));
    ASSERT_TRUE(offer(kPeerAddr, PacketKind::Binding, body_of(response)));
    ASSERT_TRUE(marker(1));

    ASSERT_EQ(agent().log.size(), 1u);  // only the marker
    const auto answers = manager_->server_answers.get();
    ASSERT_EQ(answers.size(), 1u);  // the response; the request is dropped
    EXPECT_EQ(answers.front().message, kResponse);
    EXPECT_EQ(answers.front().source, kPeerAddr);
}

TEST_F(ControlTest, UnreadableAndUnknownBindingsAreDropped) {
    logger::Capture capture(logger::Level::Trace);
    // A body cut inside the message: the packet format's error.
    Buff cut = binding_from(peer_, kRequest);
    Bytes truncated(cut.bytes().begin(), cut.bytes().begin() + 12);
    ASSERT_TRUE(offer(kPeerAddr, PacketKind::Binding, raw(truncated)));
    // A well-formed body whose message is not CBOR of a BindMessage: dropped silently.
    Bytes not_cbor{0, 0, 0, 0, 0, 0, 0, 0, 2, 0xFF, 0xFF, 0, 0, 0, 0};
    std::copy(peer_.id().bytes.begin(), peer_.id().bytes.end(), not_cbor.begin());
    ASSERT_TRUE(offer(kPeerAddr, PacketKind::Binding, raw(not_cbor)));
    // A device this login has no agent for.
    ASSERT_TRUE(offer(kPeerAddr, PacketKind::Binding, binding_from(stranger_, kRequest)));
    ASSERT_TRUE(marker(1));

    EXPECT_EQ(agent().log.size(), 1u);
    EXPECT_TRUE(capture.contains("ERROR tarnwick_core::topology: decode p2p binding failed: Insufficient data"));
    EXPECT_TRUE(capture.contains("unknown peer " + stranger_.id().to_string() + ", ignore"));
    std::size_t errors = 0;
    for (const auto& line : capture.lines())
        errors += line.starts_with("ERROR") ? 1 : 0;
    EXPECT_EQ(errors, 1u);  // the undecodable message logs nothing
}

TEST_F(ControlTest, OtherKindsAreDroppedWithoutEffect) {
    logger::Capture capture(logger::Level::Trace);
    // Bodies that would be handled under kinds 3 and 6.
    Bytes reply{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    ASSERT_TRUE(offer(kPeerAddr, PacketKind::Data, binding_from(peer_, kRequest)));
    ASSERT_TRUE(offer(kPeerAddr, PacketKind::RelayData, raw(reply)));
    ASSERT_TRUE(offer(kPeerAddr, PacketKind::RelayData, binding_from(peer_, kRequest)));
    ASSERT_TRUE(offer(kPeerAddr, PacketKind::Data, raw(reply)));
    ASSERT_TRUE(marker(1));

    EXPECT_EQ(agent().log.size(), 1u);
    EXPECT_EQ(relay_events(), 0u);
    EXPECT_EQ(manager_->server_answers.size(), 0u);
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(ControlTest, NothingIsHandledAfterStop) {
    ASSERT_TRUE(marker(1));
    const auto sender = topology_->control_sender();
    topology_->stop();
    // The aborted task releases the queue's receiving end, which closes the queue.
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return sender.receiver_count() == 0; }));

    auto refused = sender.try_send(ControlPacket{kPeerAddr, PacketKind::Binding, binding_from(peer_, kRequest)});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is_closed());
    Bytes reply{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    EXPECT_FALSE(sender.try_send(ControlPacket{kPeerAddr, PacketKind::HandshakeReply, raw(reply)}).has_value());
    EXPECT_EQ(agent().log.size(), 1u);
    EXPECT_EQ(relay_events(), 0u);
}

// Without a relay link manager given, the topology makes one for the login and
// stops its task with the topology.
TEST(TopologyRelay, OwnRelayIsMadeAndStopped) {
    runtime::Runtime rt(1);
    MemoryHub hub(rt.executor());
    MemoryTransport transport = *hub.bind(addr("198.18.0.1", 41641));
    Topology topology =
        Topology::create(rt.executor(), transport, (*Identity::generate()).share(), std::make_shared<InputManager>());
    ASSERT_TRUE(topology.orb());
    EXPECT_FALSE(topology.orb()->task().is_finished());
    topology.stop();
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return topology.orb()->task().is_finished(); }));
}

}  // namespace
