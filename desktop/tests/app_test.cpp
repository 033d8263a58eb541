// The application object of one login inside a network namespace of the test's
// own: the whole body, runtime threads included, runs in the namespace, so the
// socket, the TAP devices and every address stay there.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "metrics/metrics.hpp"
#include "runtime/task.hpp"
#include "tarnwick_desktop/app.hpp"
#include "tarnwick_desktop/network/listener.hpp"
#include "tarnwick_identity/identity.hpp"
#include "tarnwick_testing/eventually.hpp"
#include "tarnwick_testing/frames.hpp"
#include "tarnwick_testing/netns.hpp"
#include "tarnwick_testing/providers.hpp"
#include "tarnwick_testing/quiet_core.hpp"

namespace {

using namespace std::chrono_literals;
using tarnwick_desktop::app::App;
using tarnwick_desktop::error::Error;
using tarnwick_desktop::network::DesktopNetwork;
using tarnwick_protocol::NetId;
using tarnwick_testing::eventually;
using IpNetwork = tarnwick_core::config::IpNetwork;

NetId net(const char* text) {
    return *NetId::parse(text);
}

IpNetwork ipnet(const char* address, std::uint8_t prefix) {
    return IpNetwork{boost::asio::ip::make_address(address), prefix};
}

// Nothing leaves the namespace anyway; this keeps the core from even trying.
tarnwick_desktop::app::Options quiet_options(runtime::Duration pause = 0s) {
    tarnwick_desktop::app::Options o;
    // Zero by default, so that tests do not wait before the device is built; the failed bring-up
    // test passes the production pause instead.
    o.build_pause = pause;
    o.core_options = [](const auto&) {
        return tarnwick_testing::quiet_core();
    };
    return o;
}

class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed assertion in SetUp keeps the test body from running, so the bodies
        // may use ns_ without checking that it holds a namespace.
        if (!tarnwick_testing::is_root())
            GTEST_SKIP() << "needs root for network namespaces";
        auto ns = tarnwick_testing::NetNs::create();
        ASSERT_TRUE(ns.has_value()) << ns.error();
        ns_.emplace(std::move(*ns));
    }

    // Runs `body` on a thread inside the namespace with a runtime made there.
    void in_namespace(const std::function<void(runtime::Runtime&)>& body) {
        // The runtime is a local of the lambda: its threads start inside the namespace, and it is
        // destroyed before run returns. An app or network handle made in a body therefore has to
        // be finished with by the end of that body.
        auto ran = ns_->run([&] {
            runtime::Runtime rt(2);
            body(rt);
        });
        ASSERT_TRUE(ran.has_value()) << ran.error();
    }

    // On failure this records the error and returns null rather than ending the test, since a
    // fatal assertion cannot be used in a function that returns a value. Callers assert on the
    // pointer before using it.
    std::shared_ptr<App> make_app(runtime::Runtime& rt, tarnwick_desktop::app::Options options = quiet_options()) {
        auto app = rt.block_on(App::with_config(rt.executor(), std::move(*tarnwick_identity::Identity::generate()).share(),
                                                configr_, std::move(options)));
        EXPECT_TRUE(app.has_value()) << (app ? "" : app.error().to_string());
        return app ? *app : nullptr;
    }

    // Gives JSON null when the ip command fails, as it does for a device that does not exist. With
    // -j the command prints an array, and the one device asked for is its first element.
    nlohmann::json link(const std::string& name) const {
        const auto shown = ns_->exec({"ip", "-j", "addr", "show", "dev", name});
        if (shown.status != 0)
            return nullptr;
        return nlohmann::json::parse(shown.output)[0];
    }

    // The priorities of the namespace's IPv4 policy rules.
    std::set<int> rule_priorities() const {
        std::set<int> out;
        const auto shown = ns_->exec({"ip", "-j", "-4", "rule", "show"});
        // A rule printed without a priority is recorded as -1, which matches none of the
        // priorities the tests look for.
        for (const auto& rule : nlohmann::json::parse(shown.output))
            out.insert(rule.value("priority", -1));
        return out;
    }

    std::optional<tarnwick_testing::NetNs> ns_;
    // Shared with the apps under test, so a test can ask it afterwards how many configuration
    // streams are still open for a network.
    std::shared_ptr<tarnwick_testing::FakeConfigr> configr_ = std::make_shared<tarnwick_testing::FakeConfigr>();
};

