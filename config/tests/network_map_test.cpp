// Mapping the network service's records into the core's: presence of each part
// of a change set, the strict text forms, and the entries that are left out.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bytes.hpp"
#include "logger/logger.hpp"
#include "network_backoff.hpp"
#include "network_map.hpp"

namespace {

namespace net = api::client::network;
namespace core = tarnwick_core::config;
namespace cn = tarnwick_core::config::network;
using tarnwick_config::Error;
using tarnwick_config::network::map_single_config;
using tarnwick_config::network::merge_and_map_config;
using tarnwick_config::test::bytes;

// Checks how protobuf change sets and single records become a NetworkConfig, and how SyncBackoff
// works out its pauses. Each table row builds a change set, merges it over an optional previous
// configuration and compares the result with an edited copy of that same starting state. The
// helpers come in pairs, add_peer with peer and add_rule with rule, which write the same data in
// protobuf and in core form, so both halves must change together. The back-off tests pass time and
// randomness in as plain values and therefore never wait.
const std::string kNet = bytes({1, 2, 3, 4});
const std::string kKey(32, '\x11');
// Differs from kKey, so a mapping that swapped the two key fields would fail the comparison.
const std::string kEnc(32, '\x22');

// make_address throws on text it cannot parse, so a mistyped literal in a test stops it at once.
core::IpAddr ip(const char* text) {
    return boost::asio::ip::make_address(text);
}
core::IpNetwork prefix(const char* text, int len) {
    return {ip(text), static_cast<std::uint8_t>(len)};
}
// Core form of the id that dev_bytes gives in protobuf form: dev(3) and dev_bytes(3) both stand
// for 9, 9, 9, 9, 3.
cn::DeviceID dev(int last) {
    const std::uint8_t raw[5] = {9, 9, 9, 9, static_cast<std::uint8_t>(last)};
    return *cn::DeviceID::try_from(raw);
}
std::string dev_bytes(int last) {
    return bytes({9, 9, 9, 9, last});
}
// The expected starting point when there is no previous configuration: the id is set and dns stays
// absent, which is not the same as an empty list.
cn::NetworkConfig empty_config() {
    cn::NetworkConfig c;
    c.id = *tarnwick_protocol::NetId::try_from(std::span(reinterpret_cast<const std::uint8_t*>(kNet.data()), 4));
    return c;
}
// Returns a pointer into m, so a case can spoil or extend one field of an otherwise valid peer.
// Calling mutable_peers() also marks the peers part as present in the change set.
net::PeerInfo* add_peer(net::NetworkMap& m, int last, const std::string& key = kKey) {
    auto* p = m.mutable_peers()->add_peers();
    p->set_id(dev_bytes(last));
    p->set_public_key(key);
    p->set_encryption_key(kEnc);
    return p;
}
// What add_peer with its default key should map to. The device type keeps its default, which is
// also the expected result for a peer that sends type 0.
cn::PeerInfo peer(int last) {
    cn::PeerInfo p;
    p.id = dev(last);
    p.public_key.assign(kKey.begin(), kKey.end());
    p.encryption_key.assign(kEnc.begin(), kEnc.end());
    return p;
}
// The range bounds are 32 bits wide here, so a case can send ports beyond 65535; rule takes 16-bit
// bounds and can only state valid ones.
net::AclRuleItem* add_rule(net::NetworkMap& m, bool allow, std::uint32_t start, std::uint32_t end) {
    auto* r = m.mutable_acl()->add_acl();
    r->set_source("10.0.0.0/8");
    r->set_destination("*");
    r->set_protocol(6);
    r->add_source_ports(22);
    r->set_action(allow);
    auto* range = r->add_destination_ports();
    range->set_start(start);
    range->set_end(end);
    return r;
}
// Repeats the fixed values of add_rule: the same source and destination, source port 22 and
// protocol 6.
cn::AclEntry rule(bool allow, std::uint16_t start, std::uint16_t end) {
    return cn::AclEntry{"10.0.0.0/8", "*", {22}, {{start, end}}, 6,
                        allow ? cn::AclAction::Allow : cn::AclAction::Deny};
}

// A configuration with every part filled, as the previous state of a network.
cn::NetworkConfig full_previous() {
    // The values differ from those sent by the cases that start here, so a part that was kept can
    // be told from one that was replaced.
    auto c = empty_config();
    c.address = {prefix("10.9.0.1", 16)};
    c.dns = std::vector<core::IpAddr>{ip("192.0.2.1")};
    c.peers = {peer(1)};
    c.acl = {rule(true, 80, 80)};
    c.routes.ipv4 = {cn::RouteEntry{1, prefix("10.1.0.0", 16), ip("10.9.0.2")}};
    c.paths = {cn::OverridePath{dev(1), cn::PathKind{cn::PathKind::Direct{}}}};
    return c;
}

// One row of the merge table. Without previous, the merge is given a null pointer.
struct Case {
    const char* name;
    std::function<void(net::NetworkMap&)> build;
    std::optional<cn::NetworkConfig> previous;
    std::function<void(cn::NetworkConfig&)> expect;  // applied to the expected value, starting from previous or empty
    // When set, the merge must fail with this kind and the loop never calls expect, which is why
    // those rows can pass nullptr for it.
    std::optional<Error::Kind> error = std::nullopt;
    // Null is a check too: the loop then requires that no WARN was logged.
    const char* warn = nullptr;  // a WARN line that must be logged
};

TEST(NetworkMap, MergeTable) {
    const std::vector<Case> cases = {
        {"only the id: empty parts, dns absent", [](net::NetworkMap&) {}, std::nullopt, [](cn::NetworkConfig&) {}},
        {"only the id on top of a full config keeps everything", [](net::NetworkMap&) {}, full_previous(),
         [](cn::NetworkConfig&) {}},
        {"only peers: the rest is kept, peers replaced",
         [](net::NetworkMap& m) { add_peer(m, 2); }, full_previous(), [](cn::NetworkConfig& c) { c.peers = {peer(2)}; }},
        {"present empty acl clears it", [](net::NetworkMap& m) { m.mutable_acl(); }, full_previous(),
         [](cn::NetworkConfig& c) { c.acl.clear(); }},
        {"present empty dns is a present empty list", [](net::NetworkMap& m) { m.mutable_dns(); }, std::nullopt,
         [](cn::NetworkConfig& c) { c.dns = std::vector<core::IpAddr>{}; }},
        {"3-byte network id", [](net::NetworkMap& m) { m.set_network_id(bytes({1, 2, 3})); add_peer(m, 1); },
         std::nullopt, nullptr, Error::Kind::InvalidID},
        {"5-byte network id", [](net::NetworkMap& m) { m.set_network_id(bytes({1, 2, 3, 4, 5})); }, std::nullopt,
         nullptr, Error::Kind::InvalidID},
        {"addresses need a prefix length; host bits kept",
         [](net::NetworkMap& m) {
             // Two of the eight survive. Lengths 33 and 129 exceed the 32 and 128 bits of their
             // families; a missing or empty length, a leading space and a zone name are refused as
             // well.
             for (auto* t : {"10.1.2.3/24", "10.1.2.4", "fd00::1/64", "10.0.0.1/33", "fd00::2/129", "10.0.0.1/",
                             " 10.0.0.1/8", "fe80::1%eth0/64"})
                 m.mutable_address()->add_address(t);
         },
         std::nullopt, [](cn::NetworkConfig& c) { c.address = {prefix("10.1.2.3", 24), prefix("fd00::1", 64)}; }},
        {"dns entries are plain addresses",
         [](net::NetworkMap& m) {
             // The rule is the reverse of the address list: here the entry with /32 is the one
             // refused.
             for (auto* t : {"192.0.2.53", "not an address", "2001:db8::53", "192.0.2.53/32", "1.2.3", "01.2.3.4x"})
                 m.mutable_dns()->add_dns(t);
         },
         std::nullopt,
         [](cn::NetworkConfig& c) { c.dns = std::vector<core::IpAddr>{ip("192.0.2.53"), ip("2001:db8::53")}; }},
        {"peer with a 4-byte id is left out, order kept",
         [](net::NetworkMap& m) {
             add_peer(m, 1);
             // add_peer has already written a valid id, and this overwrites it, so the id is the
             // peer's only flaw.
             add_peer(m, 2)->set_id(bytes({1, 2, 3, 4}));
             add_peer(m, 3);
         },
         std::nullopt, [](cn::NetworkConfig& c) { c.peers = {peer(1), peer(3)}; }},
        {"device types and copied fields",
         [](net::NetworkMap& m) {
             for (int t : {0, 1, 2, -1}) {
                 // Types 0, 1, 2 and -1 get ids 11, 12, 13 and 10. The expected list has the same
                 // order, so peers follow the order sent and not their ids.
                 auto* p = add_peer(m, 10 + (t + 1));
                 p->set_device_type(t);
             }
             auto* p = m.mutable_peers()->mutable_peers(0);
             p->set_expire(5);
             p->set_last_seen(6);
             p->set_country("NL");
             p->set_prefer(3);
             p->add_address("10.9.0.7");
             p->add_address("10.9.0.8/32");
         },
         std::nullopt,
         [](cn::NetworkConfig& c) {
             c.peers = {peer(11), peer(12), peer(13), peer(10)};
             c.peers[0].expire = 5;
             c.peers[0].last_seen = 6;
             c.peers[0].country = "NL";
             c.peers[0].address = {ip("10.9.0.7")};
             // Everything but type 0 becomes System here, the negative value included.
             for (int i = 1; i < 4; ++i)
                 c.peers[static_cast<std::size_t>(i)].device_type = cn::DeviceType::System;
         }},
        {"candidates: type and socket address checked, location dropped",
         [](net::NetworkMap& m) {
             auto* p = add_peer(m, 1);
             auto add = [p](int typ, const char* address) {
                 auto* c = p->add_candidates();
                 // Id and priority are the same for all candidates, so only type and address
                 // decide which are kept.
                 c->set_id(7);
                 c->set_typ(typ);
                 c->set_priority(100);
                 c->set_address(address);
                 // Touching the submessage makes it present though empty; the expected candidates
                 // still hold nullopt.
                 c->mutable_location();
             };
             // The address is good in this and the next entry, so the types 4 and -1 alone rule
             // them out.
             add(4, "192.0.2.7:1");
             add(-1, "192.0.2.7:1");
             add(3, "[fe80::1]:3479");
             // This and the next two have accepted types but bad addresses: no port, a port one
             // above the maximum, and an IPv6 address without brackets, where the port cannot be
             // told from the last group.
             add(0, "192.0.2.7");
             add(1, "192.0.2.7:65536");
             add(2, "fe80::1:3479");
             add(2, "192.0.2.7:4000");
         },
         std::nullopt,
         [](cn::NetworkConfig& c) {
             auto p = peer(1);
             p.candidates = {
                 core::client::Candidate{std::nullopt, core::SocketAddr(ip("fe80::1"), 3479), 7, 100,
                                         core::client::CandidateType::Relayed},
                 core::client::Candidate{std::nullopt, core::SocketAddr(ip("192.0.2.7"), 4000), 7, 100,
                                         core::client::CandidateType::ServerReflexive},
             };
             // The peer itself stays although five of its seven candidates were dropped.
             c.peers = {p};
         }},
        {"peer keys must be 32 bytes",
         [](net::NetworkMap& m) {
             // 31 and 33 bytes lie just either side of the limit, and each key field is tried
             // once.
             add_peer(m, 1, std::string(31, 'a'));
             add_peer(m, 2)->set_encryption_key(std::string(33, 'b'));
             add_peer(m, 3);
         },
         std::nullopt, [](cn::NetworkConfig& c) { c.peers = {peer(3)}; }, std::nullopt,
         "peer key has the wrong length"},
        {"a repeated peer id keeps the last entry",
         [](net::NetworkMap& m) {
             add_peer(m, 1)->set_country("A");
             add_peer(m, 2);
             add_peer(m, 1)->set_country("B");
         },
         std::nullopt,
         [](cn::NetworkConfig& c) {
             // The repeated peer takes the place of its last entry as well as its contents, so 1
             // now comes after 2.
             c.peers = {peer(2), peer(1)};
             c.peers[1].country = "B";
         }},
        {"acl actions and port ranges",
         [](net::NetworkMap& m) {
             // The widest range allowed; both ends are valid ports.
             add_rule(m, true, 0, 65535);
             // Equal bounds mean a single port and do not count as backwards.
             add_rule(m, false, 443, 443);
         },
         full_previous(), [](cn::NetworkConfig& c) { c.acl = {rule(true, 0, 65535), rule(false, 443, 443)}; }},
        {"a port beyond 65535 refuses the whole acl",
         [](net::NetworkMap& m) {
             // A valid rule on its own, yet the expected acl is still the previous one with port
             // 80: a list is applied whole or not at all.
             add_rule(m, true, 22, 22);
             add_rule(m, true, 70000, 70010);
         },
         full_previous(), [](cn::NetworkConfig&) {}, std::nullopt, "acl port range out of bounds"},
        {"a backwards port range refuses the whole acl", [](net::NetworkMap& m) { add_rule(m, false, 90, 80); },
         full_previous(), [](cn::NetworkConfig&) {}, std::nullopt, "acl port range out of bounds"},
        {"routes: prefix and next hop parsed, families not checked",
         [](net::NetworkMap& m) {
             auto* r = m.mutable_routes();
             auto add = [](net::RouteEntry* e, int id, const char* d, const char* h) {
                 e->set_id(static_cast<std::uint64_t>(id));
                 e->set_destination(d);
                 e->set_next_hop(h);
             };
             // An IPv4 destination with an IPv6 next hop is accepted as it stands.
             add(r->add_v4(), 1, "10.0.0.0/8", "fd00::1");
             // Dropped for its missing prefix length; the next one has a good destination but a
             // next hop that does not parse. Unlike a bad acl rule, a bad route does not affect
             // its neighbours.
             add(r->add_v4(), 2, "10.0.0.0", "10.9.0.1");
             add(r->add_v4(), 3, "10.2.0.0/16", "nowhere");
             add(r->add_v6(), 4, "fd01::/64", "fd00::1");
         },
         full_previous(),
         [](cn::NetworkConfig& c) {
             c.routes.ipv4 = {cn::RouteEntry{1, prefix("10.0.0.0", 8), ip("fd00::1")}};
             c.routes.ipv6 = {cn::RouteEntry{4, prefix("fd01::", 64), ip("fd00::1")}};
         }},
        {"paths: kinds, bad ids and types left out",
         [](net::NetworkMap& m) {
             auto add = [&m](const std::string& id, int type, std::uint32_t o1, std::uint32_t o2) {
                 auto* p = m.mutable_paths()->add_paths();
                 p->set_id(id);
                 p->set_type(type);
                 p->set_orb1(o1);
                 p->set_orb2(o2);
             };
             add(dev_bytes(1), 3, 7, 9);
             // Type 2 uses the first orb value only, so the 9 does not appear in the expected
             // Orb{7}; type 3 above uses both.
             add(dev_bytes(2), 2, 7, 9);
             // Left out for its type, although the device id is valid.
             add(dev_bytes(3), 5, 0, 0);
             add(bytes({1, 2, 3, 4}), 1, 0, 0);
             // Type 0 maps to Auto, and the two orb values are ignored.
             add(dev_bytes(4), 0, 1, 1);
         },
         full_previous(),
         [](cn::NetworkConfig& c) {
             c.paths = {cn::OverridePath{dev(1), cn::PathKind{cn::PathKind::MultiOrb{7, 9}}},
                        cn::OverridePath{dev(2), cn::PathKind{cn::PathKind::Orb{7}}},
                        cn::OverridePath{dev(4), cn::PathKind{cn::PathKind::Auto{}}}};
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        net::NetworkMap change;
        // Set before build runs, so that the cases with a bad network id can overwrite it.
        change.set_network_id(kNet);
        // No expected value takes the level up, so a merge that let it change the configuration
        // would fail.
        change.set_level(3);
        tc.build(change);
        // Created anew for each row, so a warning from one case cannot satisfy or spoil the next.
        logger::Capture capture(logger::Level::Warn);
        auto got = merge_and_map_config(change, tc.previous ? &*tc.previous : nullptr);
        if (tc.error) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind(), *tc.error);
            continue;
        }
        ASSERT_TRUE(got.has_value());
        // A copy of the state the merge started from; expect then changes only the parts that
        // should differ.
        auto want = tc.previous ? *tc.previous : empty_config();
        tc.expect(want);
        // Comparing the text first gives a readable difference on failure; the equality below it
        // is the actual check.
        EXPECT_EQ(cn::debug(*got), cn::debug(want));
        EXPECT_TRUE(*got == want);
        if (tc.warn)
            EXPECT_TRUE(capture.contains(tc.warn));
        else
            EXPECT_TRUE(capture.lines().empty());
    }
}

TEST(NetworkMap, ManyPeersAndSingleConfig) {
    net::NetworkMap change;
    change.set_network_id(kNet);
    for (int i = 0; i < 10000; ++i) {
        auto* p = change.mutable_peers()->add_peers();
        // Spreads i over the last three bytes to keep ids distinct, since repeated ones would
        // collapse into one entry. 9999 becomes 0, 39, 15, as 39 * 256 + 15 = 9999.
        p->set_id(bytes({0, 0, i >> 16, (i >> 8) & 0xFF, i & 0xFF}));
        p->set_public_key(kKey);
        p->set_encryption_key(kEnc);
    }
    auto got = merge_and_map_config(change, nullptr);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->peers.size(), 10000u);
    // Every key wrong: all left out, and one WARN for the list, not one per peer.
    for (auto& p : *change.mutable_peers()->mutable_peers())
        p.set_public_key("short");
    {
        logger::Capture capture(logger::Level::Warn);
        auto none = merge_and_map_config(change, &*got);
        ASSERT_TRUE(none.has_value());
        // The 10000 peers of got are not kept: a present list with no usable entry empties the
        // peers, whereas a refused acl leaves the old one.
        EXPECT_TRUE(none->peers.empty());
        EXPECT_EQ(capture.lines().size(), 1u);
    }

