// The UPnP search against a fake gateway in its own namespace, linked to the
// client's namespace by a veth pair (client 198.18.0.1, gateway 198.18.0.2,
// with 198.18.0.3 as a second host address on the gateway's side). The
// search's multicast never leaves the client namespace but through that link.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "logger/logger.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "tarnwick_core/p2p/upnp/upnp.hpp"
#include "tarnwick_testing/netns.hpp"
#include "tarnwick_testing/run.hpp"
#include "tarnwick_testing/upnp_gateway.hpp"

namespace upnp = tarnwick_core::p2p::upnp;
using tarnwick_testing::FakeGateway;
using tarnwick_testing::FakeGatewayOptions;
using tarnwick_testing::FakeMapping;
using tarnwick_testing::FakeWanService;
using tarnwick_testing::NetNs;
using upnp::SocketAddress;
using namespace std::chrono_literals;

namespace {

// Runs the UPnP search and its periodic task end to end over a real link between two network
// namespaces. The fixture builds the namespaces. A test then starts the fake gateway on one side
// and calls search() for a single round or run_task() for the repeating task on the other. Both
// open their sockets inside the namespace they run in, on an io_context of their own. Afterwards
// the tests read the gateway's log of searches and requests, so they check what was asked and what
// was left alone as well as what was found.
const std::string kMine = "Tarnwick/0a1b2c3d4e";
constexpr std::uint16_t kLocalPort = 41641;
constexpr auto kBound = 15s;  // a correct run ends long before

// Builds an expected result from an address literal; make_address throws on a malformed one, which
// fails the test.
SocketAddress at(const char* ip) {
    return SocketAddress(boost::asio::ip::make_address(ip), kLocalPort);
}

// Short waits keep a round well inside kBound. Tests that need other limits change the copy they
// get back.
upnp::UpnpSettings fast_settings() {
    upnp::UpnpSettings s;
    s.search_wait = 400ms;
    s.http_timeout = 2000ms;
    return s;
}

// An entry that belongs to some other device, since its description never equals kMine: other(3)
// is "other/3" with port "50003". Ports are text, which lets other entries carry one that is not a
// number.
FakeMapping other(int i) {
    return FakeMapping{"other/" + std::to_string(i), std::to_string(50000 + i)};
}

using Result = std::expected<std::vector<SocketAddress>, upnp::UpnpError>;

class UpnpNetns : public ::testing::Test {
protected:
    // A skip or a failed ASSERT here keeps gtest from running the test body, so the bodies can use
    // the namespaces without checking them.
    void SetUp() override {
        if (!tarnwick_testing::is_root())
            GTEST_SKIP() << "needs root for network namespaces";
        auto c = NetNs::create();
        auto g = NetNs::create();
        ASSERT_TRUE(c && g);
        client_.emplace(std::move(*c));
        gateway_ns_.emplace(std::move(*g));
        auto link = client_->link(*gateway_ns_, "198.18.0.1/15", "198.18.0.2/15");
        ASSERT_TRUE(link) << link.error();
        ASSERT_EQ(client_->exec({"ip", "route", "add", "239.0.0.0/8", "dev", link->first}).status, 0);
        // Gives the gateway's side a second reachable host. When a LOCATION naming it is not
        // fetched, the cause is then the refusal and not a dead address.
        ASSERT_EQ(gateway_ns_->exec({"ip", "addr", "add", "198.18.0.3/15", "dev", link->second}).status, 0);
    }

    // Starts the fake gateway inside the gateway namespace.
    void start_gateway(FakeGatewayOptions options) {
        options.address = "198.18.0.2";
        // The start runs inside the gateway namespace because a socket belongs to the namespace of
        // the thread that opens it. The check below covers both layers: the run in the namespace
        // and the start itself.
        auto started = gateway_ns_->run([&] { return FakeGateway::start(options); });
        ASSERT_TRUE(started && *started);
        gateway_ = std::move(*started);
    }