// Lower-case hex with colons, the form in which ip prints a link address, so the two can be
// compared as strings.
std::string mac_text(const std::array<std::uint8_t, 6>& mac) {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

TEST_F(AppTest, BringUpGivesTheDeviceItsMtuMacIpv4AddressAndByteCounters) {
    // Set up before the app is made, because the first expectation is about a line logged while
    // the app starts.
    logger::Capture logs(logger::Level::Debug);
    const NetId id = net("0a1b2c3d");
    in_namespace([&](runtime::Runtime& rt) {
        auto app = make_app(rt);
        ASSERT_TRUE(app);
        EXPECT_TRUE(logs.contains("started on 0.0.0.0:" + std::to_string(app->transport().local_address().port())));

        auto up = rt.block_on(app->create_network(id, {ipnet("10.8.0.5", 16), ipnet("fd00::5", 64)}));
        ASSERT_TRUE(up.has_value()) << up.error().to_string();
        std::shared_ptr<DesktopNetwork> desktop = *up;
        // Drops the reference held by the result. Otherwise it would keep the network alive to the
        // end of the body, and the weak pointer checked after the removal would never expire.
        up = std::unexpected(Error::other("released"));
        EXPECT_EQ(app->networks()->at(id), desktop);
        EXPECT_TRUE(app->core().get_network(id).has_value());
        // Its subnets are the overlay's: the P2P layer takes no candidate inside.
        const auto& overlay = app->core().topology().p2p()->overlay_subnets();
        for (const char* inside : {"10.8.200.1", "fd00::9"})
            EXPECT_TRUE(overlay->contains(boost::asio::ip::make_address(inside))) << inside;
        EXPECT_FALSE(overlay->contains(boost::asio::ip::make_address("10.9.0.1")));

        const nlohmann::json shown = link("0a1b2c3d");
        ASSERT_FALSE(shown.is_null());
        EXPECT_EQ(shown["mtu"], 1350);
        EXPECT_EQ(shown["address"], mac_text(desktop->network().mac().bytes));
        // Two addresses were passed, but only the IPv4 one ends up on the device; the IPv6 one
        // shows in the overlay subnets above and in the log lines below.
        ASSERT_EQ(shown["addr_info"].size(), 1u) << shown.dump();
        EXPECT_EQ(shown["addr_info"][0]["family"], "inet");
        EXPECT_EQ(shown["addr_info"][0]["local"], "10.8.0.5");
        EXPECT_EQ(shown["addr_info"][0]["prefixlen"], 16);
        const std::set<int> rules = rule_priorities();
        for (int priority : {8000, 8010, 8020, 8060})
            EXPECT_TRUE(rules.contains(priority)) << priority;
        EXPECT_FALSE(rules.contains(8030));
        ASSERT_TRUE(desktop->route_table());
        for (const char* line : {"create core network", "start build tap device", "build tap device",
                                 "tap device setup done", "set mtu to 1350", "adding address 10.8.0.5/16",
                                 "adding address fd00::5/64", "tap device created"})
            EXPECT_TRUE(logs.contains(line)) << line;

        // Out of the device: the kernel's ARP requests for a neighbour, 42 frame
        // bytes each, the 10-byte header not counted.
        ASSERT_TRUE(eventually([&] { return link("0a1b2c3d")["operstate"] != "DOWN"; }));
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        ::inet_pton(AF_INET, "10.8.0.9", &to.sin_addr);
        // Sends again on each try, since one datagram may go out before the device is ready to
        // carry its ARP request. The result of sendto does not matter, only that the counter
        // moves.
        ASSERT_TRUE(eventually([&] {
            (void)::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            return desktop->metrics()->tx_bytes.get() > 0;
        }));
        ::close(fd);
        const double tx = desktop->metrics()->tx_bytes.get();
        // The number of requests is not fixed, so only divisibility is checked: 14 bytes of
        // Ethernet header and 28 of ARP make 42, and three requests would make 126. A count that
        // included the 10-byte header would give 52 for one request and fail.
        EXPECT_EQ(std::fmod(tx, 42.0), 0.0) << tx;

        // Into the device: the frame bytes written, whatever the batch's count.
        tarnwick_testing::frames::Ipv4Frame ip;
        ip.dst_mac = desktop->network().mac().bytes;
        ip.src = {10, 8, 0, 7};
        ip.dst = {10, 8, 0, 5};
        const auto a = tarnwick_testing::frames::udp(ip, 4000, 9, std::vector<std::uint8_t>(100, 1));
        const auto b = tarnwick_testing::frames::udp(ip, 4000, 9, std::vector<std::uint8_t>(700, 2));
        std::vector<tarnwick_protocol::Buff> batch;
        batch.push_back(tarnwick_protocol::Buff::copy_from_slice_with_headroom(a));
        batch.push_back(tarnwick_protocol::Buff::copy_from_slice_with_headroom(b));
        // The counter only grows, so the batch is measured as a difference from this reading.
        const double rx_before = desktop->metrics()->rx_bytes.get();
        // Kept past the network's end, as a thread's cache of the network's
        // listener may keep it: it must not keep the device.
        auto kept = std::make_shared<tarnwick_desktop::network::Listener>(desktop->io(), desktop->metrics());
        ASSERT_TRUE(rt.block_on(kept->on_data(tarnwick_identity::id::DeviceID{}, std::move(batch))).has_value());
        EXPECT_EQ(desktop->metrics()->rx_bytes.get() - rx_before, static_cast<double>(a.size() + b.size()));
        // The same counters in the process's registry, labelled by the network.
        const std::string text = metrics::Registry::global().render_text();
        EXPECT_NE(text.find("network_tx_bytes{network=\"0a1b2c3d\"}"), std::string::npos) << text;
        EXPECT_NE(text.find("network_rx_bytes{network=\"0a1b2c3d\"}"), std::string::npos) << text;

        // Down again: out of both tables, stopped, its threads gone; the device
        // goes with the last holder.
        app->remove_network(id);
        app->remove_network(net("0badf00d"));  // not up: no error
        EXPECT_TRUE(app->networks()->empty());
        EXPECT_FALSE(app->core().get_network(id).has_value());
        // The overlay reference taken at bring-up is read again here, so this checks that the
        // removal emptied the same set the P2P layer uses.
        EXPECT_TRUE(overlay->empty());
        EXPECT_TRUE(desktop->network().is_stopped());
        // The reader thread holds the device until it ends, so the interface can vanish only after
        // the threads are gone. Waiting here also keeps them from outliving the runtime.
        EXPECT_TRUE(rt.block_on(desktop->wait_stopped(10s)));
        // Taken out before the network is released: the late batch below is checked against these
        // counters when no DesktopNetwork is left to ask.
        const std::shared_ptr<tarnwick_desktop::network::Metrics> counters = desktop->metrics();
        std::weak_ptr<DesktopNetwork> gone = desktop;
        desktop.reset();
        // Polled because another holder may let go a little later than this test does.
        // if_nametoindex returns 0 once no interface has the name.
        EXPECT_TRUE(eventually([&] { return gone.expired() && ::if_nametoindex("0a1b2c3d") == 0; }));
        EXPECT_TRUE(eventually([&] { return logs.contains("network drop"); }));
        const auto lines = logs.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO tarnwick_desktop::network: network drop"), lines.end());
        // A late batch for the gone device is dropped, uncounted.
        const double rx_end = counters->rx_bytes.get();
        std::vector<tarnwick_protocol::Buff> late;
        late.push_back(tarnwick_protocol::Buff::copy_from_slice_with_headroom(a));
        // The listener holds the device only weakly, so its lock fails and on_data returns success
        // before it reaches the counter. A late batch is thus no error for the caller.
        EXPECT_TRUE(rt.block_on(kept->on_data(tarnwick_identity::id::DeviceID{}, std::move(late))).has_value());
        EXPECT_EQ(counters->rx_bytes.get(), rx_end);

        // The stop ends every task the App started and the core's topology.
        app->stop();
        EXPECT_TRUE(logs.contains("desktop layer shutdown"));
        // The stop may return before the tasks have run to their end, so their handles are polled
        // rather than checked once.
        EXPECT_TRUE(eventually([&] {
            return std::all_of(app->tasks().begin(), app->tasks().end(),
                               [](const runtime::TaskHandle& t) { return t.is_finished(); });
        }));
        EXPECT_TRUE(app->core().topology().is_stopped());
    });
}

TEST_F(AppTest, ANetworkUpAgainUnderItsIdReplacesAndStopsTheOldEntry) {
    const NetId id = net("0a1b2c3e");
    in_namespace([&](runtime::Runtime& rt) {
        auto app = make_app(rt);
        ASSERT_TRUE(app);
        auto first = rt.block_on(app->create_network(id, {ipnet("10.9.0.5", 24)}));
        ASSERT_TRUE(first.has_value()) << first.error().to_string();
        // A handle to the core network, kept apart from the DesktopNetwork so that its stop can be
        // seen after the entry has been replaced and destroyed.
        const tarnwick_core::network::Network old_network = (*first)->network();
        // The name is the same for both devices, so only the interface index can tell a new device
        // from the old one given another address.
        const unsigned old_index = ::if_nametoindex("0a1b2c3e");
        std::weak_ptr<DesktopNetwork> old = *first;
        // Leaves the app's table as the holder to be tested: replacing the entry must be what lets
        // the old network expire.
        first = std::unexpected(Error::other("released"));

        auto second = rt.block_on(app->create_network(id, {ipnet("10.9.0.6", 24)}));
        ASSERT_TRUE(second.has_value()) << second.error().to_string();
        EXPECT_TRUE(old_network.is_stopped());
        // The old network's threads may still be winding down when create_network returns, so its
        // end is awaited and not expected at once.
        EXPECT_TRUE(eventually([&] { return old.expired(); }));
        EXPECT_EQ(app->networks()->size(), 1u);
        EXPECT_EQ(app->networks()->at(id), *second);
        EXPECT_FALSE((*second)->network().is_stopped());
        // A new device under the same name, with the new address only.
        EXPECT_NE(::if_nametoindex("0a1b2c3e"), old_index);
        const nlohmann::json shown = link("0a1b2c3e");
        ASSERT_EQ(shown["addr_info"].size(), 1u) << shown.dump();
        EXPECT_EQ(shown["addr_info"][0]["local"], "10.9.0.6");

        app->remove_network(id);
        EXPECT_TRUE((*second)->network().is_stopped());
        // The packet threads hold the socket: they end before the runtime does.
        EXPECT_TRUE(rt.block_on((*second)->wait_stopped(10s)));
        app->stop();
    });
}

TEST_F(AppTest, AFailedBringUpLeavesNothingBehind) {
    logger::Capture logs(logger::Level::Debug);
    const NetId id = net("0a1b2c3f");
    ::setenv("PROCESS_BUFF_THREADS", "0", 1);
    // The value 0 parses as a number and is refused by threads_from only when spawn_io reads the
    // variable. By then the device exists, so the failure comes late enough for there to be
    // something to undo.
    in_namespace([&](runtime::Runtime& rt) {
        // This test alone pays the production pause before the device.
        auto app = make_app(rt, quiet_options(tarnwick_desktop::network::kBuildPause));
        ASSERT_TRUE(app);
        const auto start = std::chrono::steady_clock::now();
        auto up = rt.block_on(app->create_network(id, {ipnet("10.10.0.5", 24)}));
        // Only a lower bound, as the rest of the bring-up takes time of its own; it shows that the
        // pause was really made.
        EXPECT_GE(std::chrono::steady_clock::now() - start, tarnwick_desktop::network::kBuildPause);
        ASSERT_FALSE(up.has_value());
        EXPECT_EQ(up.error().kind(), Error::Kind::Other);
        // The text after "other: " is the message from threads_from, passed up unchanged.
        EXPECT_EQ(up.error().to_string(), "other: \"PROCESS_BUFF_THREADS\" cannot be set to 0");
        EXPECT_TRUE(logs.contains("create tap device failed"));
        EXPECT_TRUE(logs.contains("tap device setup done"));  // the device had been made

        EXPECT_TRUE(app->networks()->empty());
        EXPECT_FALSE(app->core().get_network(id).has_value());
        EXPECT_TRUE(app->core().topology().p2p()->overlay_subnets()->empty());
        EXPECT_TRUE(eventually([&] { return ::if_nametoindex("0a1b2c3f") == 0; }));
        // The bring-up test finds 8060 among the rules of a working network, so its absence here
        // shows that the failure left no such rule.
        EXPECT_FALSE(rule_priorities().contains(8060));  // no policy rules put in
        // The joined network's tasks are gone: its configuration stream closed.
        EXPECT_TRUE(eventually([&] { return configr_->open_config_streams(id) == 0; }));
        app->stop();
    });
    ::unsetenv("PROCESS_BUFF_THREADS");
}

TEST_F(AppTest, ThePortComesFromTarnwickPortOrTheSystem) {
    struct Case {
        const char* label;
        // Optional, so that a variable that is not set and one set to the empty string are
        // separate cases.
        std::optional<const char*> value;
        std::optional<std::uint16_t> port;  // none: any port the system chose
    };
    // A value that is no valid port does not fail the login but falls back to a port chosen by the
    // system: 70000 is a number, yet above 65535. The two valid cases use different ports, and
    // neither is the 41642 held further down.
    const Case cases[] = {
        {"unset", std::nullopt, std::nullopt}, {"empty", "", std::nullopt},
        {"letters", "port", std::nullopt},     {"above 65535", "70000", std::nullopt},
        {"plain", "41641", 41641},             {"leading plus", "+41643", 41643},
    };
    in_namespace([&](runtime::Runtime& rt) {
        tarnwick_desktop::app::Options options = quiet_options();
        // With no port in the options, the port follows TARNWICK_PORT, which is what the cases
        // vary.
        options.port.reset();
        for (const Case& c : cases) {
            if (c.value)
                ::setenv("TARNWICK_PORT", *c.value, 1);
            else
                ::unsetenv("TARNWICK_PORT");
            auto app = make_app(rt, options);
            ASSERT_TRUE(app) << c.label;
            // Read from the bound socket, so a port chosen by the system shows as its real number
            // and 0 would mean that nothing was bound.
            const std::uint16_t port = app->transport().local_address().port();
            EXPECT_TRUE(app->transport().local_address().address().is_unspecified()) << c.label;
            if (c.port)
                EXPECT_EQ(port, *c.port) << c.label;
            else
                EXPECT_NE(port, 0) << c.label;
            app->stop();
        }

        // A port another program holds: the login fails with the system's error.
        const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(41642);
        ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        ::setenv("TARNWICK_PORT", "41642", 1);
        // Called directly because make_app would record the expected failure as a test failure.
        auto refused = rt.block_on(App::with_config(rt.executor(), std::move(*tarnwick_identity::Identity::generate()).share(),
                                                    configr_, options));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), Error::Kind::IOError);
        // The expected text is built from the system's own message for EADDRINUSE, so the test
        // does not depend on how the C library words it.
        EXPECT_EQ(refused.error().to_string(), "IO: " + std::error_code(EADDRINUSE, std::system_category()).message());
        ::close(holder);
    });
    ::unsetenv("TARNWICK_PORT");
}

}  // namespace
