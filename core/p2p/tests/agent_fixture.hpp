/*
 * Runs an agent in virtual time without sockets: the test supplies the moments, and the doubles
 * keep what the agent sends and publishes. Side::tick and deliver stamp the sender with the moment
 * before they call the agent, so a recorded datagram carries the time it was sent at. The sender
 * decodes a datagram while recording it; tests can look at message fields or hand the raw bytes
 * and signature to a second agent. What deliver takes in is built by sign.
 */
#pragma once
// Test doubles for AgentInner: a recording sender, a counting random source, a
// recording observer, and a Side that wires one agent to them.

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "agent_inner.hpp"
#include "tarnwick_core/p2p/candidate_id.hpp"
#include "tarnwick_core/p2p/message.hpp"
#include "tarnwick_protocol/packet.hpp"

namespace agent_test {

using namespace tarnwick_core::p2p;
using namespace tarnwick_core::p2p::agent;
using namespace std::chrono_literals;
using candidate::Candidate;
using candidate::CandidateSet;
using candidate::CandidateType;
using candidate::PairState;
using tarnwick_identity::Identity;
using tarnwick_identity::PublicIdentity;

inline SocketAddr addr(const char* ip, std::uint16_t port) {
    return SocketAddr(boost::asio::ip::make_address(ip), port);
}

// The id is derived from the address, so two calls with the same address and port give the same
// candidate id whatever the priority.
inline Candidate host(const char* ip, std::uint16_t port, std::uint32_t priority = 0x7E7FFFFF) {
    return Candidate{candidate::address_id(addr(ip, port)), CandidateType::Host, priority, addr(ip, port), {}};
}

// One datagram as the agent sent it, decoded.
struct Sent {
    SendTag tag;
    SocketAddr to;
    TimePoint at;
    message::BindMessage msg;
    // The encoded message as the signature covers it; together with `signature` it can be fed to
    // another agent's handle_input.
    std::vector<std::uint8_t> message_bytes;
    std::vector<std::uint8_t> signature;
    std::vector<std::uint8_t> datagram;

    // Null when the datagram holds the other kind of message; the same goes for response().
    const message::BindRequest* request() const { return std::get_if<message::BindRequest>(&msg.body); }
    const message::BindResponse* response() const { return std::get_if<message::BindResponse>(&msg.body); }
};

inline Sent decode_sent(const SendTag& tag, std::vector<std::uint8_t> datagram, const SocketAddr& to, TimePoint at) {
    auto buf = tarnwick_protocol::Buff::with_capacity(datagram.size());
    EXPECT_TRUE(buf.append(datagram));
    auto header = tarnwick_protocol::decode_header(buf);
    EXPECT_TRUE(header);
    auto binding = tarnwick_protocol::Binding::decode(buf);
    EXPECT_TRUE(binding);
    // Message and signature are copied out because the binding they are read from ends with this
    // function.
    std::vector<std::uint8_t> bytes(binding->message.span().begin(), binding->message.span().end());
    std::vector<std::uint8_t> sig(binding->signature.span().begin(), binding->signature.span().end());
    auto msg = message::BindMessage::decode(bytes);
    EXPECT_TRUE(msg);
    return Sent{tag, to, at, *msg, std::move(bytes), std::move(sig), std::move(datagram)};
}

class RecordingSender final : public DatagramSender {
public:
    std::expected<void, error::Error> send(const SendTag& tag, std::vector<std::uint8_t> datagram,
                                           const SocketAddr& to) override {
        // Runs before the failure check and the recording, so the hook sees the agent's state at
        // the moment of sending, also for a send that is then refused.
        if (on_send)
            on_send(tag);
        // A refused datagram is not recorded: `sent` holds what went out, not what was tried.
        if (fail_kinds.contains(tag.kind))
            return std::unexpected(error::Error::IO(std::make_error_code(std::errc::network_unreachable)));
        sent.push_back(decode_sent(tag, std::move(datagram), to, now));
        return {};
    }
    // Leaves an empty list behind, so the next look shows only later datagrams.
    std::vector<Sent> take() { return std::exchange(sent, {}); }