    // Runs one round to its end and returns its result. The io_context is created inside the
    // lambda, so everything the round opens belongs to the client namespace.
    Result search(upnp::UpnpSettings settings = fast_settings()) {
        auto out = client_->run([&] {
            boost::asio::io_context io;
            return tarnwick_testing::run_bounded(io, upnp::get_upnp_addresses(kMine, kLocalPort, settings), kBound);
        });
        // The outer layer is empty if the run in the namespace failed, the inner one if the round
        // outlasted kBound. ASSERT macros cannot be used in a function that returns a value, so
        // the failure is recorded and an error returned in place of a result.
        if (!out || !*out) {
            ADD_FAILURE() << "search did not finish";
            return std::unexpected(upnp::UpnpError::Search);
        }
        return std::move(**out);
    }

    // Runs the periodic task in `ns` until `done(rounds)` holds or the bound passes.
    template <class Done>
    std::vector<upnp::UpnpRound> run_task(const NetNs& ns, upnp::UpnpSettings settings, Done done) {
        // Declared outside the lambda because the sink writes to it by reference and it must
        // outlive the io_context and the task on it.
        std::vector<upnp::UpnpRound> rounds;
        auto ran = ns.run([&] {
            boost::asio::io_context io;
            upnp::UpnpTaskConfig config{kMine, kLocalPort, settings};
            // Nothing waits for the detached task. When the lambda returns, the io_context is
            // destroyed, and the coroutine suspended on it goes with it.
            boost::asio::co_spawn(io,
                                  upnp::run_upnp_task(config, [&](const upnp::UpnpRound& r) { rounds.push_back(r); }),
                                  boost::asio::detached);
            const auto deadline = std::chrono::steady_clock::now() + kBound;
            // The 50 ms slices let `done` be polled even while no handler is ready, for instance
            // when it watches the log and not the rounds. It may be called many times with the
            // same rounds, so any side effect in it needs its own guard. If the bound passes, the
            // rounds gathered so far are returned and the caller's size check fails.
            while (!done(rounds) && std::chrono::steady_clock::now() < deadline)
                io.run_one_for(50ms);
        });
        EXPECT_TRUE(ran);
        return rounds;
    }

    // Members are destroyed in reverse order, so the gateway goes before the namespace it runs in.
    // The namespaces are optional because SetUp creates them and may skip first.
    std::optional<NetNs> client_;
    std::optional<NetNs> gateway_ns_;
    std::unique_ptr<FakeGateway> gateway_;
};

// The match at index 0 does not end the walk: index 1 is asked as well, and only its fault does.
TEST_F(UpnpNetns, ExampleMappingGivesExternalAddressWithLocalPort) {
    FakeGatewayOptions options;
    // The fields are the external address, the mapping table and an optional index at which the
    // gateway answers with a fault even though the table has an entry there.
    options.wan_ip = {"203.0.113.7", {{kMine, "41000"}}, {}};
    start_gateway(options);

    const Result found = search();
    ASSERT_TRUE(found) << upnp::to_string(found.error());
    EXPECT_EQ(*found, std::vector{at("203.0.113.7")});

    const auto searches = gateway_->searches();
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0],
              "M-SEARCH * HTTP/1.1\r\n"
              "Host:239.255.255.250:1900\r\n"
              "Man:\"ssdp:discover\"\r\n"
              "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
              "MX: 3\r\n"
              "\r\n");
    EXPECT_EQ(gateway_->count("GET /rootDesc.xml"), 1u);
    EXPECT_EQ(gateway_->count("POST /ctl/ip1 GetGenericPortMappingEntry 1"), 1u);  // the fault ends the table
    EXPECT_EQ(gateway_->count("POST /ctl/ip1 GetGenericPortMappingEntry 2"), 0u);
}

