// The fake relay as a fixture: it answers a signed handshake with {orb id,
// seq, status} (from another port when asked), ignores a badly signed one,
// forwards kind 1 to the device named by `dst` and kind 7 through the relay
// named by `relay_id` to the device.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnwick_identity/identity.hpp"
#include "tarnwick_testing/fake_relay.hpp"
#include "tarnwick_testing/netns.hpp"

namespace {

using tarnwick_identity::Identity;
using tarnwick_testing::FakeRelayProcess;
using tarnwick_testing::NetNs;
using Bytes = std::vector<std::uint8_t>;

sockaddr_in ipv4(const char* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A UDP socket in the device namespace with a 2 s receive bound.
struct Udp {
    int fd = -1;
    ~Udp() {
        if (fd >= 0)
            ::close(fd);
    }
    void send(const Bytes& b, const sockaddr_in& to) const {
        ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    std::optional<std::pair<Bytes, sockaddr_in>> recv() const {
        Bytes b(2048);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            return std::nullopt;
        b.resize(static_cast<std::size_t>(n));
        return std::pair{b, from};
    }
};

int bind_in(const NetNs& ns, std::uint16_t port) {
    auto fd = ns.run([port] {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const timeval bound{2, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        const sockaddr_in a = ipv4("198.18.2.1", port);
        return ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? s : -1;
    });
    return fd ? *fd : -1;
}

void put_be(std::uint8_t* p, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
}

Bytes handshake(const Identity& id, std::uint64_t seq) {
    auto pub = id.public_identity().value();
    Bytes signed_bytes(pub.sign_raw().begin(), pub.sign_raw().end());
    signed_bytes.resize(40);
    put_be(signed_bytes.data() + 32, seq, 8);
    const Bytes sig = id.sign(signed_bytes).value();
    Bytes p(123, 0);
    put_be(p.data(), 0xE000000000000001ULL, 8);
    p[8] = 2;
    std::copy(id.id().bytes.begin(), id.id().bytes.end(), p.begin() + 9);
    put_be(p.data() + 19, seq, 8);
    std::copy(pub.sign_raw().begin(), pub.sign_raw().end(), p.begin() + 27);
    std::copy(sig.begin(), sig.end(), p.begin() + 59);
    return p;
}

// A data packet (kind 1, or kind 7 with a relay id) with a recognisable body.
Bytes data_packet(const Identity& from, const Identity& to, std::optional<std::uint32_t> relay_id) {
    Bytes p(19, 0);
    put_be(p.data(), 0xE000000000000002ULL, 8);
    p[8] = relay_id ? 7 : 1;
    std::copy(from.id().bytes.begin(), from.id().bytes.end(), p.begin() + 9);
    std::copy(to.id().bytes.begin(), to.id().bytes.end(), p.begin() + 14);
    if (relay_id) {
        p.resize(23);
        put_be(p.data() + 19, *relay_id, 4);
    }
    for (std::uint8_t i = 0; i < 48; ++i)
        p.push_back(i);
    return p;
}

TEST(FakeRelay, AnswersHandshakesAndForwardsData) {
    if (!tarnwick_testing::is_root())
        GTEST_SKIP() << "needs root for network namespaces";
    auto device = NetNs::create();
    auto relays = NetNs::create();
    ASSERT_TRUE(device && relays);
    ASSERT_TRUE(device->link(*relays, "198.18.2.1/24", "198.18.2.2/24"));
    auto a = FakeRelayProcess::start(*relays, {"--listen", "198.18.2.2:4001", "--orb-id", "10", "--status", "9",
                                               "--relay", "20=198.18.2.2:4002", "--run-for", "30"});
    auto b = FakeRelayProcess::start(*relays, {"--listen", "198.18.2.2:4002", "--orb-id", "20", "--run-for", "30"});
    auto c = FakeRelayProcess::start(
        *relays, {"--listen", "198.18.2.2:4003", "--orb-id", "30", "--reply-port", "4004", "--run-for", "30"});
    ASSERT_TRUE(a && b && c);
    const auto to_a = ipv4("198.18.2.2", 4001), to_b = ipv4("198.18.2.2", 4002), to_c = ipv4("198.18.2.2", 4003);

    auto id1 = Identity::generate().value();
    auto id2 = Identity::generate().value();
    Udp d1{bind_in(*device, 5001)}, d2{bind_in(*device, 5002)};
    ASSERT_GE(d1.fd, 0);
    ASSERT_GE(d2.fd, 0);

    // Reply: header kind 3 to the device, body {orb id, seq, status}.
    d1.send(handshake(id1, 77), to_a);
    auto reply = d1.recv();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->first.size(), 32u);
    EXPECT_EQ(reply->first[8], 3);
    EXPECT_TRUE(std::equal(id1.id().bytes.begin(), id1.id().bytes.end(), reply->first.begin() + 14));
    EXPECT_EQ(Bytes(reply->first.begin() + 19, reply->first.end()), (Bytes{0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 77, 9}));
    EXPECT_EQ(ntohs(reply->second.sin_port), 4001);

    // Answering from another port.
    d1.send(handshake(id1, 5), to_c);
    auto other = d1.recv();
    ASSERT_TRUE(other);
    EXPECT_EQ(ntohs(other->second.sin_port), 4004);

    // d2 makes itself known to both relays.
    d2.send(handshake(id2, 1), to_a);
    d2.send(handshake(id2, 1), to_b);
    ASSERT_TRUE(d2.recv());
    ASSERT_TRUE(d2.recv());

    // A badly signed handshake goes unanswered; the probe after it is answered first.
    Bytes bad = handshake(id1, 8);
    bad[100] ^= 1;
    d1.send(bad, to_a);
    d1.send(handshake(id1, 9), to_a);
    auto after_bad = d1.recv();
    ASSERT_TRUE(after_bad);
    EXPECT_EQ(after_bad->first[30], 9);

    // Kind 1 through A to d2; kind 7 through A and B to d2.
    const Bytes direct = data_packet(id1, id2, std::nullopt);
    d1.send(direct, to_a);
    auto got = d2.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, direct);
    EXPECT_EQ(ntohs(got->second.sin_port), 4001);
    const Bytes chained = data_packet(id1, id2, 20u);
    d1.send(chained, to_a);
    auto got7 = d2.recv();
    ASSERT_TRUE(got7);
    EXPECT_EQ(got7->first, chained);
    EXPECT_EQ(ntohs(got7->second.sin_port), 4002);

    EXPECT_EQ(a->stop(), "handshakes=4 replies=3 invalid=1 lost=0 forwarded=2 unroutable=0");
    EXPECT_EQ(b->stop(), "handshakes=1 replies=1 invalid=0 lost=0 forwarded=1 unroutable=0");
}

}  // namespace
