/*
 * Checks the 64-bit candidate ids at two levels: the hash itself, and the bytes fed into it. The
 * local reference hash is first proved against a published vector, then used to judge
 * siphash13_zero_key, and last applied to hand-written byte lists to predict the address, host and
 * UPnP ids. A failure in the first test therefore makes the later results meaningless.
 */
#include "tarnwick_core/p2p/candidate_id.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <array>
#include <vector>

namespace {

using namespace tarnwick_core::p2p::candidate;
namespace ip = boost::asio::ip;

// A plain SipHash-c-d with a 64-bit result, written from the paper, to check the
// OpenSSL-based ids against.
std::uint64_t rotl(std::uint64_t x, int b) {
    // Needs b from 1 to 63, since a shift by 64 is undefined; the rounds use 13, 16, 17, 21 and
    // 32.
    return (x << b) | (x >> (64 - b));
}

std::uint64_t reference_siphash(std::span<const std::uint8_t> m, int c_rounds, int d_rounds, std::uint64_t k0 = 0,
                                std::uint64_t k1 = 0) {
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
    // Changes v0 to v3 through the reference capture, so the order of the comma-separated steps
    // matters.
    const auto round = [&] {
        v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
        v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    };
    const std::size_t full = m.size() / 8 * 8;
    const auto word = [&](std::size_t at, std::size_t n) {
        std::uint64_t w = 0;
        for (std::size_t i = 0; i < n; ++i)
            w |= std::uint64_t{m[at + i]} << (8 * i);
        return w;
    };
    for (std::size_t at = 0; at < full; at += 8) {
        const std::uint64_t w = word(at, 8);
        v3 ^= w;
        for (int i = 0; i < c_rounds; ++i)
            round();
        v0 ^= w;
    }
    // The last word holds the leftover bytes low and the length modulo 256 in its top byte. For 15
    // bytes, full is 8, so bytes 8 to 14 fill the low seven bytes and 0x0F goes on top. A length
    // divisible by 8 still gets this word, with no leftover bytes.
    const std::uint64_t last = word(full, m.size() - full) | (std::uint64_t{m.size() & 0xFF} << 56);
    v3 ^= last;
    for (int i = 0; i < c_rounds; ++i)
        round();
    v0 ^= last;
    v2 ^= 0xFF;
    for (int i = 0; i < d_rounds; ++i)
        round();
    return v0 ^ v1 ^ v2 ^ v3;
}

TEST(CandidateId, ReferenceMatchesThePublishedSipHash24Vector) {
    // The SipHash paper's vector: key 00..0f, message 00..0e.
    std::vector<std::uint8_t> msg(15);
    for (std::size_t i = 0; i < msg.size(); ++i)
        msg[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(reference_siphash(msg, 2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL), 0xa129ca6149be45e5ULL);
}

TEST(CandidateId, SipHash13MatchesTheReferenceForEveryTailLength) {
    std::vector<std::uint8_t> msg;
    // Lengths 0 to 40 meet each tail length from 0 to 7 with different numbers of full words
    // before it. The message grows after the check, so the first pass hashes empty input.
    for (int len = 0; len <= 40; ++len) {
        EXPECT_EQ(siphash13_zero_key(msg), reference_siphash(msg, 1, 3)) << "length " << len;
        msg.push_back(static_cast<std::uint8_t>(len * 37 + 1));
    }
}

TEST(CandidateId, SerialisesAddressesAndTexts) {
    const SocketAddr v4(ip::make_address("10.1.2.3"), 0x1234);
    // Eight zero bytes mark IPv4, then come the address in network order and the port low byte
    // first: 0x1234 gives 0x34, 0x12.
    const std::vector<std::uint8_t> v4_bytes = {0, 0, 0, 0, 0, 0, 0, 0, 10, 1, 2, 3, 0x34, 0x12};
    IdInput a;
    a.address(v4);
    EXPECT_EQ(std::vector<std::uint8_t>(a.bytes().begin(), a.bytes().end()), v4_bytes);
    EXPECT_EQ(address_id(v4), reference_siphash(v4_bytes, 1, 3));

    SocketAddr v6(ip::make_address("2001:db8::1"), 0x0102);
    reinterpret_cast<sockaddr_in6*>(v6.data())->sin6_flowinfo = htonl(0x0A0B0C0D);
    reinterpret_cast<sockaddr_in6*>(v6.data())->sin6_scope_id = 5;
    std::vector<std::uint8_t> v6_bytes = {1, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x01, 0x0d, 0xb8};
    // Four address bytes are already there; eleven zeros and the final 1 complete the sixteen.
    v6_bytes.resize(v6_bytes.size() + 11, 0);
    v6_bytes.push_back(1);
    // Port, flow information and scope id, each low byte first; the flow value is taken in host
    // order, hence 0D 0C 0B 0A.
    for (std::uint8_t b : {0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A, 5, 0, 0, 0})
        v6_bytes.push_back(b);
    IdInput b;
    b.address(v6);
    EXPECT_EQ(std::vector<std::uint8_t>(b.bytes().begin(), b.bytes().end()), v6_bytes);

    // Host candidates: name then address; UPnP: address then "Tarnwick".
    std::vector<std::uint8_t> host = {'e', 't', 'h', '0', 0xFF};
    host.insert(host.end(), v4_bytes.begin(), v4_bytes.end());
    EXPECT_EQ(host_candidate_id("eth0", v4), reference_siphash(host, 1, 3));
    EXPECT_NE(host_candidate_id("eth0", v4), address_id(v4));
    std::vector<std::uint8_t> upnp = v4_bytes;
    // The 0xFF closes the text, as it does after the interface name above.
    for (char ch : std::string_view("Tarnwick\xff"))
        upnp.push_back(static_cast<std::uint8_t>(ch));
    EXPECT_EQ(upnp_candidate_id(v4), reference_siphash(upnp, 1, 3));
}

}  // namespace