    net::Network network;
    network.set_id(kNet);
    network.add_address("10.1.2.3/24");
    network.add_address("10.1.2.3");
    network.add_dns("192.0.2.53");
    network.add_dns("bad");
    // Neither this rule nor the path below appears in want, so the equality check shows that a
    // single record's acl and paths are ignored.
    network.add_acl()->set_action(true);
    network.add_paths()->set_id(dev_bytes(1));
    auto single = map_single_config(network);
    ASSERT_TRUE(single.has_value());
    auto want = empty_config();
    want.address = {prefix("10.1.2.3", 24)};
    want.dns = std::vector<core::IpAddr>{ip("192.0.2.53")};
    EXPECT_TRUE(*single == want);
    network.set_id(bytes({1, 2, 3, 4, 5}));
    ASSERT_FALSE(map_single_config(network).has_value());
    EXPECT_EQ(map_single_config(network).error().kind(), Error::Kind::InvalidID);
}

}  // namespace

namespace {

using tarnwick_config::network::SyncBackoff;

TEST(SyncBackoff, DoublesToAMinuteWithJitterAndResets) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    // One object goes through all steps, so their order counts. The bases are 1, 2, 4, 8, 16 and
    // 32 s, then 60 s instead of 64. With random 0 the third failure pauses for 2 s, half of 4.
    SyncBackoff b;
    // random 0 gives the lower end (half the base), ~0 the upper end.
    const struct {
        std::uint64_t random;
        runtime::Duration low, high;
    } steps[] = {
        {0, milliseconds(500), milliseconds(500)},   {~0ull, seconds(1), seconds(2)},
        {0, seconds(2), seconds(2)},                 {~0ull, seconds(4), seconds(8)},
        {0, seconds(8), seconds(8)},                 {0, seconds(16), seconds(16)},
        {~0ull, seconds(30), seconds(60)},           {~0ull, seconds(30), seconds(60)},
        {0, seconds(30), seconds(30)},
    };
    for (const auto& s : steps) {
        const auto pause = b.failed(s.random);
        EXPECT_GE(pause, s.low);
        EXPECT_LE(pause, s.high);
    }
    // Three failures at the cap have not raised it further.
    EXPECT_EQ(b.next_base(), SyncBackoff::kMax);
    // Puts the base back to 1 s, hence the half second on the next line.
    b.succeeded();
    EXPECT_EQ(b.failed(0), milliseconds(500));
}

