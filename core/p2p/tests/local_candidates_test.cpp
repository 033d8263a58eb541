/*
 * Checks the set of local candidate addresses: how insert drops duplicates, assigns priority, id
 * and sequence number, trims the reflexive types and applies the location table. A set is built
 * with from and then grown by insert, where most of these rules show. Results are read as plain
 * candidates through get, or as inner entries when the sequence number matters. The expected
 * positions depend on the order of the inserts, so moving one changes what a test proves.
 */
#include "tarnwick_core/p2p/local_candidates.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "tarnwick_core/p2p/candidate_id.hpp"

namespace {

using namespace tarnwick_core::p2p::candidate;
namespace ip = boost::asio::ip;

// An id of 0 means none was given: insert then derives one from the address, while from leaves the
// 0 as it is.
Candidate local_cand(std::string_view ip, std::uint16_t port, CandidateType typ = CandidateType::Host, std::uint64_t id = 0) {
    Candidate c;
    // The parameter hides the namespace alias of the same name, but a name before :: is looked up
    // without regard to variables, so this still compiles.
    c.address = SocketAddr(ip::make_address(ip), port);
    c.typ = typ;
    c.id = id;
    c.priority = 12345;  // always replaced by insert
    return c;
}

// Copies the inner list out through mut_on, because get yields plain candidates without their seq.
// The result is a snapshot that later inserts don't change.
std::vector<InnerCandidate> entries(LocalCandidates& set) {
    std::vector<InnerCandidate> out;
    set.mut_on([&out](std::vector<InnerCandidate>& list) { out = list; });
    return out;
}

TEST(LocalCandidates, InsertDropsSameTypeAndAddress) {
    auto set = LocalCandidates::from({local_cand("10.0.0.1", 1)});
    // Only type and address decide whether an entry is a duplicate, so the new id 77 is discarded
    // along with the candidate.
    set.insert(local_cand("10.0.0.1", 1, CandidateType::Host, 77));
    ASSERT_EQ(set.get().size(), 1u);
    EXPECT_EQ(set.get()[0].id, 0u) << "the set's entry is untouched";
    set.insert(local_cand("10.0.0.1", 1, CandidateType::PeerReflexive));
    ASSERT_EQ(set.get().size(), 2u);
    EXPECT_EQ(set.get()[1].typ, CandidateType::PeerReflexive);
}

TEST(LocalCandidates, InsertSetsPriorityIdAndSequence) {
    auto set = LocalCandidates::from({local_cand("10.0.0.1", 1), local_cand("10.0.0.2", 1), local_cand("10.0.0.3", 1)});
    set.insert(local_cand("10.0.0.4", 1));
    set.insert(local_cand("10.0.0.5", 1, CandidateType::Host, 42));
    const auto all = entries(set);
    ASSERT_EQ(all.size(), 5u);
    // The priority falls by 0x100 for each entry already in the set: 0x7E7FFFFF less 3 * 0x100 is
    // 0x7E7FFCFF here, and with four entries before it the next one gets 0x7E7FFBFF.
    EXPECT_EQ(all[3].candidate.priority, 0x7E7FFCFFu);
    EXPECT_EQ(all[3].candidate.id, address_id(all[3].candidate.address));
    EXPECT_EQ(all[4].candidate.id, 42u) << "a given id is kept";
    EXPECT_EQ(all[4].candidate.priority, 0x7E7FFBFFu);
    // from numbers its three entries 0, 1 and 2. The first insert then takes 3 + 1 = 4, so 3 is
    // skipped, but the order by seq still holds.
    EXPECT_EQ(all[2].seq, 2u);
    EXPECT_EQ(all[3].seq, 4u) << "numbering continues at the list's length plus one";
    EXPECT_EQ(all[4].seq, 5u);

    auto empty = LocalCandidates::from({});
    empty.insert(local_cand("2001:db8::1", 1));
    // This is the first entry, so nothing is subtracted. The IPv6 host starts 0x800000 above the
    // IPv4 hosts in the test's first part.
    EXPECT_EQ(empty.get()[0].priority, 0x7EFFFFFFu);
}

TEST(LocalCandidates, ServerReflexiveCapKeepsTheFifteenNewestBehindTheRest) {
    auto set = LocalCandidates::from({local_cand("10.0.0.1", 1)});
    // The ids 100 to 114 must differ, since a server-reflexive candidate with a known id would
    // replace its entry and the list would not fill up.
    for (int k = 0; k < 15; ++k)
        set.insert(local_cand(fmt::format("1.0.0.{}", k), 9, CandidateType::ServerReflexive, 100 + k));
    set.insert(local_cand("10.0.0.2", 1));  // a host entry after the reflexive ones
    auto before = entries(set);
    ASSERT_EQ(before.size(), 17u);
    // Fifteen reflexive entries do not exceed the cap, so the list is still in insertion order and
    // index 1 holds id 100.
    const auto oldest = before[1];  // the first server-reflexive entry

    // The sixteenth reflexive entry pushes out id 100 and regroups the list: two hosts, then 999,
    // then 114 down to 101, which is 17 entries again.
    set.insert(local_cand("1.0.0.99", 9, CandidateType::ServerReflexive, 999));
    const auto after = entries(set);
    ASSERT_EQ(after.size(), 17u);
    EXPECT_EQ(after[0].candidate.address, before[0].candidate.address);
    EXPECT_EQ(after[1].candidate.address, before[16].candidate.address) << "hosts first, in their order";
    for (std::size_t k = 2; k < after.size(); ++k) {
        EXPECT_EQ(after[k].candidate.typ, CandidateType::ServerReflexive);
        EXPECT_NE(after[k].candidate.id, oldest.candidate.id) << "the oldest is gone";
        // At k = 2 the entry before is a host, whose seq is lower than that of the newest
        // reflexive one, so the comparison starts one later.
        if (k > 2) {
            EXPECT_GT(after[k - 1].seq, after[k].seq) << "newest first";
        }
    }
    EXPECT_EQ(after[2].candidate.id, 999u);
}

TEST(LocalCandidates, PeerReflexiveCapAndHostsUncapped) {
    auto set = LocalCandidates::from({});
    for (int k = 0; k < 20; ++k)
        set.insert(local_cand(fmt::format("10.0.1.{}", k), 1));
    for (int k = 0; k < 20; ++k)
        set.insert(local_cand(fmt::format("5.0.0.{}", k), 1, CandidateType::PeerReflexive));
    const auto all = set.get();
    ASSERT_EQ(all.size(), 35u);
    EXPECT_EQ(std::ranges::count(all, CandidateType::Host, &Candidate::typ), 20);
    // The 15 newest peer-reflexive entries remain, newest first.
    for (int k = 0; k < 15; ++k)
        EXPECT_EQ(all[20 + k].address.address().to_string(), fmt::format("5.0.0.{}", 19 - k));
}

TEST(LocalCandidates, ServerReflexiveWithKnownIdReplacesInPlace) {
    auto set = LocalCandidates::from({local_cand("10.0.0.1", 1)});
    set.insert(local_cand("1.1.1.1", 9, CandidateType::ServerReflexive, 7));
    set.insert(local_cand("10.0.0.2", 1));
    // The id matches the entry at index 1, which takes the new address but keeps its place between
    // the two hosts.
    set.insert(local_cand("2.2.2.2", 9, CandidateType::ServerReflexive, 7));
    const auto all = entries(set);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].candidate.address.address().to_string(), "2.2.2.2");
    // The index used is the list's length, 3, and not the entry's position, 1.
    EXPECT_EQ(all[1].candidate.priority, compute_priority(CandidateType::ServerReflexive, true, 3));
    EXPECT_GT(all[1].seq, all[2].seq) << "the replacement is the newest entry";
    EXPECT_FALSE(set.exist_for_address(SocketAddr(ip::make_address("1.1.1.1"), 9)));

    // Another type with an equal id is appended, not replaced.
    set.insert(local_cand("3.3.3.3", 9, CandidateType::PeerReflexive, 7));
    EXPECT_EQ(set.get().size(), 4u);
}