// While an exit node is in use, what does not carry the mark of the host's
// own routes takes the exit node's default route: the search and the requests
// to the gateway, sent so, would never reach the host's own router. Here
// unmarked traffic has no way out at all.
TEST_F(UpnpNetns, TheSearchAndItsRequestsTakeTheHostsOwnRoutes) {
    // Table 200 holds only an unreachable default route, and the rule sends every packet without
    // mark 38200 to it. At preference 100 the rule comes before the main table, so unmarked
    // traffic fails at once, while marked traffic passes the rule by and uses the ordinary routes
    // of the link.
    for (const std::vector<std::string>& cmd :
         {std::vector<std::string>{"ip", "route", "add", "unreachable", "default", "table", "200"},
          {"ip", "rule", "add", "pref", "100", "not", "fwmark", "38200", "lookup", "200"}})
        ASSERT_EQ(client_->exec(cmd).status, 0) << cmd[1] << " " << cmd[2];
    FakeGatewayOptions options;
    options.wan_ip = {"203.0.113.7", {{kMine, "41000"}}, {}};
    start_gateway(options);

    const Result found = search();
    ASSERT_TRUE(found) << upnp::to_string(found.error());
    // An address can be found only if both the multicast search and the HTTP requests carried the
    // mark; either one unmarked would have been unreachable.
    EXPECT_EQ(*found, std::vector{at("203.0.113.7")});
    EXPECT_EQ(gateway_->searches().size(), 1u);
    EXPECT_EQ(gateway_->count("GET /rootDesc.xml"), 1u);
}

// One gateway serves all the cases; only its service is swapped between searches.
TEST_F(UpnpNetns, MappingTableWalk) {
    start_gateway({});
    std::vector<FakeMapping> five_then_mine{other(0), other(1), other(2), other(3), other(4), {kMine, "41000"}};
    // The fault is set at index 3, where an entry of ours stands, with another behind it at 4.
    // Reading the faulted entry or walking past it would therefore produce an address.
    std::vector<FakeMapping> faulted{other(0), other(1), other(2), {kMine, "41000"}, {kMine, "41000"}};
    struct Case {
        const char* label;
        FakeWanService service;
        std::vector<SocketAddress> found;
        // Counted from 0 and including the request that gets the fault: with our entry at index 5
        // of six, index 6 is still asked.
        std::size_t last_index_asked;
    };
    // Marks a service whose table must not be read at all; no real index reaches this value.
    constexpr std::size_t kNotWalked = SIZE_MAX;
    // The port must parse but does not appear in the result, so "0" counts as a match and "forty"
    // does not. The 40-entry table shows the limit: indexes 0 to 31 are asked, 32 requests, and
    // the other eight entries are never reached. An unusable external address is dropped before
    // the first entry is asked for.
    const Case cases[] = {
        {"found at index 5", {"203.0.113.7", five_then_mine, {}}, {at("203.0.113.7")}, 6},
        {"letter case differs", {"203.0.113.7", {{"tarnwick/0a1b2c3d4e", "41000"}}, {}}, {}, 1},
        {"port not a number, walk goes on",
         {"203.0.113.7", {{kMine, "forty"}, {kMine, "41001"}}, {}},
         {at("203.0.113.7")},
         2},
        {"only a port that is not a number: nothing recorded",
         {"203.0.113.7", {{kMine, "forty"}, other(1)}, {}},
         {},
         2},
        {"port 0 is a port", {"203.0.113.7", {{kMine, "0"}}, {}}, {at("203.0.113.7")}, 1},
        {"fault at 3 stops the walk", {"203.0.113.7", faulted, 3}, {}, 3},
        {"full table of 32 is read, no more", {"203.0.113.7", std::vector<FakeMapping>(40, other(9)), {}}, {}, 31},
        {"external address unreadable: service skipped", {"not-an-ip", {{kMine, "41000"}}, {}}, {}, kNotWalked},
        {"IPv6 external address", {"2001:db8::7", {{kMine, "41000"}}, {}}, {at("2001:db8::7")}, 1},
        // Addresses that would point peers' checks back at them or nowhere.
        {"loopback external address refused", {"127.0.0.1", {{kMine, "41000"}}, {}}, {}, kNotWalked},
        {"multicast external address refused", {"224.0.0.5", {{kMine, "41000"}}, {}}, {}, kNotWalked},
        {"unspecified external address refused", {"0.0.0.0", {{kMine, "41000"}}, {}}, {}, kNotWalked},
        {"link-local external address refused", {"169.254.3.4", {{kMine, "41000"}}, {}}, {}, kNotWalked},
        {"IPv6 link-local external address refused", {"fe80::1", {{kMine, "41000"}}, {}}, {}, kNotWalked},
        {"IPv6 loopback external address refused", {"::1", {{kMine, "41000"}}, {}}, {}, kNotWalked},
        {"mapped loopback external address refused", {"::ffff:127.0.0.1", {{kMine, "41000"}}, {}}, {}, kNotWalked},
        {"the same mapping twice gives one address",
         {"203.0.113.7", {{kMine, "41000"}, {kMine, "41001"}}, {}},
         {at("203.0.113.7")},
         2},
    };
    for (const auto& c : cases) {
        gateway_->set_wan_ip(c.service);
        // The gateway's log keeps growing over the cases, so only what follows this mark belongs
        // to the current search.
        const auto before = gateway_->requests().size();
        const Result found = search();
        // A walk that finds nothing is still a success with an empty list, which is why this holds
        // for every case.
        ASSERT_TRUE(found) << c.label;
        EXPECT_EQ(*found, c.found) << c.label;
        std::size_t asked = 0;
        std::optional<std::size_t> last;
        const auto requests = gateway_->requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            const std::string prefix = "POST /ctl/ip1 GetGenericPortMappingEntry ";
            if (requests[i].starts_with(prefix)) {
                ++asked;
                // The log line ends with the index, so what follows the prefix is the number: "...
                // GetGenericPortMappingEntry 6" gives 6.
                last = std::stoul(requests[i].substr(prefix.size()));
            }
        }
        if (c.last_index_asked == kNotWalked) {
            EXPECT_EQ(asked, 0u) << c.label;
        } else {
            ASSERT_TRUE(last) << c.label;
            EXPECT_EQ(*last, c.last_index_asked) << c.label;
            // Indexes start at 0, so a walk that ends at 6 sends 7 requests; one skipped or
            // repeated index shifts the count.
            EXPECT_EQ(asked, c.last_index_asked + 1) << c.label;
        }
    }
}

