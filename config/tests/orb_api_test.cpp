// The relay directory against the TLS control-server fixture, with a fake
// resolver behind the connector and a virtual clock: endpoint splitting and
// ports, deduplication, unresolvable and slow hosts, failed calls and the period.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "api/client/orb.pb.h"
#include "logger/logger.hpp"
#include "orb_api.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "silent_resolver.hpp"
#include "tarnwick_testing/control_server.hpp"
#include "tarnwick_testing/eventually.hpp"
#include "tls_server.hpp"

namespace {

namespace config = tarnwick_core::config;
namespace orb_pb = api::client::orb;
namespace orb = tarnwick_config::orb;
using tarnwick_testing::Reply;
using tarnwick_testing::eventually;
using Answer = std::expected<std::vector<boost::asio::ip::address>, std::string>;

TEST(OrbPort, Parsing) {
    const std::vector<std::pair<const char*, std::optional<std::uint16_t>>> cases = {
        {"7000", 7000}, {"+7000", 7000}, {"0", 0},           {"65535", 65535},      {"", std::nullopt},
        {"+", std::nullopt}, {"70000", std::nullopt}, {"-1", std::nullopt}, {"++1", std::nullopt},
        {" 1", std::nullopt}, {"1a", std::nullopt},   {"99999999999999999999", std::nullopt},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(orb::parse_port(text), want) << '"' << text << '"';
}

// Answers names from a table; "slow.test" never answers (until the lookup is dropped).
class FakeResolver final : public tarnwick_config::Connector {
public:
    runtime::Task<Answer> resolve(std::string host) override {
        {
            std::lock_guard lock(mu_);
            asked_.push_back(host);
        }
        if (host == "slow.test")
            co_await runtime::sleep(std::chrono::hours(1));
        if (host == "relay.test")
            co_return std::vector{boost::asio::ip::make_address("198.18.0.5"),
                                  boost::asio::ip::make_address("198.18.0.6")};
        if (host == "loop.test")
            co_return std::vector{boost::asio::ip::make_address("127.0.0.1"),
                                  boost::asio::ip::make_address("198.18.0.8")};
        if (host == "fast.test") {
            ++answered_;
            co_return std::vector{boost::asio::ip::make_address("198.18.0.9")};
        }
        co_return std::unexpected(std::string("no such name"));
    }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mu_);
        return asked_;
    }

    std::atomic<int> answered_{0};

private:
    mutable std::mutex mu_;
    std::vector<std::string> asked_;
};

void add_orb(orb_pb::OrbGroup* group, std::uint32_t id, std::vector<std::pair<std::string, std::string>> endpoints) {
    auto* o = group->add_orbs();
    o->set_id(id);
    for (const auto& [text, isp] : endpoints) {
        auto* e = o->add_endpoints();
        e->set_endpoint(text);
        e->set_isp(isp);
    }
}

config::orb::OrbEndpoint ep(const char* isp, const char* ip, std::uint16_t port) {
    return {isp, config::SocketAddr(boost::asio::ip::make_address(ip), port)};
}

class OrbDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        tls_.start("orb");
        ASSERT_FALSE(HasFatalFailure());
        server_ = tls_.server.get();
        tls_.connect();
        ASSERT_FALSE(HasFatalFailure());
        api_ = orb::make_orb_api(*tls_.channel, "device-token-o", resolver_, {}, clock_);
    }
    void TearDown() override {
        api_.reset();
        tls_.stop();
    }
    std::size_t calls() const { return server_->requests(orb::kGetOrbGroups).size(); }

    runtime::ManualClock clock_;
    std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
    runtime::Runtime rt_{2};
    tarnwick_config::testing::TlsServer tls_;
    tarnwick_testing::ControlServer* server_ = nullptr;
    std::unique_ptr<config::OrbConfigProvider> api_;
};

