// A round's result replaces the previous one: what is no longer found is withdrawn.

#include <gtest/gtest.h>

#include "tarnwick_core/p2p/upnp/upnp.hpp"

namespace upnp = tarnwick_core::p2p::upnp;
using boost::asio::ip::make_address;

namespace {

// With a shared default port, two entries differ only where their IP texts differ. make_address
// throws on text that is no address, so a typo in a table fails the test instead of comparing
// wrongly.
upnp::SocketAddress at(const char* ip, std::uint16_t port = 41641) {
    return upnp::SocketAddress(make_address(ip), port);
}

}  // namespace

TEST(UpnpRoundTracker, EachRoundReplacesTheLast) {
    using List = std::vector<upnp::SocketAddress>;
    struct Step {
        const char* label;
        List found;
        List withdrawn;
    };
    const Step steps[] = {
        {"first round", {at("203.0.113.7")}, {}},
        {"same again", {at("203.0.113.7")}, {}},
        {"second gateway appears", {at("203.0.113.7"), at("198.51.100.9")}, {}},
        {"first mapping gone", {at("198.51.100.9")}, {at("203.0.113.7")}},
        {"router gone", {}, {at("198.51.100.9")}},
        {"nothing to withdraw", {}, {}},
        {"duplicates found", {at("2001:db8::1"), at("2001:db8::1")}, {}},
        {"withdrawn once", {}, {at("2001:db8::1")}},
    };
    upnp::UpnpRoundTracker tracker;
    for (const auto& s : steps) {
        const auto round = tracker.replace(s.found);
        EXPECT_EQ(round.found, s.found) << s.label;
        EXPECT_EQ(round.withdrawn, s.withdrawn) << s.label;
        EXPECT_EQ(tracker.current(), s.found) << s.label;
    }
}

TEST(UpnpRoundTracker, ASearchNoGatewayAnsweredChangesNothing) {
    using List = std::vector<upnp::SocketAddress>;
    struct Step {
        const char* label;
        upnp::UpnpSearch search;
        List found;
        List withdrawn;
        // Kept apart from `found` because the two differ after an unanswered search: the round
        // reports nothing found while the tracker still holds the earlier address.
        List current;
    };
    const Step steps[] = {
        {"gateway found", {1, {at("203.0.113.7")}}, {at("203.0.113.7")}, {}, {at("203.0.113.7")}},
        {"no gateway answered", {0, {}}, {}, {}, {at("203.0.113.7")}},
        {"answered again", {1, {at("203.0.113.7")}}, {at("203.0.113.7")}, {}, {at("203.0.113.7")}},
        {"gateway without the mapping", {1, {}}, {}, {at("203.0.113.7")}, {}},
    };
    upnp::UpnpRoundTracker tracker;
    for (const auto& s : steps) {
        const auto round = tracker.apply(s.search);
        EXPECT_EQ(round.found, s.found) << s.label;
        EXPECT_EQ(round.withdrawn, s.withdrawn) << s.label;
        EXPECT_EQ(tracker.current(), s.current) << s.label;
    }
}