// Only the two version 1 IP connection services count. The others hold matching entries too, so
// walking one by mistake would add its address to the result.
TEST_F(UpnpNetns, BothWanIpConnection1ServicesAreWalkedOthersIgnored) {
    FakeGatewayOptions options;
    options.wan_ip = {"203.0.113.7", {{kMine, "41000"}}, {}};
    options.wan_ip_second = {"198.51.100.9", {other(0), {kMine, "41002"}}, {}};
    options.wan_ip_v2 = {"192.0.2.20", {{kMine, "41000"}}, {}};
    options.wan_ppp = {"192.0.2.21", {{kMine, "41000"}}, {}};
    start_gateway(options);

    const Result found = search();
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (std::vector{at("203.0.113.7"), at("198.51.100.9")}));
    // Index 0 is another device's entry, index 1 is ours and index 2 gets the fault, which makes
    // three requests.
    EXPECT_EQ(gateway_->count("POST /ctl/ip2 GetGenericPortMappingEntry"), 3u);
    // Zero under a control path means that not even the external address was asked for there.
    EXPECT_EQ(gateway_->count("POST /ctl/ipv2"), 0u);
    EXPECT_EQ(gateway_->count("POST /ctl/ppp"), 0u);
    EXPECT_EQ(gateway_->count("POST /ctl/l3f"), 0u);
}

TEST_F(UpnpNetns, ARoundGivesAtMostFourAddresses) {
    // One gateway listing many services, each with its own external address:
    // refused addresses count for nothing, and the walk stops at the fourth.
    FakeGatewayOptions options;
    // Refused addresses, here and first in more_wan_ip, come before the good ones. If they counted
    // towards the four, fewer than four addresses would come back.
    options.wan_ip = {"127.0.0.1", {{kMine, "41000"}}, {}};
    options.wan_ip_second = {"203.0.113.7", {{kMine, "41000"}}, {}};
    options.more_wan_ip.push_back({"169.254.1.1", {{kMine, "41000"}}, {}});
    for (int i = 1; i <= 5; ++i)
        options.more_wan_ip.push_back({"198.51.100." + std::to_string(i), {{kMine, "41000"}}, {}});
    start_gateway(options);

    const Result found = search();
    ASSERT_TRUE(found);
    EXPECT_EQ(*found,
              (std::vector{at("198.51.100.1"), at("198.51.100.2"), at("198.51.100.3"), at("198.51.100.4")}));
    // Counted from 0, entry 0 of more_wan_ip is the link-local one and entries 1 to 4 fill the
    // round. Entry 5 and the second service come later and must see no request.
    EXPECT_EQ(gateway_->count("POST /ctl/more5"), 0u);
    EXPECT_EQ(gateway_->count("POST /ctl/ip2"), 0u);
}

