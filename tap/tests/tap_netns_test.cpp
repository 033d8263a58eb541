// Real TAP devices, each inside a namespace of the test's own (root only).

#include <dirent.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "tarnwick_testing/read_bound.hpp"
#include "tarnwick_testing/frames.hpp"
#include "tarnwick_testing/netns.hpp"
#include "unitap/builder.hpp"

namespace {

using namespace unitap;
using namespace std::chrono_literals;
using tarnwick_testing::NetNs;
namespace frames = tarnwick_testing::frames;
using json = nlohmann::json;

constexpr std::array<std::uint8_t, 6> kMac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr std::array<std::uint8_t, 4> kAddress{10, 8, 0, 5};
// Eight characters, within the kernel's 15, so the interface carries exactly this name and ip can
// look it up.
const std::string kName = "0a1b2c3d";

// A snapshot of the process's descriptor numbers; comparing two of them shows what a build opened
// or left behind.
std::set<int> open_fds() {
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return fds;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.')
            fds.insert(std::atoi(e->d_name));
    }
    // The listing includes the descriptor opendir() itself uses. It is dropped here, while the
    // stream is still open for dirfd(), so that snapshots compare equal.
    fds.erase(dirfd(dir));
    closedir(dir);
    return fds;
}

// Looks for the close-on-exec bit in the descriptor's fdinfo entry, whose flags the kernel prints
// in octal. A descriptor without such an entry gives false.
bool close_on_exec(int fd) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    while (in >> key) {
        if (key == "flags:") {
            std::string octal;
            in >> octal;
            return (std::stoul(octal, nullptr, 8) & 02000000) != 0;
        }
    }
    return false;
}

// A failing command is recorded without ending the test, and output that is not JSON gives a
// discarded value instead of an exception.
json ip_json(const NetNs& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-j"});
    const auto r = ns.exec(args);
    EXPECT_EQ(r.status, 0) << r.output;
    return json::parse(r.output, nullptr, false);
}

bool has_flag(const json& link, const std::string& flag) {
    for (const auto& f : link["flags"])
        if (f == flag)
            return true;
    return false;
}

// Throws because ASSERT macros cannot be used in a function that returns a value; GoogleTest
// reports the exception as a failure of the calling test.
NetNs make_ns() {
    auto ns = NetNs::create();
    if (!ns)
        throw std::runtime_error(ns.error());
    return std::move(*ns);
}

using ReadBound = tarnwick_testing::ReadBound<IO>;

// A macro, not a function: GTEST_SKIP() returns from the function it stands in, which has to be
// the test body.
#define SKIP_UNLESS_ROOT()                                   \
    if (!tarnwick_testing::is_root()) {                      \
        GTEST_SKIP() << "needs root for network namespaces"; \
    }

// Checks a built interface from outside, through /proc and the ip tool, then tries a taken name
// and an overlong one while the first interface still exists.
TEST(TapNetns, ComesUpConfiguredWithCloseOnExecDescriptors) {
    SKIP_UNLESS_ROOT();
    NetNs ns = make_ns();
    const auto ran = ns.run([&] {
        const std::set<int> before = open_fds();
        auto built = builder::Builder(kName, kMac).build();
        ASSERT_TRUE(built) << built.error();
        const std::set<int> after = open_fds();
        EXPECT_EQ(after.size(), before.size() + 3);  // TAP, stop event, control socket
        for (int fd : after) {
            if (!before.count(fd)) {
                EXPECT_TRUE(close_on_exec(fd)) << fd;
            }
        }

        const TapControl& control = built->second;
        ASSERT_TRUE(control.add_ipv4(kAddress, 16));
        ASSERT_TRUE(control.set_mtu(1350));

        // ip prints an array even for a single device, hence the [0].
        const json link = ip_json(ns, {"link", "show", "dev", kName})[0];
        EXPECT_EQ(link["ifname"], kName);
        EXPECT_EQ(link["mtu"], 1350);
        EXPECT_EQ(link["address"], "02:11:22:33:44:55");
        for (const char* flag : {"UP", "BROADCAST", "MULTICAST"})
            EXPECT_TRUE(has_flag(link, flag)) << flag << " in " << link.dump();

        // IPv4 only: the kernel gave the interface no IPv6 address.
        const json addrs = ip_json(ns, {"addr", "show", "dev", kName})[0]["addr_info"];
        // The IPv4 address set above has to be the only entry; an automatic link-local IPv6
        // address would make it two.
        ASSERT_EQ(addrs.size(), 1u) << addrs.dump();
        EXPECT_EQ(addrs[0]["family"], "inet");
        EXPECT_EQ(addrs[0]["local"], "10.8.0.5");
        EXPECT_EQ(addrs[0]["prefixlen"], 16);

        // The address is replaced, not added to, so the count stays at one. Prefix 0 takes the
        // branch of add_ipv4() that skips the shift.
        for (int prefix : {24, 32, 0}) {
            ASSERT_TRUE(control.add_ipv4({10, 9, 0, 1}, static_cast<std::uint8_t>(prefix)));
            const json a = ip_json(ns, {"addr", "show", "dev", kName})[0]["addr_info"];
            ASSERT_EQ(a.size(), 1u);
            EXPECT_EQ(a[0]["prefixlen"], prefix);
        }

        // A name that is taken fails, leaving nothing open.
        const std::set<int> before_taken = open_fds();
        // The first handle still holds the name, so the kernel refuses at TUNSETIFF. By then the
        // control socket and the TAP descriptor are open, and the comparison below shows that both
        // were closed.
        auto taken = builder::Builder(kName, kMac).build();
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error(), error::Error::io(EBUSY));
        EXPECT_EQ(open_fds(), before_taken);

        // A long name reaches the kernel cut to its first 15 bytes.
        auto long_name = builder::Builder("abcdefghijklmnopqrst", kMac).build();
        // The request carries 16 bytes, a to p; the kernel ends the name at the last of them,
        // leaving a to o.
        ASSERT_TRUE(long_name) << long_name.error();
        EXPECT_EQ(ip_json(ns, {"link", "show", "dev", "abcdefghijklmno"})[0]["ifname"], "abcdefghijklmno");
    });
    ASSERT_TRUE(ran) << ran.error();
    // The interface went with its last descriptor.
    EXPECT_NE(ns.exec({"ip", "link", "show", "dev", kName}).status, 0);
}