TEST_F(OrbDirectory, ConvertsEveryEndpointForm) {
    orb_pb::OrbGroupsReply reply;
    auto* g = reply.add_groups();
    g->set_id(1);
    g->set_name("one");
    g->set_multi_hop(true);
    add_orb(g, 10,
            {{"1.2.3.4:7000", "a"},
             {"1.2.3.4:+7000", "a"},  // the same endpoint again: one entry
             {"1.2.3.4:7000", "b"},   // another ISP: a second entry
             {"1.2.3.4:", "a"},
             {"1.2.3.4:70000", "a"},
             {"1.2.3.4", "a"},
             {"2606:4700::1:443", "a"},
             {"10.0.0.5:7000", "a"}});
    add_orb(g, 11, {{"relay.test:7001", "a"}, {"relay.test:7001", "a"}});
    auto* h = reply.add_groups();
    h->set_id(2);
    add_orb(h, 20, {{"gone.test:7000", "a"}, {"[::1]:7000", "a"}});  // nothing resolves: kept, empty
    auto* l = reply.add_latencies();
    l->set_from(10);
    l->set_to(20);
    l->set_latency(33);
    server_->script(std::string(orb::kGetOrbGroups), Reply::of(reply));

    logger::Capture capture(logger::Level::Warn);
    auto stream = rt_.block_on(api_->orbs());
    auto item = rt_.block_on(stream.recv());
    ASSERT_TRUE(item && item->has_value());
    const config::OrbDirectory& dir = **item;
    ASSERT_EQ(dir.groups.size(), 2u);
    EXPECT_EQ(dir.groups[0].id, 1u);
    EXPECT_TRUE(dir.groups[0].multi_hop);
    ASSERT_EQ(dir.groups[0].orbs.size(), 2u);
    EXPECT_EQ(dir.groups[0].orbs[0].id, 10u);
    EXPECT_EQ(dir.groups[0].orbs[0].endpoints,
              (std::vector{ep("a", "1.2.3.4", 7000), ep("b", "1.2.3.4", 7000), ep("a", "2606:4700::1", 443),
                           ep("a", "10.0.0.5", 7000)}));
    EXPECT_EQ(dir.groups[0].orbs[1].endpoints,
              (std::vector{ep("a", "198.18.0.5", 7001), ep("a", "198.18.0.6", 7001)}));
    EXPECT_FALSE(dir.groups[1].multi_hop);
    ASSERT_EQ(dir.groups[1].orbs.size(), 1u);
    EXPECT_EQ(dir.groups[1].orbs[0].id, 20u);
    EXPECT_TRUE(dir.groups[1].orbs[0].endpoints.empty());
    EXPECT_EQ(dir.latencies, (std::vector<config::orb::OrbLatency>{{10, 20, 33}}));

    EXPECT_TRUE(capture.contains("invalid port value: "));
    EXPECT_TRUE(capture.contains("invalid port value: 70000"));
    EXPECT_TRUE(capture.contains("invalid orb endpoint: 1.2.3.4"));
    EXPECT_TRUE(capture.contains("parse orb address(gone.test:7000) failed: no such name"));
    EXPECT_TRUE(capture.contains("parse orb address([::1]:7000) failed: no such name"));
    // Only names reach the resolver, each once; literals resolve to themselves.
    auto asked = resolver_->asked();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"[::1]", "gone.test", "relay.test"}));
    EXPECT_EQ(server_->requests(orb::kGetOrbGroups)[0].values("x-client-token"),
              std::vector<std::string>{"device-token-o"});
    EXPECT_EQ(server_->requests(orb::kGetOrbGroups)[0].body, "");
}

TEST_F(OrbDirectory, OneSlowHostHoldsThePollOnlyUntilItsDeadline) {
    orb_pb::OrbGroupsReply reply;
    auto* g = reply.add_groups();
    g->set_id(1);
    add_orb(g, 1, {{"slow.test:7000", "a"}});
    add_orb(g, 2, {{"fast.test:7000", "a"}});
    server_->script(std::string(orb::kGetOrbGroups), Reply::of(reply));
    logger::Capture capture(logger::Level::Warn);
    auto stream = rt_.block_on(api_->orbs());
    // Both hosts are asked at once; the poll waits on its deadline only.
    ASSERT_TRUE(eventually([&] {
        return resolver_->asked().size() == 2 && resolver_->answered_ == 1 && clock_.waiters() == 1;
    }));
    clock_.advance(std::chrono::seconds(29));
    EXPECT_FALSE(stream.is_ready());
    clock_.advance(std::chrono::seconds(1));
    auto item = rt_.block_on(stream.recv());
    ASSERT_TRUE(item && item->has_value());
    EXPECT_TRUE((*item)->groups[0].orbs[0].endpoints.empty());
    EXPECT_EQ((*item)->groups[0].orbs[1].endpoints, (std::vector{ep("a", "198.18.0.9", 7000)}));
    EXPECT_TRUE(capture.contains("parse orb address(slow.test:7000) failed: timed out"));
}

TEST_F(OrbDirectory, FailedCallsAreItemsAndThePollGoesOnEachPeriod) {
    server_->script(std::string(orb::kGetOrbGroups), Reply::status(14, "down"));
    auto stream = rt_.block_on(api_->orbs());
    // The first call at once; its failure is one error item, not the end.
    auto failed = rt_.block_on(stream.recv());
    ASSERT_TRUE(failed);
    ASSERT_FALSE(failed->has_value());
    EXPECT_EQ(failed->error().to_string(), "other");
    const auto* inner = std::any_cast<tarnwick_config::Error>(&failed->error().other()->value);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->to_string(), "rpc call failed");

    // No earlier retry: the next call comes 900 s after the first, with an empty reply.
    ASSERT_TRUE(eventually([&] { return clock_.waiters() == 1; }));
    clock_.advance(std::chrono::seconds(899));
    EXPECT_EQ(calls(), 1u);
    clock_.advance(std::chrono::seconds(1));
    auto empty = rt_.block_on(stream.recv());
    ASSERT_TRUE(empty && empty->has_value());
    EXPECT_TRUE((*empty)->groups.empty());
    EXPECT_TRUE((*empty)->latencies.empty());
    EXPECT_EQ(calls(), 2u);

    // Dropping the stream ends its task during the wait: no further call.
    ASSERT_TRUE(eventually([&] { return clock_.waiters() == 1; }));
    stream = {};
    ASSERT_TRUE(eventually([&] { return clock_.waiters() == 0; }));
    clock_.advance(std::chrono::seconds(900));
    EXPECT_EQ(calls(), 2u);
}