TEST_F(UpnpNetns, ARoundEndsAtItsDeadlineOrItsRequestCap) {
    // Twenty services whose tables of 32 entries never name this device: the
    // walk alone would send 660 requests.
    FakeGatewayOptions options;
    // Each service costs one request for its external address and 32 for its table, and 20 times
    // 33 gives the 660.
    for (int i = 0; i < 20; ++i)
        options.more_wan_ip.push_back({"198.51.100." + std::to_string(i + 1), std::vector<FakeMapping>(32, other(i)), {}});
    runtime::ManualClock clock;
    // The deadline is measured on this manual clock, so the test reaches it by the number of
    // requests and not by real waiting.
    options.on_request = [&clock] { clock.advance(1s); };  // every request costs a second
    start_gateway(options);
    struct Case {
        const char* label;
        std::chrono::milliseconds deadline;
        std::size_t max_requests;
        std::size_t requests;
    };
    // Each case leaves the other limit out of reach. Fifty requests take 50 s of the hour, and ten
    // requests of one second use up the 10 s long before the thousandth. The description's GET
    // counts as a request too.
    const Case cases[] = {
        {"request cap", 1h, 50, 50},
        {"deadline", 10s, 1000, 10},
    };
    for (const auto& c : cases) {
        auto settings = fast_settings();
        settings.clock = &clock;
        settings.round_deadline = c.deadline;
        settings.max_requests = c.max_requests;
        const auto before = gateway_->requests().size();
        const Result found = search(settings);
        ASSERT_FALSE(found) << c.label;
        // A round cut short is reported as an error, so it cannot be mistaken for a complete walk
        // that found no mapping.
        EXPECT_EQ(found.error(), upnp::UpnpError::RoundLimit) << c.label;
        EXPECT_EQ(gateway_->requests().size() - before, c.requests) << c.label;
    }
    // The gateway is a fixture member and would otherwise outlive the local clock, which
    // on_request holds by reference.
    gateway_.reset();  // before the clock its hook steps
}

TEST_F(UpnpNetns, LocationOnAnotherHostIsNotFetched) {
    FakeGatewayOptions options;
    options.location_host = "198.18.0.3";  // served by the same fake, so a fetch would show
    options.wan_ip = {"203.0.113.7", {{kMine, "41000"}}, {}};
    start_gateway(options);

    const Result found = search();
    ASSERT_TRUE(found);
    // A refused LOCATION is not an error: the round succeeds with nothing found.
    EXPECT_TRUE(found->empty());
    EXPECT_EQ(gateway_->searches().size(), 1u);
    EXPECT_TRUE(gateway_->requests().empty());
}

TEST_F(UpnpNetns, OversizedSlowOrRedirectedDescriptionIsRefused) {
    struct Case {
        const char* label;
        FakeGatewayOptions options;
        upnp::UpnpError error;
    };
    FakeGatewayOptions oversized;
    oversized.description_padding = 200 * 1024;
    FakeGatewayOptions slow;
    // Longer than kBound, so only the client's own timeout can end this round in time.
    slow.description_delay = 60s;
    FakeGatewayOptions redirect;
    redirect.description_redirect = true;
    const Case cases[] = {
        {"oversized", oversized, upnp::UpnpError::TooLarge},
        {"slow", slow, upnp::UpnpError::Timeout},
        {"redirect", redirect, upnp::UpnpError::Status},
    };
    for (const auto& c : cases) {
        start_gateway(c.options);
        auto settings = fast_settings();
        settings.http_timeout = 300ms;
        const Result found = search(settings);
        ASSERT_FALSE(found) << c.label;
        EXPECT_EQ(found.error(), c.error) << c.label;
        EXPECT_EQ(gateway_->count("GET /rootDesc.xml"), 1u) << c.label;  // the redirect is not followed
        // start_gateway starts the new fake before it replaces the old one, so the old one must be
        // gone first to free its address for the next case.
        gateway_.reset();
    }
}

