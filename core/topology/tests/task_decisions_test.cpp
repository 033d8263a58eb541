// The decisions of the topology's tasks without any I/O: the relay-status
// sync's timing and the candidate upload's choice of what to upload.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "tasks.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::TimePoint;
using tarnwick_core::p2p::candidate::Candidate;
using tarnwick_core::p2p::candidate::CandidateSet;
using tarnwick_core::p2p::candidate::CandidateType;
using tarnwick_core::topology::CandidateUpload;
using tarnwick_core::topology::OrbSyncMachine;

// Set away from the clock's zero, so a default TimePoint would print as -86400000 and could not
// pass for the start.
const TimePoint kStart = TimePoint{} + 24h;

// Turns a step into its kind and its time in milliseconds after kStart, so a row can state both in
// one string: an Open at kStart + 17 s gives "open@17000".
std::string step_text(const OrbSyncMachine::Step& step) {
    auto seconds = [](TimePoint t) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - kStart).count());
    };
    if (const auto* open = std::get_if<OrbSyncMachine::Open>(&step))
        return "open@" + seconds(open->at);
    // With anything but a Watch here, std::get throws and the test fails.
    return "watch@" + seconds(std::get<OrbSyncMachine::Watch>(step).tick_at);
}

TEST(OrbSyncMachine, ExchangesAndTicksOverTime) {
    // A period of 15 s between ticks and a pause of 5 s after a failed stream, starting at kStart.
    // All rows drive this one machine, so each row depends on those before it and their order
    // matters.
    OrbSyncMachine m(15s, 5s, kStart);
    const auto at = [](std::chrono::milliseconds d) {
        return kStart + d;
    };
    // An event gives the tick's answer (send the status or not), or none for other events.
    using Event = std::function<std::optional<bool>()>;
    // Builds the event without running it. The tick changes the machine, so it must happen when
    // its row is reached and not while the table is being filled.
    const auto tick = [&](std::chrono::milliseconds d) -> Event {
        return [&m, at, d] {
            return m.tick(at(d));
        };
    };
    // Wraps an event that has no answer. The empty optional keeps it apart from a tick that
    // answers false.
    const auto none = [](std::function<void()> f) -> Event {
        return [f] {
            f();
            return std::optional<bool>();
        };
    };
    struct Row {
        const char* label;
        Event event;
        std::optional<bool> send;  // the tick's answer
        const char* next;          // the step after the event, times in ms from the start
    };
    // Ticks stay on the 15 s grid: the one due at 15 s and taken at 17 s is followed by 30 s, not
    // 32 s, and one taken at 61 s sends once and moves on to 75 s. A failed stream waits 5 s, so
    // 12 s gives 17 s, while a network change or a failed send reopens with no pause. Only the
    // network change also moves the due time, to 62 s; the later failures leave it alone.
    const std::vector<Row> rows = {
        {"first exchange opens at once", none([] {}), std::nullopt, "open@0"},
        {"the first tick is due as soon as it is open", none([&] { m.opened(); }), std::nullopt, "watch@0"},
        {"first tick sends", tick(0ms), true, "watch@15000"},
        {"a tick found early is not taken", tick(10s), false, "watch@15000"},
        {"stream fails: reopen after the pause", none([&] { m.stream_failed(at(12s)); }), std::nullopt, "open@17000"},
        {"the tick at 15 s fell into the pause: due at once", none([&] { m.opened(); }), std::nullopt, "watch@15000"},
        {"late tick sends, the next is on the grid", tick(17s), true, "watch@30000"},
        {"missed ticks are skipped", tick(61s), true, "watch@75000"},
        {"network change: reopen at once", none([&] { m.network_changed(at(62s)); }), std::nullopt, "open@62000"},
        {"and the status is due at once", none([&] { m.opened(); }), std::nullopt, "watch@62000"},
        {"outgoing closed: reopen at once", none([&] { m.send_failed(at(63s)); }), std::nullopt, "open@63000"},
        {"the tick stays due across the reopening", none([&] { m.opened(); }), std::nullopt, "watch@62000"},
        {"stream ends right after opening", none([&] { m.stream_failed(at(63s)); }), std::nullopt, "open@68000"},
    };
    for (const auto& row : rows) {
        // Runs the event first, since next() below must show the state that it leaves behind.
        EXPECT_EQ(row.event(), row.send) << row.label;
        EXPECT_EQ(step_text(m.next()), row.next) << row.label;
    }
}

// The defaults give candidates that differ only in type and address, so a row names another field
// only when it matters. Without a country the location is left as Candidate sets it.
Candidate cand(CandidateType typ, const char* ip, std::uint16_t port, std::uint32_t priority = 1, std::uint64_t id = 1,
               const char* country = nullptr) {
    Candidate c;
    c.id = id;
    c.typ = typ;
    c.priority = priority;
    c.address = {boost::asio::ip::make_address(ip), port};
    if (country)
        c.location = tarnwick_core::config::client::EndpointLocation{"EU", country, "", "", ""};
    return c;
}