TEST_F(OrbDirectory, RelaysAreOtherHosts) {
    // Loopback, unspecified and multicast addresses are refused, given or resolved;
    // private ranges are kept.
    struct Case {
        const char* endpoint;
        const char* refused;  // the address named in the WARN, or null when kept
    };
    const Case cases[] = {
        {"127.0.0.1:5555", "127.0.0.1"},
        {"127.1.2.3:5555", "127.1.2.3"},
        {"0.0.0.0:5555", "0.0.0.0"},
        {"0.1.2.3:5555", "0.1.2.3"},
        {"::1:5555", "::1"},
        {":::5555", "::"},
        {"224.0.0.1:5555", "224.0.0.1"},
        {"239.1.2.3:5555", "239.1.2.3"},
        {"ff02::1:5555", "ff02::1"},
        {"::ffff:127.0.0.1:5555", "::ffff:127.0.0.1"},
        {"loop.test:5555", "127.0.0.1"},
        {"198.18.0.7:5555", nullptr},
        {"10.0.0.5:5555", nullptr},
        {"fd00::5:5555", nullptr},
    };
    orb_pb::OrbGroupsReply reply;
    auto* g = reply.add_groups();
    g->set_id(1);
    std::uint32_t id = 0;
    for (const auto& c : cases)
        add_orb(g, ++id, {{c.endpoint, "a"}});
    server_->script(std::string(orb::kGetOrbGroups), Reply::of(reply));

    logger::Capture capture(logger::Level::Warn);
    auto stream = rt_.block_on(api_->orbs());
    auto item = rt_.block_on(stream.recv());
    ASSERT_TRUE(item && item->has_value());
    const auto& orbs = (*item)->groups.at(0).orbs;
    ASSERT_EQ(orbs.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        std::vector<std::string> kept;
        for (const auto& e : orbs[i].endpoints)
            kept.push_back(e.address.address().to_string());
        if (c.refused) {
            EXPECT_TRUE(capture.contains(fmt::format("refused orb address({}): {} ", c.endpoint, c.refused)))
                << c.endpoint;
            // A name's other addresses stay.
            EXPECT_EQ(kept, std::string(c.endpoint) == "loop.test:5555" ? std::vector<std::string>{"198.18.0.8"}
                                                                          : std::vector<std::string>{})
                << c.endpoint;
        } else {
            EXPECT_EQ(kept.size(), 1u) << c.endpoint;
            EXPECT_FALSE(capture.contains(fmt::format("refused orb address({})", c.endpoint))) << c.endpoint;
        }
    }
}

TEST_F(OrbDirectory, TenPollsLeaveNoLookupBehind) {
    // The daemon's resolver against a DNS server that never answers: each poll
    // gives up on the host at its deadline, and its lookup stops there too.
    tarnwick_testing::SilentDns dns;
    auto resolver = std::make_shared<tarnwick_config::testing::SilentResolver>(dns);
    api_ = orb::make_orb_api(*tls_.channel, "device-token-o", resolver, {}, clock_);
    orb_pb::OrbGroupsReply reply;
    add_orb(reply.add_groups(), 1, {{"silent.test:7000", "a"}});
    server_->set_default(std::string(orb::kGetOrbGroups), Reply::of(reply));
    ASSERT_EQ(resolver->lookups(), 0);

    auto stream = rt_.block_on(api_->orbs());
    for (int poll = 1; poll <= 10; ++poll) {
        // The host is asked; the poll waits on its deadline alone.
        ASSERT_TRUE(eventually([&] { return dns.queries() == poll && clock_.waiters() == 1; })) << poll;
        clock_.advance(std::chrono::seconds(30));
        auto item = rt_.block_on(stream.recv());
        ASSERT_TRUE(item && item->has_value());
        EXPECT_TRUE((*item)->groups[0].orbs[0].endpoints.empty());
        if (poll < 10) {
            ASSERT_TRUE(eventually([&] { return clock_.waiters() == 1; }));
            clock_.advance(std::chrono::seconds(870));
        }
    }
    EXPECT_TRUE(eventually([&] { return resolver->lookups() == 0; })) << resolver->lookups();
    EXPECT_EQ(dns.queries(), 10);
}

}  // namespace