TEST(TapNetns, TrafficGivesAnArpRequestAndAnArpReplyFillsTheNeighbourTable) {
    SKIP_UNLESS_ROOT();
    NetNs ns = make_ns();
    const auto ran = ns.run([&] {
        auto built = builder::Builder(kName, kMac).build();
        ASSERT_TRUE(built) << built.error();
        const IO& io = built->first;
        ASSERT_TRUE(built->second.add_ipv4(kAddress, 16));
        ReadBound bound(io, 20s);

        // A datagram to an unknown neighbour (as a ping would; no ping program needed).
        const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sock, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        to.sin_addr.s_addr = htonl(0x0A080007);
        const char hello[] = "hello";
        // Sending succeeds although the neighbour is unknown: the kernel queues the datagram while
        // it asks for the address.
        EXPECT_EQ(sendto(sock, hello, sizeof hello, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(sizeof hello));
        close(sock);
        std::vector<std::uint8_t> buf(65536);
        std::vector<std::uint8_t> arp;
        // Other frames from the kernel may come out first, so up to 20 are looked through.
        for (int i = 0; i < 20 && arp.empty(); ++i) {
            auto n = io.read(buf);
            ASSERT_TRUE(n) << n.error().message();
            const std::span<const std::uint8_t> f(buf.data(), *n);
            // Behind the 10-byte virtio-net header come 14 bytes of Ethernet and 28 of ARP, 42 in
            // all. Bytes 12 and 13 of the Ethernet frame hold the type, 0x0806 for ARP.
            if (f.size() >= 10 + 42 && f[10 + 12] == 0x08 && f[10 + 13] == 0x06)
                arp.assign(f.begin(), f.end());
        }
        ASSERT_FALSE(arp.empty());
        // A zero virtio-net header, then a broadcast ARP request for 10.8.0.7 from us.
        EXPECT_EQ(std::vector<std::uint8_t>(arp.begin(), arp.begin() + 10), std::vector<std::uint8_t>(10, 0));
        EXPECT_EQ(std::vector<std::uint8_t>(arp.begin() + 10, arp.begin() + 16), std::vector<std::uint8_t>(6, 0xFF));
        EXPECT_TRUE(std::equal(kMac.begin(), kMac.end(), arp.begin() + 16));
        // Low byte of the ARP operation, which starts 6 bytes into the ARP part: 14 + 6 + 1 = 21.
        // The target address checked next starts at 14 + 24 = 38.
        EXPECT_EQ(arp[10 + 21], 1);  // request
        EXPECT_TRUE(std::equal(arp.begin() + 10 + 38, arp.begin() + 10 + 42, std::begin({10, 8, 0, 7})));

        const frames::MacBytes peer{0x02, 0, 0, 0, 0, 0x07};
        // A zero header tells the driver that the frame has no checksum left to fill in and no
        // segmentation to do.
        frames::Bytes reply(10, 0);
        frames::Bytes arp_reply = frames::arp(peer, {10, 8, 0, 7}, {10, 8, 0, 5}, 2);
        std::copy(kMac.begin(), kMac.end(), arp_reply.begin());       // to us
        // The ARP part keeps this field 18 bytes in, so its offset in the frame is 14 + 18 = 32.
        std::copy(kMac.begin(), kMac.end(), arp_reply.begin() + 32);  // target hardware address
        reply.insert(reply.end(), arp_reply.begin(), arp_reply.end());
        auto wrote = io.write(reply);
        ASSERT_TRUE(wrote) << wrote.error().message();
        EXPECT_EQ(*wrote, reply.size());

        bool found = false;
        // Looks again for about a second at least before giving up. An entry not yet resolved may
        // have no lladdr, so value() supplies an empty default.
        for (int i = 0; i < 50 && !found; ++i) {
            for (const auto& n : ip_json(ns, {"neigh", "show", "dev", kName}))
                found |= n["dst"] == "10.8.0.7" && n.value("lladdr", "") == "02:00:00:00:00:07";
            if (!found)
                std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(found);
    });
    ASSERT_TRUE(ran) << ran.error();
}

TEST(TapNetns, WithoutCapNetAdminBuildFailsLeavingNothingOpen) {
    SKIP_UNLESS_ROOT();
    NetNs ns = make_ns();
    const auto ran = ns.run([&] {
        // Capabilities are per thread: this one (NetNs's worker) gives up CAP_NET_ADMIN.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 splits the capability sets into two 32-bit words, so the kernel fills two
        // elements. CAP_NET_ADMIN is 12, which is bit 12 of the first.
        __user_cap_data_struct data[2]{};
        ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
        // Clearing the effective bit is enough, as that is the set the kernel checks; starting
        // from capget() keeps the other capabilities unchanged.
        data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
        ASSERT_EQ(syscall(SYS_capset, &header, data), 0);

        const std::set<int> before = open_fds();
        auto built = builder::Builder(kName, kMac).build();
        ASSERT_FALSE(built);
        // The refusal comes from TUNSETIFF, after two descriptors were opened, so the comparison
        // below covers their closing.
        EXPECT_EQ(built.error(), error::Error::io(EPERM));
        EXPECT_EQ(open_fds(), before);
    });
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_NE(ns.exec({"ip", "link", "show", "dev", kName}).status, 0);
}

// The reader thread sits in poll (the kernel shows the system call it waits in).
bool waiting_in_poll(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    // An unopened file leaves -1. A thread that is not blocked shows a word instead of a number,
    // so the extraction fails and stores 0, which matches neither poll call.
    long nr = -1;
    in >> nr;
#ifdef SYS_poll
    if (nr == SYS_poll)
        return true;
#endif
    // Some architectures, such as arm64, have no poll system call, and the C library's poll() uses
    // ppoll there.
    return nr == SYS_ppoll;
}

// Stops a reader known to be asleep, then rebuilds under the same name, which works only if each
// copy of the IO has gone.
TEST(TapNetns, StopEndsABlockedReadAndTheNameCanBeUsedAgain) {
    SKIP_UNLESS_ROOT();
    NetNs ns = make_ns();
    const auto ran = ns.run([&] {
        {
            auto built = builder::Builder(kName, kMac).build();
            ASSERT_TRUE(built) << built.error();
            IO io = built->first;
            std::atomic<pid_t> tid{0};
            std::promise<std::expected<std::size_t, std::error_code>> result;
            auto done = result.get_future();
            // The thread gets its own copy of the IO, one more holder of the descriptor besides
            // built and io.
            std::thread reader([&tid, &result, reader_io = io] {
                tid = static_cast<pid_t>(syscall(SYS_gettid));
                std::vector<std::uint8_t> buf(65536);
                result.set_value(reader_io.read(buf));
            });
            bool blocked = false;
            for (int i = 0; i < 500 && !blocked; ++i) {
                // tid is 0 until the thread has stored its number. Waiting for poll matters: an
                // earlier stop() would be caught by the flag test and leave the wake-up untested.
                blocked = tid != 0 && waiting_in_poll(tid);
                if (!blocked)
                    std::this_thread::sleep_for(10ms);
            }
            EXPECT_TRUE(blocked);
            io.stop();
            // Generous bound: a correct stop returns in microseconds.
            ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
            // Joining ends the thread and with it the reader's copy, before the block's end drops
            // the other two.
            reader.join();
            EXPECT_EQ(done.get().error(), std::make_error_code(std::errc::operation_canceled));
            std::vector<std::uint8_t> buf(100);
            // Stopping is permanent: this read returns from the flag test without touching the
            // device.
            EXPECT_EQ(io.read(buf).error(), std::make_error_code(std::errc::operation_canceled));
        }
        // Every holder is gone: the interface is gone and the network can come back.
        auto again = builder::Builder(kName, kMac).build();
        EXPECT_TRUE(again) << again.error();
    });
    ASSERT_TRUE(ran) << ran.error();
}

}  // namespace