// Another call on the channel succeeding ends a pause that began before it, at
// once; a success outside a pause (before it began, after it ended) changes
// nothing, and the base grows on as before.
TEST(SyncBackoff, AnotherCallSucceedingEndsARunningPause) {
    using std::chrono::seconds;
    // An hour past the clock's origin, which leaves room for a success five seconds before t0.
    const runtime::TimePoint t0 = runtime::TimePoint{} + std::chrono::hours(1);
    SyncBackoff b;
    // Six failures use up the bases from 1 to 32 s, so the next one pauses at the cap.
    for (int i = 0; i < 6; ++i)
        (void)b.failed(0);
    ASSERT_EQ(b.next_base(), SyncBackoff::kMax);

    // The pause at the cap, at its upper end: half the base, and half again from `random`.
    const auto longest = static_cast<std::uint64_t>(runtime::Duration(seconds(30)).count());
    // This overload returns the moment the pause ends, not its length: 30 s as half the base plus
    // 30 s from longest gives t0 + 60 s.
    EXPECT_EQ(b.failed(t0, longest), t0 + seconds(60));
    const struct {
        const char* label;
        runtime::Duration success_at;  // from t0
        runtime::Duration resume_at;   // from t0, after the success
    } cases[] = {
        {"before the pause began", -seconds(5), seconds(60)},
        {"as it began", seconds(0), seconds(0)},
        {"inside it", seconds(17), seconds(17)},
        {"as it ended", seconds(60), seconds(60)},
        {"after it ended", seconds(75), seconds(60)},
    };
    for (const auto& c : cases) {
        // Works on a copy, so every case meets the same running pause and b is still paused after
        // the loop.
        SyncBackoff fresh = b;
        fresh.other_call_succeeded(t0 + c.success_at);
        EXPECT_EQ(fresh.resume_at(), t0 + c.resume_at) << c.label;
        // The end of the pause is inclusive: a call is due at that very moment.
        EXPECT_TRUE(fresh.due(t0 + c.resume_at)) << c.label;
        // Ending a pause early is not the same as succeeded(): the base stays at its cap.
        EXPECT_EQ(fresh.next_base(), SyncBackoff::kMax) << c.label;
    }

    // A success ends the running pause only: the next failure pauses in full.
    b.other_call_succeeded(t0 + seconds(17));
    EXPECT_TRUE(b.due(t0 + seconds(17)));
    // A full pause again, 18 + 60 = 78 s; the success at 17 s has no effect on a pause that starts
    // later.
    EXPECT_EQ(b.failed(t0 + seconds(18), longest), t0 + seconds(78));
    EXPECT_FALSE(b.due(t0 + seconds(77)));
}

}  // namespace
