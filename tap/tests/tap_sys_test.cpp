// The builder's and IO's system calls against a scripted table: what each request
// carries, and that every failure leaves no descriptor open.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sys.hpp"
#include "unitap/builder.hpp"

namespace {

using namespace unitap;
namespace sys = unitap::detail::sys;

// Runs the TAP builder and the two objects it returns against a scripted table of system calls, so
// no real interface is touched. The table's functions share one state, reached through a global
// pointer that the fixture sets before each test and clears afterwards. Calls that may fail are
// logged in order, and the position in that log picks the one that fails. Reads and polls instead
// take their results from queues which a test fills beforehand. Opened descriptors stay in a set
// until closed, which is how the tests see leaks and double closes.
struct Fake {
    int next_fd = 1500;  // above 1023: select() could not wait on these
    std::set<int> open;
    std::vector<std::string> log;  // failable calls in order
    // The default -1 matches no call, because the first logged call has index 0.
    int fail_at = -1;              // index in log of the call that fails
    int fail_errno = EPERM;
    bool all_cloexec = true;
    // Both flags lie outside what the builder adds, so a builder that overwrote the flags instead
    // of extending them would be noticed.
    short kernel_flags = IFF_PROMISC | IFF_NOARP;
    short flags_set = 0;
    std::string tunsetiff_name;
    short tunsetiff_flags = 0;
    unsigned long offloads = 0;
    std::vector<std::uint32_t> addresses;  // SIOCSIFADDR, SIOCSIFNETMASK values in host order
    int mtu = 0;
    std::string written;
    // IO scripting
    std::vector<sys::Result> reads;
    std::vector<int> polls;  // errno to fail with, or 0 for "tap readable"
};
// The lambdas in kFake capture nothing and find their state here. A test may point it at another
// Fake for a while.
Fake* fake = nullptr;

// Logs the call before deciding, so a failing call is itself the last log entry. With fail_at 5
// the sixth call makes the size 6, and 6 - 1 matches.
bool fails(const std::string& what) {
    fake->log.push_back(what);
    return static_cast<int>(fake->log.size()) - 1 == fake->fail_at;
}
// Numbers are never handed out twice within one Fake, so a stale descriptor cannot pass for a
// newer one.
sys::Result fd_or_fail(const std::string& what) {
    if (fails(what))
        return {-1, fake->fail_errno};
    fake->open.insert(fake->next_fd);
    return {fake->next_fd++, 0};
}

std::string request_name(unsigned long r) {
    switch (r) {
        case TUNSETIFF:
            return "TUNSETIFF";
        case TUNSETOFFLOAD:
            return "TUNSETOFFLOAD";
        case SIOCSIFHWADDR:
            return "SIOCSIFHWADDR";
        case SIOCGIFFLAGS:
            return "SIOCGIFFLAGS";
        case SIOCSIFFLAGS:
            return "SIOCSIFFLAGS";
        case SIOCSIFADDR:
            return "SIOCSIFADDR";
        case SIOCSIFNETMASK:
            return "SIOCSIFNETMASK";
        case SIOCSIFMTU:
            return "SIOCSIFMTU";
    }
    // An unlisted request still reaches the log, where it breaks the comparison with the expected
    // order.
    return "?";
}

std::uint32_t ipv4_of(const ifreq& r) {
    sockaddr_in sin;
    std::memcpy(&sin, &r.ifr_addr, sizeof sin);
    EXPECT_EQ(sin.sin_family, AF_INET);
    return ntohl(sin.sin_addr.s_addr);
}

// The entries are positional: open, socket, eventfd, ioctl, read, write, poll, close. Read, poll
// and close are not logged, so fail_at cannot select them.
const sys::Calls kFake{
    [](const char* path, int flags) {
        // The &= keeps a miss: one descriptor made without the flag leaves this false for the rest
        // of the test.
        fake->all_cloexec &= (flags & O_CLOEXEC) != 0;
        return fd_or_fail(std::string("open ") + path);
    },
    [](int domain, int type, int) {
        fake->all_cloexec &= (type & SOCK_CLOEXEC) != 0;
        return fd_or_fail("socket");
    },
    [](unsigned, int flags) {
        fake->all_cloexec &= (flags & EFD_CLOEXEC) != 0;
        return fd_or_fail("eventfd");
    },
    [](int fd, unsigned long request, void* arg) -> sys::Result {
        EXPECT_TRUE(fake->open.count(fd));
        if (fails("ioctl " + request_name(request)))
            return {-1, fake->fail_errno};
        // For TUNSETOFFLOAD the argument is the flag word itself and not an address, so r may be
        // followed only in the other cases.
        auto* r = static_cast<ifreq*>(arg);
        switch (request) {
            case TUNSETIFF:
                // A 16-byte name fills the field without a terminator, hence strnlen. The copy is
                // taken before the last byte is zeroed below, so the test sees what was really
                // passed.
                fake->tunsetiff_name.assign(r->ifr_name, strnlen(r->ifr_name, IFNAMSIZ));
                fake->tunsetiff_flags = r->ifr_flags;
                r->ifr_name[IFNAMSIZ - 1] = 0;  // what the kernel does
                break;
            case TUNSETOFFLOAD:
                fake->offloads = reinterpret_cast<unsigned long>(arg);
                break;
            case SIOCGIFFLAGS:
                r->ifr_flags = fake->kernel_flags;
                break;
            case SIOCSIFFLAGS:
                fake->flags_set = r->ifr_flags;
                break;
            case SIOCSIFADDR:
            case SIOCSIFNETMASK:
                fake->addresses.push_back(ipv4_of(*r));
                break;
            case SIOCSIFMTU:
                fake->mtu = r->ifr_mtu;
                break;
        }
        return {0, 0};
    },
    [](int, void*, std::size_t) {
        // Taking the front of an empty vector is undefined, so a test must queue one result for
        // each read it expects.
        sys::Result r = fake->reads.front();
        fake->reads.erase(fake->reads.begin());
        return r;
    },
    [](int fd, const void* buf, std::size_t len) -> sys::Result {
        if (fails("write"))
            return {-1, fake->fail_errno};
        fake->written.append(static_cast<const char*>(buf), len);
        return {static_cast<long>(len), 0};
    },
    [](pollfd* fds, nfds_t n, int timeout) -> sys::Result {
        EXPECT_EQ(n, 2u);
        EXPECT_EQ(timeout, -1);
        const int err = fake->polls.front();
        fake->polls.erase(fake->polls.begin());
        if (err)
            return {-1, err};
        fds[0].revents = POLLIN;
        fds[1].revents = 0;
        return {1, 0};
    },
    [](int fd) -> sys::Result {
        EXPECT_EQ(fake->open.erase(fd), 1u) << "closed twice or never opened: " << fd;
        return {0, 0};
    },
};

class TapSys : public ::testing::Test {
protected:
    // Objects built in a test body are destroyed before TearDown, so their closes still find this
    // state.
    void SetUp() override {
        fake = &state;
        sys::set_for_test(&kFake);
    }
    void TearDown() override {
        sys::set_for_test(nullptr);
        fake = nullptr;
    }
    Fake state;
};

// The first byte 0x02 marks a locally administered unicast address.
constexpr std::array<std::uint8_t, 6> kMac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

TEST_F(TapSys, BuildsWithTheRequestsInOrder) {
    {
        auto built = builder::Builder("0a1b2c3d", kMac).build();
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(built->second.name(), "0a1b2c3d");
        // Four descriptors were opened during the build; the disable_ipv6 file must already be
        // closed again.
        EXPECT_EQ(state.open.size(), 3u);  // control socket, TAP, stop event
    }
    EXPECT_TRUE(state.open.empty());
    const std::vector<std::string> expected = {
        "socket",
        "open /dev/net/tun",
        "ioctl TUNSETIFF",
        "ioctl TUNSETOFFLOAD",
        "eventfd",
        "open /proc/sys/net/ipv6/conf/0a1b2c3d/disable_ipv6",
        "write",
        "ioctl SIOCSIFHWADDR",
        "ioctl SIOCGIFFLAGS",
        "ioctl SIOCSIFFLAGS",
    };
    EXPECT_EQ(state.log, expected);
    EXPECT_TRUE(state.all_cloexec);
    EXPECT_EQ(state.written, "1");
    EXPECT_EQ(state.tunsetiff_name, "0a1b2c3d");
    // IFF_TAP (0x0002), IFF_NO_PI (0x1000) and IFF_VNET_HDR (0x4000) together.
    EXPECT_EQ(state.tunsetiff_flags, 0x5002);
    EXPECT_EQ(state.offloads, TUN_F_CSUM | TUN_F_TSO4);
    // UP, BROADCAST and MULTICAST are added; the flags that were set stay.
    EXPECT_EQ(state.flags_set, IFF_PROMISC | IFF_NOARP | 0x1003);
}

TEST_F(TapSys, PassesTheFirst16BytesOfALongName) {
    auto built = builder::Builder("abcdefghijklmnopqrstuvwxyz", kMac).build();
    ASSERT_TRUE(built);
    EXPECT_EQ(state.tunsetiff_name, "abcdefghijklmnop");
    // IPv6 is turned off on the interface the kernel named.
    EXPECT_EQ(state.log[5], "open /proc/sys/net/ipv6/conf/abcdefghijklmno/disable_ipv6");
}

TEST_F(TapSys, EveryFailingStepClosesWhatWasOpened) {
    // A build without failures only counts the logged calls, so a step added to the builder is
    // covered by the loop too.
    ASSERT_TRUE(builder::Builder("0a1b2c3d", kMac).build());
    const std::size_t steps = state.log.size();
    for (std::size_t k = 0; k < steps; ++k) {
        Fake f;
        f.fail_at = static_cast<int>(k);
        // ENOENT would not do here, since the build tolerates it for the disable_ipv6 file.
        f.fail_errno = EPERM;
        fake = &f;
        auto built = builder::Builder("0a1b2c3d", kMac).build();
        SCOPED_TRACE(f.log.back());
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), error::Error::io(EPERM));
        EXPECT_EQ(built.error().to_string(), "IOError: Operation not permitted");
        // Checked while the result is still alive: build() itself has to clean up.
        EXPECT_TRUE(f.open.empty());
        EXPECT_EQ(f.log.size(), k + 1);  // nothing after the failing call
        fake = &state;
    }
}

