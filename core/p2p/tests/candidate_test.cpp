/*
 * Checks how candidates and candidate pairs are ranked, compared, printed and converted. A
 * candidate's priority comes from its type, IP family and index; a pair's priority combines both
 * sides' values with the local role, and its location preference comes from the two addresses and
 * locations. The helpers addr, cand and loc build the inputs, and most cases sit in tables whose
 * label is printed on failure. Identity is kept apart from ranking: type and address decide
 * whether two candidates are the same, so priority, id and location may change freely.
 */
#include "tarnwick_core/p2p/candidate.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <optional>
#include <string>

namespace {

using namespace tarnwick_core::p2p::candidate;
using tarnwick_core::p2p::location::LocationPrefer;
namespace ip = boost::asio::ip;

SocketAddr addr(const char* ip, std::uint16_t port) {
    return SocketAddr(ip::make_address(ip), port);
}

// The id keeps its default, which the text test below shows as 0. Tests that don't care about
// ranking leave the priority at 0 too.
Candidate cand(const char* ip, std::uint16_t port, CandidateType typ = CandidateType::Host, std::uint32_t prio = 0,
               std::optional<EndpointLocation> loc = std::nullopt) {
    Candidate c;
    c.address = addr(ip, port);
    c.typ = typ;
    c.priority = prio;
    c.location = std::move(loc);
    return c;
}

// The last two location fields stay empty, as these tests compare continent, country and city.
EndpointLocation loc(std::string continent, std::string country, std::string city) {
    return EndpointLocation{std::move(continent), std::move(country), std::move(city), "", ""};
}

// The type gives the top byte, the low byte is 0xFF, and the 16 bits between are a base minus the
// index: 0x7FFF for IPv4, 0xFFFF for IPv6. Host IPv4 with index 3 gives 0x7FFF - 3 = 0x7FFC, so
// 0x7E7FFCFF. The index is capped at 0x7FFF, which leaves 0 for IPv4 and 0x8000 for IPv6; without
// the cap a huge index would borrow from the type byte.
TEST(CandidatePriority, Vectors) {
    struct Row {
        const char* label;
        CandidateType typ;
        bool v4;
        std::uint32_t index;
        std::uint32_t expected;
    } rows[] = {
        {"host v4 first", CandidateType::Host, true, 0, 0x7E7FFFFF},
        {"host v4 fourth", CandidateType::Host, true, 3, 0x7E7FFCFF},
        {"host v6 first", CandidateType::Host, false, 0, 0x7EFFFFFF},
        {"peer-reflexive", CandidateType::PeerReflexive, true, 0, 0x6E7FFFFF},
        {"server-reflexive", CandidateType::ServerReflexive, true, 1, 0x647FFEFF},
        {"relayed", CandidateType::Relayed, true, 0, 0x007FFFFF},
        {"index clamped v4", CandidateType::Host, true, 0x10000, 0x7E0000FF},
        {"index clamped v6", CandidateType::Host, false, 0xFFFFFFFF, 0x7E8000FF},
    };
    for (const auto& r : rows)
        EXPECT_EQ(compute_priority(r.typ, r.v4, r.index), r.expected) << r.label;
}

TEST(CandidatePair, PriorityForBothRoles) {
    // Unspecified local side toward IPv6: L = 0x7EFFFFFF > R, so the controlling
    // side adds the tie bit.
    auto pair =
        CandidatePair::create(std::nullopt, cand("2001:db8::1", 9, CandidateType::ServerReflexive, 0x64FFFFFF), true);
    // The smaller priority goes in the high half, and twice the larger plus the tie bit in the low
    // half: 2 * 0x7EFFFFFF = 0xFDFFFFFE, plus 1 gives 0xFDFFFFFF.
    EXPECT_EQ(pair.priority, 0x64FFFFFFFDFFFFFFULL);
    EXPECT_EQ(pair.state, PairState::Frozen);
    EXPECT_FALSE(pair.nominated);
    EXPECT_FALSE(pair.nomination_requested);
    pair.state = PairState::Succeed;
    // A role change recomputes the priority in place, here dropping the tie bit, and must leave
    // the progress of the check alone.
    pair.set_role(false);
    EXPECT_EQ(pair.priority, 0x64FFFFFFFDFFFFFEULL);
    EXPECT_EQ(pair.state, PairState::Succeed);

    // IPv4 remote: L = 0x7E7FFFFF; a given local side is used as it is.
    EXPECT_EQ(CandidatePair::create(std::nullopt, cand("1.2.3.4", 9, CandidateType::Host, 0x7E7FFFFF), true).priority,
              0x7E7FFFFFULL << 32 | 0xFCFFFFFE);
    auto local = cand("10.0.0.1", 1, CandidateType::Host, 5);
    // With 5 local and 7 remote the low half is 14. The tie bit is set when the controlling side
    // has the larger priority, so it is absent while the local side controls and gives 15 once the
    // remote side does.
    EXPECT_EQ(CandidatePair::create(local, cand("1.2.3.4", 9, CandidateType::Host, 7), true).priority,
              (5ULL << 32) + 14);
    EXPECT_EQ(CandidatePair::create(local, cand("1.2.3.4", 9, CandidateType::Host, 7), false).priority,
              (5ULL << 32) + 15);
}

TEST(Candidate, EqualityAndHashUseTypeAndAddressOnly) {
    auto a = cand("10.0.0.5", 41641, CandidateType::Host, 1, loc("EU", "DE", "Berlin"));
    auto b = cand("10.0.0.5", 41641, CandidateType::Host, 2);
    // Priority, location and id now all differ, yet the two must stay equal and share a hash, or a
    // hash set would hold the same candidate twice.
    b.id = 99;
    EXPECT_EQ(a, b);
    EXPECT_EQ(CandidateHash{}(a), CandidateHash{}(b));
    EXPECT_NE(a, cand("10.0.0.5", 41641, CandidateType::PeerReflexive));
    EXPECT_NE(a, cand("10.0.0.5", 41642));

    // IPv6: flow information and scope id take part.
    auto x = cand("fe80::1", 5);
    auto y = x;
    // Written through the raw sockaddr because the endpoint's constructor takes just an address
    // and a port.
    reinterpret_cast<sockaddr_in6*>(y.address.data())->sin6_flowinfo = htonl(7);
    EXPECT_NE(x, y);
    auto z = x;
    reinterpret_cast<sockaddr_in6*>(z.address.data())->sin6_scope_id = 2;
    EXPECT_NE(x, z);
    EXPECT_EQ(tarnwick_core::config::to_string(z.address), "[fe80::1%2]:5");
}

TEST(Candidate, TextForms) {
    auto c = cand("10.0.0.5", 41641, CandidateType::Host, 2122317823);
    c.id = 1234;
    // The form is id/priority, address and port, then the type in brackets.
    EXPECT_EQ(c.to_string(), "1234/2122317823 10.0.0.5:41641(Host)");
    EXPECT_EQ(cand("fd00::1", 7, CandidateType::ServerReflexive, 3).to_string(), "0/3 [fd00::1]:7(ServerReflexive)");

    auto pair = CandidatePair::create(std::nullopt, c, true);
    // A missing local side prints as a star, and [_] means that nomination is neither requested
    // nor done.
    EXPECT_EQ(pair.to_string(), "<Frozen> {* -> 1234/2122317823 10.0.0.5:41641(Host)} [_]");
    pair.nomination_requested = true;
    pair.state = PairState::InProgress;
    EXPECT_EQ(pair.to_string(), "<InProgress> {* -> 1234/2122317823 10.0.0.5:41641(Host)} [NR]");
    // The request flag is still set here, so this also shows that [N] takes precedence over [NR].
    pair.nominated = true;
    pair.local = cand("1.1.1.1", 1, CandidateType::PeerReflexive, 9);
    EXPECT_EQ(pair.to_string(),
              "<InProgress> {0/9 1.1.1.1:1(PeerReflexive) -> 1234/2122317823 10.0.0.5:41641(Host)} [N]");
}

TEST(CandidatePair, LocationPreference) {
    const auto de_berlin = loc("EU", "DE", "Berlin");
    struct Row {
        const char* label;
        std::optional<Candidate> local;
        Candidate remote;
        LocationPrefer expected;
    } rows[] = {
        {"unspecified local side", std::nullopt, cand("10.0.0.1", 1, CandidateType::Host, 0, de_berlin),
         LocationPrefer::Unknown},
        {"city wins over a different country", cand("1.1.1.1", 1, CandidateType::Host, 0, de_berlin),
         cand("2.2.2.2", 1, CandidateType::Host, 0, loc("NA", "US", "Berlin")), LocationPrefer::City},
        {"same country", cand("1.1.1.1", 1, CandidateType::Host, 0, de_berlin),
         cand("2.2.2.2", 1, CandidateType::Host, 0, loc("XX", "DE", "Munich")), LocationPrefer::Country},
        {"same continent", cand("1.1.1.1", 1, CandidateType::Host, 0, de_berlin),
         cand("2.2.2.2", 1, CandidateType::Host, 0, loc("EU", "FR", "Paris")), LocationPrefer::Continent},
        {"nothing shared", cand("1.1.1.1", 1, CandidateType::Host, 0, de_berlin),
         cand("2.2.2.2", 1, CandidateType::Host, 0, loc("AS", "JP", "Tokyo")), LocationPrefer::Global},
        {"both 192.168 without location", cand("192.168.1.2", 1), cand("192.168.7.7", 1), LocationPrefer::Ignore},
        {"both 169.254, one located", cand("169.254.1.1", 1, CandidateType::Host, 0, de_berlin), cand("169.254.2.2", 1),
         LocationPrefer::Ignore},
        {"private ranges mixed", cand("100.64.0.1", 1), cand("255.255.255.255", 1), LocationPrefer::Ignore},
        {"one public", cand("192.168.1.2", 1), cand("8.8.8.8", 1), LocationPrefer::Unknown},
        {"just outside 172.16/12", cand("172.32.0.1", 1), cand("10.0.0.1", 1), LocationPrefer::Unknown},
        {"IPv6 remote", cand("192.168.1.2", 1), cand("fd00::1", 1), LocationPrefer::Unknown},
        {"IPv6 local", cand("fd00::1", 1), cand("192.168.1.2", 1), LocationPrefer::Unknown},
    };
    for (const auto& r : rows) {
        // The role passed here affects the pair's priority, not the preference under test.
        CandidatePair pair = CandidatePair::create(r.local, r.remote, true);
        EXPECT_EQ(pair.location_prefer(), r.expected) << r.label;
    }
}

// True when exactly one side has CHN as its continent. Both sides need a location: a missing one
// gives false, but one with empty fields counts as not CHN. CHN in the country field has no
// effect.
TEST(CandidatePair, CrossChn) {
    const auto chn = loc("CHN", "CN", "Beijing");
    struct Row {
        const char* label;
        std::optional<EndpointLocation> local, remote;
        bool expected;
    } rows[] = {
        {"one CHN", chn, loc("EU", "DE", "Berlin"), true},
        {"other side CHN, empty continent", loc("", "", ""), chn, true},
        {"both CHN", chn, chn, false},
        {"neither", loc("EU", "DE", "Berlin"), loc("AS", "JP", "Tokyo"), false},
        {"country is not compared", loc("EU", "CHN", "x"), loc("EU", "DE", "y"), false},
        {"local without location", std::nullopt, chn, false},
        {"remote without location", chn, std::nullopt, false},
    };
    for (const auto& r : rows) {
        auto pair = CandidatePair::create(cand("1.1.1.1", 1, CandidateType::Host, 0, r.local),
                                          cand("2.2.2.2", 1, CandidateType::Host, 0, r.remote), true);
        EXPECT_EQ(pair.is_cross_chn(), r.expected) << r.label;
        // The extended result must carry the same flag, so callers can use either route.
        EXPECT_EQ(pair.location_prefer_ext().is_cross_chn, r.expected) << r.label;
    }
    EXPECT_FALSE(
        CandidatePair::create(std::nullopt, cand("2.2.2.2", 1, CandidateType::Host, 0, chn), true).is_cross_chn());
}

// The first argument is the current set, the second the new one, and they aren't treated alike.
// Peer-reflexive entries in the current set are passed over, so an extra one is no change, but one
// in the new set counts as a change even if the current set holds it too. For other types, a
// member found on one side alone is a change.
TEST(CandidateSets, ChangeIgnoresPeerReflexivePrioritiesAndLocations) {
    const auto h1 = cand("10.0.0.1", 1);
    const auto s1 = cand("1.2.3.4", 5, CandidateType::ServerReflexive);
    const auto p1 = cand("5.6.7.8", 9, CandidateType::PeerReflexive);
    // Same type and address as h1, so the sets below must match despite the new priority and
    // location.
    auto h1_relabelled = cand("10.0.0.1", 1, CandidateType::Host, 77, loc("EU", "DE", "Berlin"));

    EXPECT_FALSE(is_candidates_changed({h1, s1}, {h1, s1}));
    EXPECT_FALSE(is_candidates_changed({h1, s1, p1}, {h1, s1})) << "extra peer-reflexive member";
    EXPECT_FALSE(is_candidates_changed({h1_relabelled, s1}, {h1, s1})) << "priority and location differ";
    EXPECT_TRUE(is_candidates_changed({h1}, {h1, s1})) << "new member missing from current";
    EXPECT_TRUE(is_candidates_changed({h1, s1}, {h1})) << "extra non-peer-reflexive member";
    EXPECT_TRUE(is_candidates_changed({h1, p1}, {h1, p1})) << "peer-reflexive in the new set is not kept";
    // The same address under another type is a different candidate.
    EXPECT_TRUE(is_candidates_changed({cand("10.0.0.1", 1, CandidateType::ServerReflexive)}, {h1})) << "type";
    EXPECT_FALSE(is_candidates_changed({}, {}));
}

// The upload form has its own CandidateType enum, so the type must be mapped by meaning while the
// other fields carry over unchanged.
TEST(Candidate, ConvertsToTheUploadForm) {
    auto c = cand("1.2.3.4", 5, CandidateType::ServerReflexive, 0x647FFFFF, loc("EU", "DE", "Berlin"));
    c.id = 0xDEADBEEF;
    const auto up = to_config(c);
    EXPECT_EQ(up.id, c.id);
    EXPECT_EQ(up.typ, tarnwick_core::config::client::CandidateType::ServerReflexive);
    EXPECT_EQ(up.priority, c.priority);
    EXPECT_EQ(up.address, c.address);
    EXPECT_EQ(up.location, c.location);
}

TEST(PairState, Names) {
    EXPECT_EQ(to_string(PairState::Waiting), "Waiting");
    EXPECT_EQ(to_string(PairState::Succeed), "Succeed");
    EXPECT_EQ(to_string(PairState::Failed), "Failed");
    EXPECT_EQ(to_string(PairState::InProgress), "InProgress");
    EXPECT_EQ(to_string(PairState::Frozen), "Frozen");
}

}  // namespace