TEST_F(UpnpNetns, NoGatewayRoundIsEmptyAndSilent) {
    FakeGatewayOptions options;
    options.answer_search = false;
    start_gateway(options);
    logger::Capture capture(logger::Level::Info);
    // An empty round is still handed to the sink, and that is what ends this run.
    const auto rounds = run_task(*client_, fast_settings(), [](const auto& r) { return !r.empty(); });
    ASSERT_EQ(rounds.size(), 1u);
    EXPECT_TRUE(rounds[0].found.empty());
    EXPECT_TRUE(rounds[0].withdrawn.empty());
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(gateway_->searches().size(), 1u);
}

TEST_F(UpnpNetns, DiscoveryFailureWarnsAndChangesNothing) {
    // A namespace with no route for the search: sending it fails.
    auto lonely = NetNs::create();
    ASSERT_TRUE(lonely);
    logger::Capture capture(logger::Level::Warn);
    // A failed round never reaches the sink, so the run waits for the log line instead of a round.
    const auto rounds =
        run_task(*lonely, fast_settings(), [&](const auto&) { return capture.contains("get UPnP candidate failed"); });
    EXPECT_TRUE(rounds.empty());
    // Comparing the whole capture also shows that the failure was logged just once.
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"WARN tarnwick_core::p2p::upnp: get UPnP candidate failed: upnp"});
}

TEST_F(UpnpNetns, MappingNoLongerFoundIsWithdrawn) {
    FakeGatewayOptions options;
    options.wan_ip = {"203.0.113.7", {{kMine, "41000"}}, {}};
    start_gateway(options);
    auto settings = fast_settings();
    settings.period = 500ms;
    bool removed = false;
    // The predicate doubles as the step between rounds: once the first round is in, it takes the
    // mapping away. It is polled many times while one round is present, and `removed` keeps the
    // change to a single one.
    const auto rounds = run_task(*client_, settings, [&](const std::vector<upnp::UpnpRound>& r) {
        if (r.size() == 1 && !removed) {
            gateway_->set_wan_ip({"203.0.113.7", {other(0)}, {}});  // the mapping is gone
            removed = true;
        }
        return r.size() >= 2;
    });
    ASSERT_EQ(rounds.size(), 2u);
    EXPECT_EQ(rounds[0].found, std::vector{at("203.0.113.7")});
    EXPECT_TRUE(rounds[0].withdrawn.empty());
    EXPECT_TRUE(rounds[1].found.empty());
    // The gateway still answers in the second round but lists no entry of ours, so the address of
    // the first round is reported as withdrawn.
    EXPECT_EQ(rounds[1].withdrawn, std::vector{at("203.0.113.7")});
}

TEST_F(UpnpNetns, AbortDuringSearchEndsQuietly) {
    FakeGatewayOptions options;
    options.answer_search = false;
    start_gateway(options);
    logger::Capture capture(logger::Level::Info);
    bool sunk = false;
    auto ran = client_->run([&] {
        // Pool threads started here inherit the client namespace.
        runtime::Runtime rt(2);
        auto settings = fast_settings();
        // Longer than kBound, so the search cannot finish by itself and only the abort can end the
        // task.
        settings.search_wait = 60s;
        auto handle = upnp::spawn_upnp_task(rt.executor(), {kMine, kLocalPort, settings},
                                            [&](const upnp::UpnpRound&) { sunk = true; });
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        // Waits until the datagram has reached the gateway, so the abort falls into the wait for
        // answers and not before the search began.
        while (gateway_->searches().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        handle.abort();
        // The join lets the task finish before its state and `sunk`, which a pool thread could
        // write, are read.
        rt.block_on(handle.join());
        return handle.is_aborted();
    });
    ASSERT_TRUE(ran);
    EXPECT_TRUE(*ran);
    EXPECT_EQ(gateway_->searches().size(), 1u);
    EXPECT_FALSE(sunk);
    EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