TEST(LocalCandidates, GeoTableLabelsEntriesAndLaterInsertions) {
    auto set = LocalCandidates::from({local_cand("10.0.0.1", 1), local_cand("10.0.0.2", 1)});
    const EndpointLocation berlin{"EU", "DE", "Berlin", "52.5", "13.4"};
    set.set_geo({{ip::make_address("10.0.0.1"), berlin}, {ip::make_address("3.3.3.3"), berlin}});
    auto all = set.get();
    EXPECT_EQ(all[0].location, berlin);
    EXPECT_FALSE(all[1].location);

    auto located = local_cand("3.3.3.3", 5, CandidateType::ServerReflexive, 1);
    located.location = EndpointLocation{"AS", "JP", "Tokyo", "", ""};  // replaced from the table
    set.insert(located);
    auto unknown = local_cand("4.4.4.4", 5, CandidateType::ServerReflexive, 2);
    unknown.location = berlin;  // no table entry: cleared
    set.insert(unknown);
    all = set.get();
    EXPECT_EQ(all[2].location, berlin);
    EXPECT_FALSE(all[3].location);

    set.set_geo({});
    for (const auto& c : set.get())
        EXPECT_FALSE(c.location);
}

TEST(LocalCandidates, FindExistAndMutOn) {
    // The first two share address and port but differ in type, so both are members and find has to
    // choose between them by order.
    auto set = LocalCandidates::from({local_cand("10.0.0.1", 1), local_cand("10.0.0.1", 1, CandidateType::PeerReflexive, 5),
                                      local_cand("10.0.0.3", 1, CandidateType::ServerReflexive, 9),
                                      local_cand("10.0.0.4", 1, CandidateType::ServerReflexive, 9)});
    const auto target = SocketAddr(ip::make_address("10.0.0.1"), 1);
    auto found = set.find([&](const Candidate& c) { return c.address == target; });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->typ, CandidateType::Host) << "first in list order";
    EXPECT_FALSE(set.find([](const Candidate& c) { return c.id == 12345; }));
    EXPECT_TRUE(set.exist_for_address(target));
    EXPECT_FALSE(set.exist_for_address(SocketAddr(ip::make_address("10.0.0.1"), 2)));

    // mut_on hands out the stored list itself, so the erasure shows in the next get.
    set.mut_on(
        [](std::vector<InnerCandidate>& list) { std::erase_if(list, [](auto& e) { return e.candidate.id == 9; }); });
    const auto rest = set.get();
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].typ, CandidateType::Host);
    EXPECT_EQ(rest[1].typ, CandidateType::PeerReflexive);

    auto copy = set;  // handles share one set
    copy.insert(local_cand("10.0.0.9", 1));
    EXPECT_EQ(set.get().size(), 3u);
}

}  // namespace
