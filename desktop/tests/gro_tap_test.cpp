// Coalesced frames written to a real TAP device reach a TCP socket in the
// namespace as the right byte stream: the test plays the remote TCP peer at the
// Ethernet level (handshake, data, FIN) and the kernel must accept every frame.
// Forwarded to another namespace over a veth without checksum offload, the
// kernel itself must finish the coalesced frame's partial checksum per segment.

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "tarnwick_testing/read_bound.hpp"
#include "tarnwick_desktop/network/gro.hpp"
#include "tarnwick_desktop/network/virtio_net_hdr.hpp"
#include "tarnwick_testing/netns.hpp"
#include "tcp_segment.hpp"
#include "unitap/builder.hpp"

namespace {

using namespace tarnwick_desktop::network;
using namespace desktop_test;
using namespace std::chrono_literals;
using tarnwick_protocol::Buff;

constexpr std::array<std::uint8_t, 6> kTapMac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr frames::MacBytes kPeerMac{0x02, 0, 0, 0, 0, 0x09};
const std::string kName = "twgro0";

using ReadBound = tarnwick_testing::ReadBound<unitap::IO>;

void write_frame(const unitap::IO& io, std::span<const std::uint8_t> frame_with_header) {
    auto wrote = io.write(frame_with_header);
    ASSERT_TRUE(wrote) << wrote.error().message();
    EXPECT_EQ(*wrote, frame_with_header.size());
}

void write_plain(const unitap::IO& io, const Bytes& frame) {
    Bytes out(kVirtioNetHdrLen, 0);
    out.insert(out.end(), frame.begin(), frame.end());
    write_frame(io, out);
}

void set_timeout(int fd) {
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

using Tap = std::pair<unitap::IO, unitap::TapControl>;

// The TAP device in the calling thread's namespace (`ns`): 10.8.0.5/16, MTU
// 1350, and the peer 10.8.0.9 as a permanent neighbour.
void open_tap(const tarnwick_testing::NetNs& ns, std::optional<Tap>& tap) {
    auto built = unitap::builder::Builder(kName, kTapMac).build();
    ASSERT_TRUE(built) << built.error();
    ASSERT_TRUE(built->second.add_ipv4({10, 8, 0, 5}, 16));
    ASSERT_TRUE(built->second.set_mtu(1350));
    ASSERT_EQ(
        ns.exec({"ip", "neigh", "replace", "10.8.0.9", "lladdr", "02:00:00:00:00:09", "dev", kName, "nud", "permanent"})
            .status,
        0);
    tap.emplace(std::move(*built));
}

// Plays the peer 10.8.0.9:40000 opening a connection to `dst` port 5000: its
// SYN (sequence 999), the SYN/ACK that must acknowledge 1000, its ACK. `peer`
// is then ready for data from sequence 1000.
void handshake(const unitap::IO& io, frames::Ipv4Bytes dst, TcpSpec& peer) {
    peer.ip.src_mac = kPeerMac;
    std::copy(kTapMac.begin(), kTapMac.end(), peer.ip.dst_mac.begin());
    peer.ip.src = {10, 8, 0, 9};
    peer.ip.dst = dst;
    peer.src_port = 40000;
    peer.dst_port = 5000;
    peer.seq = 999;
    peer.ack = 0;
    peer.flags = frames::kSyn;
    write_plain(io, tcp_segment(peer, {}));

    // The SYN/ACK (its checksum may be left to us: not needed here).
    std::optional<std::uint32_t> server_isn;
    std::vector<std::uint8_t> buf(65536);
    for (int i = 0; i < 20 && !server_isn; ++i) {
        auto n = io.read(buf);
        ASSERT_TRUE(n) << n.error().message();
        const std::span<const std::uint8_t> f = std::span(buf).subspan(kVirtioNetHdrLen, *n - kVirtioNetHdrLen);
        if (f.size() >= 54 && get16(f, 12) == 0x0800 && f[23] == 6 && get16(f, 34) == 5000 &&
            f[47] == (frames::kSyn | frames::kAck)) {
            EXPECT_EQ(get32(f, 42), 1000u);
            server_isn = get32(f, 38);
        }
    }
    ASSERT_TRUE(server_isn);

    peer.seq = 1000;
    peer.ack = *server_isn + 1;
    peer.flags = frames::kAck;
    write_plain(io, tcp_segment(peer, {}));
}

TEST(GroTap, CoalescedSegmentsReachTheSocketAsTheByteStream) {
    if (!tarnwick_testing::is_root())
        GTEST_SKIP() << "needs root for network namespaces";
    auto ns = tarnwick_testing::NetNs::create();
    ASSERT_TRUE(ns) << ns.error();
    const auto ran = ns->run([&] {
        std::optional<Tap> tap;
        ASSERT_NO_FATAL_FAILURE(open_tap(*ns, tap));
        const unitap::IO& io = tap->first;
        ReadBound bound(io, 30s);

        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(5000);
        addr.sin_addr.s_addr = htonl(0x0A080005);
        ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        set_timeout(listener);

        TcpSpec peer;
        ASSERT_NO_FATAL_FAILURE(handshake(io, {10, 8, 0, 5}, peer));
        const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(conn, 0);
        set_timeout(conn);

        // 20 full segments, a short one with PSH, and the FIN, in one batch.
        std::vector<Buff> batch;
        std::size_t sent = 0;
        for (int k = 0; k < 21; ++k) {
            const std::size_t len = k < 20 ? 1448 : 500;
            TcpSpec t = peer;
            t.seq = static_cast<std::uint32_t>(1000 + sent);
            t.flags = k < 20 ? frames::kAck : (frames::kAck | frames::kPsh);
            batch.push_back(Buff::copy_from_slice_with_headroom(stream_segment(t, sent, len)));
            sent += len;
        }
        TcpSpec fin = peer;
        fin.seq = static_cast<std::uint32_t>(1000 + sent);
        fin.flags = frames::kFin | frames::kAck;
        batch.push_back(Buff::copy_from_slice_with_headroom(tcp_segment(fin, {})));

        const std::vector<Buff> out = gro::handle_gro(std::move(batch));
        ASSERT_EQ(out.size(), 2u);  // one merged frame, then the FIN
        EXPECT_EQ(out[0].bytes()[1], kGsoTcpV4);
        for (const Buff& b : out)
            write_frame(io, b.bytes());

        std::vector<std::uint8_t> got;
        for (int i = 0; i < 1000; ++i) {
            std::uint8_t chunk[65536];
            const ssize_t n = recv(conn, chunk, sizeof chunk, 0);
            ASSERT_GE(n, 0) << "recv: " << std::strerror(errno);
            if (n == 0)
                break;  // the FIN, after all the data
            got.insert(got.end(), chunk, chunk + n);
        }
        ASSERT_EQ(got.size(), sent);
        for (std::size_t k = 0; k < got.size(); ++k)
            ASSERT_EQ(got[k], stream_byte(k)) << k;
        close(conn);
        close(listener);
    });
    ASSERT_TRUE(ran) << ran.error();
}

// Transmit checksumming off on an interface of the calling thread's namespace:
// what leaves it has its checksum computed by the kernel in software.
bool tx_checksum_off(const std::string& ifname) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ethtool_value value{};
    value.cmd = ETHTOOL_STXCSUM;
    value.data = 0;
    ifreq req{};
    std::strncpy(req.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    req.ifr_data = reinterpret_cast<char*>(&value);
    const bool ok = ioctl(fd, SIOCETHTOOL, &req) == 0;
    close(fd);
    return ok;
}

TEST(GroTap, ForwardedCoalescedFrameIsFinishedByTheKernel) {
    if (!tarnwick_testing::is_root())
        GTEST_SKIP() << "needs root for network namespaces";
    auto router = tarnwick_testing::NetNs::create();
    auto host = tarnwick_testing::NetNs::create();
    ASSERT_TRUE(router && host);
    auto link = router->link(*host, "198.18.0.1/15", "198.18.0.2/15");
    ASSERT_TRUE(link) << link.error();
    ASSERT_EQ(host->exec({"ip", "route", "add", "10.8.0.0/16", "via", "198.18.0.1"}).status, 0);
    ASSERT_EQ(router->exec({"sysctl", "-qw", "net.ipv4.ip_forward=1"}).status, 0);
    const auto off = router->run([&] { return tx_checksum_off(link->first); });
    ASSERT_TRUE(off && *off) << "transmit checksum offload stays on";

    const auto listener = host->run([] {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(5000);
        addr.sin_addr.s_addr = htonl(0xC6120002);  // 198.18.0.2
        if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0)
            return -1;
        set_timeout(fd);
        return fd;
    });
    ASSERT_TRUE(listener && *listener >= 0);

    const auto ran = router->run([&] {
        std::optional<Tap> tap;
        ASSERT_NO_FATAL_FAILURE(open_tap(*router, tap));
        const unitap::IO& io = tap->first;
        ReadBound bound(io, 30s);

        TcpSpec peer;
        ASSERT_NO_FATAL_FAILURE(handshake(io, {198, 18, 0, 2}, peer));
        const int conn = accept4(*listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(conn, 0) << "accept: " << std::strerror(errno);
        set_timeout(conn);

        // Ten full segments and a short one with PSH: one merged frame whose TCP
        // checksum field holds only the pseudo-header sum.
        std::vector<Buff> batch;
        std::size_t sent = 0;
        for (int k = 0; k < 11; ++k) {
            const std::size_t len = k < 10 ? 1448 : 300;
            TcpSpec t = peer;
            t.seq = static_cast<std::uint32_t>(1000 + sent);
            t.flags = k < 10 ? frames::kAck : (frames::kAck | frames::kPsh);
            batch.push_back(Buff::copy_from_slice_with_headroom(stream_segment(t, sent, len)));
            sent += len;
        }
        const std::vector<Buff> out = gro::handle_gro(std::move(batch));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].bytes()[1], kGsoTcpV4);
        write_frame(io, out[0].bytes());

        std::vector<std::uint8_t> got;
        while (got.size() < sent) {
            std::uint8_t chunk[65536];
            const ssize_t n = recv(conn, chunk, sizeof chunk, 0);
            ASSERT_GT(n, 0) << "recv: " << std::strerror(errno) << " after " << got.size() << " bytes";
            got.insert(got.end(), chunk, chunk + n);
        }
        ASSERT_EQ(got.size(), sent);
        for (std::size_t k = 0; k < got.size(); ++k)
            ASSERT_EQ(got[k], stream_byte(k)) << k;
        close(conn);
    });
    close(*listener);
    ASSERT_TRUE(ran) << ran.error();
}

}  // namespace