TEST_F(TapSys, KernelWithoutIpv6IsNoFailure) {
    state.fail_at = 5;  // the disable_ipv6 file
    state.fail_errno = ENOENT;
    EXPECT_TRUE(builder::Builder("0a1b2c3d", kMac).build());
}

TEST_F(TapSys, NameWithZeroByteOpensNothing) {
    // The explicit length 8 keeps the bytes after the zero; from the literal alone the string
    // would end at "0a1b".
    auto built = builder::Builder(std::string("0a1b\0c3d", 8), kMac).build();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), error::Error::nul(4));
    EXPECT_EQ(built.error().to_string(), "NulError: zero byte at position 4");
    EXPECT_TRUE(state.log.empty());
}

TEST_F(TapSys, AddressNetmaskAndMtu) {
    auto built = builder::Builder("0a1b2c3d", kMac).build();
    ASSERT_TRUE(built);
    const TapControl& control = built->second;
    struct Case {
        std::uint8_t prefix;
        std::uint32_t mask;
    };
    // Prefix 24 leaves 8 host bits clear. Prefix 0 needs care because shifting a 32-bit value by
    // 32 is undefined, and lengths above 32 are expected to give mask 0.
    for (const Case c : {Case{24, 0xFFFFFF00}, Case{32, 0xFFFFFFFF}, Case{0, 0}, Case{1, 0x80000000},
                         Case{16, 0xFFFF0000}, Case{33, 0}, Case{255, 0}}) {
        SCOPED_TRACE(int(c.prefix));
        state.addresses.clear();
        ASSERT_TRUE(control.add_ipv4({10, 8, 0, 5}, c.prefix));
        EXPECT_EQ(state.addresses, (std::vector<std::uint32_t>{0x0A080005, c.mask}));
    }
    ASSERT_TRUE(control.set_mtu(1350));
    EXPECT_EQ(state.mtu, 1350);

    // The netmask is not set when the address fails.
    state.addresses.clear();
    // The current log size is the index of the next logged call, so the address request fails.
    state.fail_at = static_cast<int>(state.log.size());
    EXPECT_EQ(control.add_ipv4({10, 8, 0, 5}, 24).error(), error::Error::io(EPERM));
    EXPECT_TRUE(state.addresses.empty());
    EXPECT_EQ(state.log.back(), "ioctl SIOCSIFADDR");
}