    TimePoint now;  // stamped on what is sent; the driver keeps it current
    std::vector<Sent> sent;
    std::set<SendKind> fail_kinds;
    std::function<void(const SendTag&)> on_send;
};

// Draws go up by one, so a test can tell which draw gets which value: started at 7, the agent sees
// 7, 8, 9. Unsigned wrap-around is defined, so a start at the largest value gives 0 as the second
// draw.
class CountingRandom final : public RandomSource {
public:
    explicit CountingRandom(std::uint64_t start) : next_(start) {}
    std::uint64_t next_u64() override { return next_++; }

private:
    std::uint64_t next_;
};

class RecordingObserver final : public AgentObserver {
public:
    void on_state(AgentState s) override {
        states.push_back(s);
        // Sticky: once set it stays set, so a test can check the order of publication at its very
        // end.
        if (s == AgentState::Connected && !endpoint)
            connected_before_selection = true;
    }
    void on_selection(const SocketAddr& e, std::uint32_t l, location::LocationPreferExt p) override {
        // Holds the last published selection. Nothing here clears it, so after a lost selection it
        // can differ from the agent's own endpoint().
        endpoint = e;
        latency = l;
        prefer = p;
    }
    void on_path_stale() override { ++recomputes; }

    std::vector<AgentState> states;
    std::optional<SocketAddr> endpoint;
    // Stays at the largest value until the first selection is published.
    std::uint32_t latency = UINT32_MAX;
    location::LocationPreferExt prefer;
    int recomputes = 0;
    // Set when Connected was published while no endpoint had been.
    bool connected_before_selection = false;
};

struct Keys {
    Identity identity;
    PublicIdentity pub;
    static Keys make() {
        auto id = Identity::generate();
        EXPECT_TRUE(id);
        auto pub = id->public_identity();
        EXPECT_TRUE(pub);
        return Keys{std::move(*id), *pub};
    }
};

// One agent under test, talking to the peer `peer`.
struct Side {
    Side(const Keys& own, const Keys& peer, std::uint64_t random_start = 1)
        : random(random_start),
          locals(candidate::LocalCandidates::from({})),
          geo(std::make_shared<SharedGeo>()),
          overlay(std::make_shared<OverlaySubnets>()),
          inner(AgentInnerConfig{own.identity.clone().share(), peer.pub, locals, geo, overlay}, random, sender,
                observer) {}

    std::optional<Duration> tick(TimePoint now) {
        sender.now = now;
        return inner.tick(now);
    }

    // These members are declared before `inner` because members are initialised in this order and
    // the agent is constructed from them. The agent uses this very random source, so a test can
    // assign a new one to steer its next draws.
    CountingRandom random;
    RecordingSender sender;
    RecordingObserver observer;
    candidate::LocalCandidates locals;
    SharedGeoPtr geo;
    std::shared_ptr<OverlaySubnets> overlay;  // empty unless a test enters a network
    AgentInner inner;
};

// The bytes and signature of a message from `from`, as the agent receives them.
struct Signed {
    message::BindMessage msg;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> signature;
};
// The message is encoded once and those bytes are signed. Message, bytes and signature stay
// separate, so a test can spoil one and leave the others intact.
inline Signed sign(const Identity& from, message::BindMessage msg) {
    auto bytes = msg.to_bytes();
    auto sig = from.sign(bytes);
    EXPECT_TRUE(sig);
    return Signed{std::move(msg), std::move(bytes), *sig};
}

// Gives the agent's own result. The sender is stamped first because handling a message can send a
// reply.
inline std::expected<void, error::Error> deliver(Side& side, TimePoint now, const Signed& s, const SocketAddr& from) {
    side.sender.now = now;
    return side.inner.handle_input(now, s.msg, from, s.bytes, s.signature);
}

// The last two arguments are the tie-breakers; the one that is present tells the role the sender
// claims. Tests leave out both to build a nomination without a role.
inline message::BindMessage request(std::uint64_t tid, std::uint32_t priority, bool use_candidate,
                                    std::optional<std::uint64_t> controlling, std::optional<std::uint64_t> controlled) {
    return message::BindMessage{tid, message::BindRequest{priority, use_candidate, controlling, controlled}};
}
inline message::BindMessage response(std::uint64_t tid, std::uint32_t error, const SocketAddr& mapped) {
    return message::BindMessage{tid, message::BindResponse{error, mapped}};
}

// A day after the clock's zero, so a default-constructed time point lies far before the test
// times.
inline const TimePoint kT0 = TimePoint{} + std::chrono::hours(24);

inline std::int64_t ms_since(TimePoint t0, TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count();
}

}  // namespace agent_test
