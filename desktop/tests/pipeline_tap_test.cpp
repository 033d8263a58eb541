// spawn_io on a real TAP device inside a namespace of the test's own: the
// kernel's ARP request for an overlay neighbour leaves through the flooding
// task to the peer, its frame bytes are counted in network_tx_bytes, and
// Network::stop ends the reader (and with it the whole pipeline) even while it
// waits in a read; an ended pipeline no longer holds the device.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>

#include "pipeline_support.hpp"
#include "tarnwick_testing/netns.hpp"
#include "tarnwick_testing/read_bound.hpp"
#include "unitap/builder.hpp"

namespace {

using namespace pipeline_test;

class PipelineTapTest : public PipelineTest {};

TEST_F(PipelineTapTest, HostArpIsFloodedCountedAndStopEndsTheReaderAndReleasesTheDevice) {
    if (!tarnwick_testing::is_root())
        GTEST_SKIP() << "needs root for network namespaces";
    auto ns = tarnwick_testing::NetNs::create();
    ASSERT_TRUE(ns.has_value()) << ns.error();
    auto device = *ns->run([&] { return unitap::builder::Builder(kNet.to_string(), net_.mac().bytes).build(); });
    ASSERT_TRUE(device.has_value()) << device.error().to_string();
    // The test's own handle stands for the network's (the device's owner).
    std::optional<unitap::IO> io(std::move(device->first));
    const unitap::TapControl& control = device->second;
    ASSERT_TRUE(control.set_mtu(1350).has_value());
    ASSERT_TRUE(control.add_ipv4({10, 77, 0, 1}, 24).has_value());
    auto bound = std::make_unique<tarnwick_testing::ReadBound<unitap::IO>>(*io, std::chrono::seconds(60));

    auto metrics = tarnwick_desktop::network::Metrics::detached();
    auto pipeline = linux_::spawn_io(*io, net_, metrics);
    ASSERT_TRUE(pipeline.has_value()) << pipeline.error().to_string();

    // The kernel attaches the device's queue a moment after the link comes up;
    // until then it drops what the host sends.
    ASSERT_TRUE(eventually([&] {
        const auto link = ns->exec({"ip", "link", "show", kNet.to_string()});
        return link.output.find("LOWER_UP") != std::string::npos && link.output.find("qdisc noop") == std::string::npos;
    }));
    // Any datagram to an overlay neighbour makes the kernel ask for its MAC.
    const int sent = *ns->run([] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        ::inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
        const char byte = 0;
        const auto n = ::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(fd);
        return static_cast<int>(n);
    });
    ASSERT_EQ(sent, 1);

    std::vector<Datagram> got;
    ASSERT_TRUE(eventually([&] {
        auto more = received();
        got.insert(got.end(), more.begin(), more.end());
        return !got.empty();
    }));
    const Opened o = open(got.front());
    ASSERT_TRUE(o.authentic);
    ASSERT_GE(o.plain.size(), 42u);
    EXPECT_TRUE(std::all_of(o.plain.begin(), o.plain.begin() + 6, [](std::uint8_t b) { return b == 0xff; }));
    EXPECT_TRUE(std::equal(o.plain.begin() + 6, o.plain.begin() + 12, net_.mac().bytes.begin()));
    EXPECT_EQ(o.plain[12], 0x08);
    EXPECT_EQ(o.plain[13], 0x06);  // ARP
    // Frame bytes, not read bytes: every read so far is an ARP request of 42
    // bytes behind its 10-byte header, and only the 42 count.
    const double tx = metrics->tx_bytes.get();
    EXPECT_GE(tx, 42.0);
    EXPECT_EQ(std::fmod(tx, 42.0), 0.0) << tx;

    // The reader is waiting in a read now; the stop alone ends it.
    net_.stop();
    ASSERT_TRUE(pipeline->finish(std::chrono::seconds(10)));

    // Its handle may live on (its shared state does), but once the owner's
    // handle goes the interface goes at once: nothing of the ended pipeline
    // keeps the descriptor open.
    bound.reset();
    io.reset();
    EXPECT_NE(ns->exec({"ip", "link", "show", kNet.to_string()}).status, 0) << "device still present";
}

}  // namespace