TEST_F(TapSys, ReadRetriesInterruptionsAndWouldBlock) {
    auto built = builder::Builder("0a1b2c3d", kMac).build();
    ASSERT_TRUE(built);
    const IO& io = built->first;
    // The read comes first; only a read that would block waits in poll.
    state.polls = {EINTR, 0};
    // Expected course: the interrupted read is repeated, EAGAIN leads to poll, the interrupted
    // poll is repeated, and the third read gives 42.
    state.reads = {{-1, EINTR}, {-1, EAGAIN}, {42, 0}};
    std::uint8_t buf[64];
    EXPECT_EQ(io.read(buf), 42u);
    EXPECT_TRUE(state.polls.empty());
    EXPECT_TRUE(state.reads.empty());
    state.reads = {{7, 0}};
    EXPECT_EQ(io.read(buf), 7u);  // a frame waiting: no poll at all

    state.reads = {{-1, EAGAIN}};
    state.polls = {EBADF};
    EXPECT_EQ(io.read(buf).error(), std::error_code(EBADF, std::system_category()));
    state.polls = {};
    state.reads = {{-1, EIO}};
    EXPECT_EQ(io.read(buf).error(), std::error_code(EIO, std::system_category()));
    EXPECT_EQ(state.open.size(), 3u);  // errors never close the descriptor

    // try_read never waits: "would block" is its answer, and no poll is made;
    // wait_readable only polls.
    state.reads = {{-1, EINTR}, {-1, EAGAIN}, {5, 0}};
    // The interrupted read is repeated inside this call and EAGAIN ends it, leaving the 5 for the
    // next call.
    EXPECT_EQ(io.try_read(buf).error(), std::make_error_code(std::errc::resource_unavailable_try_again));
    EXPECT_EQ(io.try_read(buf), 5u);
    state.polls = {EINTR, 0};
    EXPECT_TRUE(io.wait_readable().has_value());
    EXPECT_TRUE(state.polls.empty());
    EXPECT_TRUE(state.reads.empty());

    // Both queues are empty by now, so after a stop none of the three calls may get as far as a
    // read or poll.
    io.stop();
    EXPECT_EQ(io.read(buf).error(), std::make_error_code(std::errc::operation_canceled));
    EXPECT_EQ(io.try_read(buf).error(), std::make_error_code(std::errc::operation_canceled));
    EXPECT_EQ(io.wait_readable().error(), std::make_error_code(std::errc::operation_canceled));
}

}  // namespace