TEST(CandidateUpload, WhatAPassUploads) {
    const auto host = cand(CandidateType::Host, "198.18.0.1", 41641);
    const auto srflx = cand(CandidateType::ServerReflexive, "198.18.9.9", 41641);
    const auto prflx = cand(CandidateType::PeerReflexive, "198.18.7.7", 5000);
    const CandidateSet uploaded{host, srflx};

    struct Row {
        const char* label;
        CandidateSet last;   // the last uploaded set
        CandidateSet local;  // the local candidates now
        // No value means there is nothing to upload, while an empty set is an upload in its own
        // right: it replaces an earlier set when every local candidate has gone.
        std::optional<CandidateSet> expected;
    };
    // Type, address and port decide whether the set has changed, and any change uploads the whole
    // remaining set, not the difference. Peer-reflexive candidates are dropped before the
    // comparison, so one alone counts as an empty set and matches the empty start.
    const std::vector<Row> rows = {
        {"first pass uploads everything", {}, {host, srflx}, CandidateSet{host, srflx}},
        {"nothing local, nothing uploaded yet", {}, {}, std::nullopt},
        {"only peer-reflexive equals the empty start", {}, {prflx}, std::nullopt},
        {"peer-reflexive members are left out", {}, {host, prflx}, CandidateSet{host}},
        {"same set", uploaded, {host, srflx}, std::nullopt},
        {"priorities, ids and locations take no part",
         uploaded,
         {cand(CandidateType::Host, "198.18.0.1", 41641, 99, 7, "DE"),
          cand(CandidateType::ServerReflexive, "198.18.9.9", 41641, 5, 8)},
         std::nullopt},
        {"a new port uploads the whole set",
         uploaded,
         {host, cand(CandidateType::ServerReflexive, "198.18.9.9", 41642)},
         CandidateSet{host, cand(CandidateType::ServerReflexive, "198.18.9.9", 41642)}},
        {"a new type uploads the whole set",
         uploaded,
         {host, cand(CandidateType::Relayed, "198.18.9.9", 41641)},
         CandidateSet{host, cand(CandidateType::Relayed, "198.18.9.9", 41641)}},
        {"a removed candidate uploads the rest", uploaded, {host}, CandidateSet{host}},
        {"everything gone uploads the empty set", uploaded, {}, CandidateSet{}},
    };
    for (const auto& row : rows) {
        CandidateUpload upload;
        // Rows with an empty last set record that empty set here, and the pass must treat it like
        // a start with nothing uploaded.
        upload.uploaded(row.last);
        const auto got = upload.pass(row.local);
        // An ASSERT, because the comparison below dereferences both optionals and must not run
        // when only one holds a value.
        ASSERT_EQ(got.has_value(), row.expected.has_value()) << row.label;
        if (got) {
            EXPECT_TRUE(tarnwick_core::topology::same_candidates(*got, *row.expected)) << row.label;
        }
    }
}

// pass() only offers a set; uploaded() is what records it. A caller must therefore call uploaded()
// after a success only, or the failed set would not be offered again.
TEST(CandidateUpload, AFailedUploadIsOfferedAgainUntilOneSucceeds) {
    const CandidateSet local{cand(CandidateType::Host, "198.18.0.1", 41641)};
    CandidateUpload upload;
    ASSERT_TRUE(upload.pass(local).has_value());
    // The upload failed: nothing recorded, so the next pass offers it again.
    ASSERT_TRUE(upload.pass(local).has_value());
    // The third pass still offers the set, and recording it makes the fourth pass return nothing
    // for the same candidates.
    upload.uploaded(*upload.pass(local));
    EXPECT_FALSE(upload.pass(local).has_value());
}

// Priority, id and location play no part in deciding whether to upload, yet they must still reach
// the upload form, so each gets a value other than the helper's default.
TEST(CandidateUpload, UploadFormKeepsEveryField) {
    const auto c = cand(CandidateType::ServerReflexive, "198.18.9.9", 41641, 1234, 42, "DE");
    const auto list = tarnwick_core::topology::to_upload(CandidateSet{c});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, 42u);
    EXPECT_EQ(list[0].priority, 1234u);
    EXPECT_EQ(list[0].address, c.address);
    EXPECT_EQ(list[0].location, c.location);
    // Compared as integers, so the numeric value of the type must survive the conversion.
    EXPECT_EQ(static_cast<int>(list[0].typ), static_cast<int>(CandidateType::ServerReflexive));
}

}  // namespace
