// UPnP addresses as local candidates: the candidate made of a found address,
// and the rounds applied to the local set (insert what is found, withdraw what
// a later round no longer finds, never touching the interface host candidates).

#include "tarnwick_core/p2p/upnp_candidates.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "tarnwick_core/p2p/candidate_id.hpp"

namespace {

using namespace tarnwick_core::p2p::candidate;
namespace ip = boost::asio::ip;
namespace upnp = tarnwick_core::p2p::upnp;

SocketAddr at(std::string_view address, std::uint16_t port) {
    return SocketAddr(ip::make_address(address), port);
}

Candidate interface_host(std::string_view name, std::string_view address, std::uint16_t port) {
    Candidate c;
    c.address = at(address, port);
    c.id = host_candidate_id(name, c.address);
    return c;
}

TEST(UpnpCandidates, FoundAddressBecomesHostCandidateWithItsOwnId) {
    // The router's external address 203.0.113.7 with the overlay socket's local port.
    const Candidate c = upnp_candidate(at("203.0.113.7", 41641));
    EXPECT_EQ(c.typ, CandidateType::Host);
    EXPECT_EQ(c.address, at("203.0.113.7", 41641));
    EXPECT_EQ(c.priority, 0x7E7FFFFFu);
    EXPECT_EQ(c.id, upnp_candidate_id(at("203.0.113.7", 41641)));
    EXPECT_NE(c.id, address_id(c.address));
    EXPECT_FALSE(c.location.has_value());

    auto v6 = ip::make_address_v6("fe80::1");
    v6.scope_id(3);
    const Candidate c6 = upnp_candidate(SocketAddr(v6, 41641));
    EXPECT_EQ(c6.priority, 0x7EFFFFFFu);
    EXPECT_EQ(c6.address.address().to_v6().scope_id(), 0u);
    EXPECT_EQ(c6.id, upnp_candidate_id(at("fe80::1", 41641)));
}

TEST(UpnpCandidates, RoundsInsertFoundAndWithdrawOnlyUpnpEntries) {
    const Candidate eth0 = interface_host("eth0", "10.0.0.5", 41641);
    // An interface that already holds an address a router also reports.
    const Candidate wan = interface_host("wan0", "203.0.113.8", 41641);
    auto set = LocalCandidates::from({eth0, wan});
    upnp::UpnpRoundTracker tracker;

    apply_upnp_round(set, tracker.replace({at("203.0.113.7", 41641), at("203.0.113.8", 41641)}));
    auto all = set.get();
    ASSERT_EQ(all.size(), 3u) << "an address present as a host candidate is not added twice";
    EXPECT_EQ(all[2].address, at("203.0.113.7", 41641));
    EXPECT_EQ(all[2].typ, CandidateType::Host);
    EXPECT_EQ(all[2].id, upnp_candidate_id(at("203.0.113.7", 41641)));

    // The same round again adds nothing.
    apply_upnp_round(set, tracker.replace({at("203.0.113.7", 41641), at("203.0.113.8", 41641)}));
    EXPECT_EQ(set.get().size(), 3u);

    // The mappings are gone: the UPnP entry goes, the interface entries stay in order.
    const upnp::UpnpRound gone = tracker.replace({});
    ASSERT_EQ(gone.withdrawn.size(), 2u);
    apply_upnp_round(set, gone);
    all = set.get();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, eth0.id);
    EXPECT_EQ(all[1].id, wan.id);
    EXPECT_EQ(all[1].address, at("203.0.113.8", 41641));

    // Found again later: back through the sink the task uses.
    auto sink = upnp_candidate_sink(set);
    sink(tracker.replace({at("203.0.113.7", 41641)}));
    EXPECT_TRUE(set.exist_for_address(at("203.0.113.7", 41641)));
}

}  // namespace
