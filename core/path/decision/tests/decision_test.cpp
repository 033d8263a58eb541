// The path decision: overrides, the direct-versus-relay weighing under each
// location preference, the relay choice, resolution and fallback.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.hpp"
#include "tarnwick_core/path/decision.hpp"

namespace {

using namespace tarnwick_core::path;
using tarnwick_core::SocketAddr;
using tarnwick_core::config::orb::MultiGroupStatus;
using tarnwick_core::config::orb::OrbGroupStatus;
using tarnwick_core::orb::DeviceOrbStatusTable;

// The largest 32-bit value: the margin test below relies on kMax + 10 wrapping round to 9.
constexpr std::uint32_t kMax = kUnknownLatency;

SocketAddr addr(const char* ip, std::uint16_t port) {
    return SocketAddr(boost::asio::ip::make_address(ip), port);
}

const DeviceID kPeer{{0xaa, 0, 0, 0, 1}};
const SocketAddr kDirect = addr("198.18.0.2", 41641);
const SocketAddr kRelay1 = addr("198.18.1.1", 9000);
const SocketAddr kRelay2 = addr("198.18.1.2", 9000);
// The fallback relay belongs to group 9, which the address map of FakeRelay does not hold, so an
// expected Orb(9) can only have come from the fallback.
const SocketAddr kFallback = addr("198.18.1.9", 9000);

// Relay lookup with fixed answers: groups 1 and 2 have an address, and any other group, such as 5,
// has none. The fields are public so that a test can drop the fallback halfway and run more cases
// on the same object.
class FakeRelay final : public RelayLookup {
public:
    std::map<std::uint32_t, SocketAddr> addresses{{1, kRelay1}, {2, kRelay2}};
    std::optional<tarnwick_core::orb::Fallback> fallback{{9, kFallback}};

    std::optional<SocketAddr> lookup_address(std::uint32_t group) const override {
        auto it = addresses.find(group);
        // The found address is wrapped in an optional because both arms of the conditional need a
        // common type, to which nullopt converts.
        return it == addresses.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<tarnwick_core::orb::Fallback> get_fallback_endpoint() const override { return fallback; }
};

// One relay group with a single connected option. The option id is ten times the group, so
// simple(1, 30) holds option 10, and the latency is written both on the option and on the group.
OrbGroupStatus simple(std::uint32_t group, std::uint32_t latency) {
    return {.id = group, .status = {{.id = group * 10, .latency = latency, .connected = true}}, .latency = latency};
}
// A group that is listed but has no relay option, which is a different case from having no group
// at all.
OrbGroupStatus simple_without_option(std::uint32_t group) {
    return {.id = group, .status = {}, .latency = kMax};
}
// The right relay id is right * 10 + 1, so it never equals the group number: multi(2, 3, 40) holds
// the option {20, 31, 40}. An expected MultiOrb(2, 31) thus shows that the path carries our group
// on the left but the relay id, not the group 3, on the right.
MultiGroupStatus multi(std::uint32_t left, std::uint32_t right, std::uint32_t latency) {
    return {.left = left, .right = right, .status = {{left * 10, right * 10 + 1, latency}}, .latency = latency};
}
DeviceOrbStatus options(std::vector<OrbGroupStatus> s, std::vector<MultiGroupStatus> m = {}) {
    return {.simple = std::move(s), .multi = std::move(m)};
}

AgentView connected(std::uint32_t latency, std::optional<LocationPreferExt> location = std::nullopt) {
    return {.state = AgentState::Connected, .latency = latency, .location = location, .endpoint = kDirect};
}
// An agent that is not connected: its latency is unknown and it has no address, so a direct path
// has nothing to point at.
AgentView running() {
    return {.state = AgentState::Running, .latency = kMax, .location = std::nullopt, .endpoint = std::nullopt};
}
LocationPreferExt where(LocationPrefer prefer, bool cross = false) {
    return {.prefer = prefer, .is_cross_chn = cross};
}

Path direct() {
    return {kPeer, PathMeta::direct(), kDirect};
}
Path orb1() {
    return {kPeer, PathMeta::orb(1), kRelay1};
}
Path none_auto() {
    return {kPeer, PathMeta::automatic(), std::nullopt};
}

// One call of compute_path with its expected result. Empty options are not the same as options
// that hold two empty lists: check passes the first as a null pointer and the second as a pointer
// to a table.
struct Row {
    const char* label;
    std::optional<PathMeta> override_kind;
    AgentView agent;
    std::optional<DeviceOrbStatus> options;
    Path expected;
};

// Turns the optional options into the pointer that compute_path takes, then compares the whole
// path: target, kind and endpoint. The second call builds the failure message and runs only when
// the comparison fails.
void check(const Row& r, const FakeRelay& relay) {
    const auto* opts = r.options ? &*r.options : nullptr;
    EXPECT_EQ(compute_path(kPeer, r.override_kind, r.agent, opts, relay), r.expected)
        << r.label << ": got " << compute_path(kPeer, r.override_kind, r.agent, opts, relay).debug();
}

// An override settles the kind before any latency is compared. Orb(2) resolves to its relay
// although no options are given, so the address comes from the relay lookup. MultiOrb(1, 77) looks
// up group 1 and carries 77 along unchanged. Auto leaves the peer without an endpoint even though
// a direct link of 5 exists.
TEST(PathDecision, Overrides) {
    FakeRelay relay;
    AgentView no_address = running();
    const Row rows[] = {
        {"Direct override without an address takes the fallback relay",
         PathMeta::direct(),
         no_address,
         std::nullopt,
         {kPeer, PathMeta::orb(9), kFallback}},
        {"Auto override even with a working direct link", PathMeta::automatic(), connected(5), options({simple(1, 90)}),
         none_auto()},
        {"Orb override whatever the latencies",
         PathMeta::orb(2),
         connected(5),
         std::nullopt,
         {kPeer, PathMeta::orb(2), kRelay2}},
        {"MultiOrb override goes to our group's relay",
         PathMeta::multi_orb(1, 77),
         running(),
         std::nullopt,
         {kPeer, PathMeta::multi_orb(1, 77), kRelay1}},
        {"Direct override on a connected agent", PathMeta::direct(), connected(500), options({simple(1, 3)}), direct()},
    };
    for (const auto& r : rows)
        check(r, relay);

    // Must come after the loop, since the first row expects the fallback relay. With neither
    // address nor fallback the kind stays Direct and the endpoint is empty.
    relay.fallback.reset();
    check({"Direct override without address or fallback",
           PathMeta::direct(),
           no_address,
           std::nullopt,
           {kPeer, PathMeta::direct(), std::nullopt}},
          relay);
}

// Direct wins only when it is strictly below the best relay latency, and Global first adds 10 to
// the direct side: 20 + 10 = 30 loses to 30, while 19 + 10 = 29 wins. Across the border the
// outcome also depends on the two-relay options: with them Global takes a relay even against a
// direct latency of 1, and without them Unknown goes direct even at 900. Continent keeps
// comparing, so 31 loses to 30.
TEST(PathDecision, DirectAgainstBestRelayByLocation) {
    const FakeRelay relay;
    const auto orb30 = options({simple(1, 30)});
    // In the last row the pair's 20 would beat the direct 35 if it counted. As it has no option,
    // the best relay is the group at 40, and 35 wins. In the row before, the pair has an option,
    // so the best is 20 and the direct 25 loses.
    const Row rows[] = {
        {"tie goes to the relay", std::nullopt, connected(30), orb30, orb1()},
        {"strictly faster direct", std::nullopt, connected(29), orb30, direct()},
        {"City behaves as no preference", std::nullopt, connected(29, where(LocationPrefer::City)), orb30, direct()},
        {"Ignore, tie", std::nullopt, connected(30, where(LocationPrefer::Ignore)), orb30, orb1()},
        {"Global: 25 + 10 is not below 30", std::nullopt, connected(25, where(LocationPrefer::Global)), orb30, orb1()},
        {"Global: 20 + 10 is not below 30", std::nullopt, connected(20, where(LocationPrefer::Global)), orb30, orb1()},
        {"Global: 19 + 10 is below 30", std::nullopt, connected(19, where(LocationPrefer::Global)), orb30, direct()},
        {"Unknown, same side, 19", std::nullopt, connected(19, where(LocationPrefer::Unknown)), orb30, direct()},
        {"Unknown across the border without two-relay options", std::nullopt,
         connected(900, where(LocationPrefer::Unknown, true)), orb30, direct()},
        {"Global across the border with two-relay options", std::nullopt,
         connected(1, where(LocationPrefer::Global, true)), options({simple(1, 30)}, {multi(2, 3, 500)}), orb1()},
        {"Continent across the border still compares latencies", std::nullopt,
         connected(31, where(LocationPrefer::Continent, true)), orb30, orb1()},
        {"best 0 counts as unknown", std::nullopt, connected(500), options({simple(1, 0)}), direct()},
        {"best is the lower of simple and multi",
         std::nullopt,
         connected(25),
         options({simple(1, 40)}, {multi(1, 2, 20)}),
         {kPeer, PathMeta::multi_orb(1, 21), kRelay1}},
        {"a pair without options does not count", std::nullopt, connected(35),
         options({simple(1, 40)}, {{.left = 1, .right = 2, .status = {}, .latency = 20}}), direct()},
    };
    for (const auto& r : rows)
        check(r, relay);
}

// With no relay to weigh against, even a slow direct link of 999 is taken, whatever the preference
// and the border flag.
TEST(PathDecision, ConnectedWithoutRelayOptionsGoesDirectUnderEveryPreference) {
    const FakeRelay relay;
    for (auto prefer : {LocationPrefer::Global, LocationPrefer::Continent, LocationPrefer::Country,
                        LocationPrefer::City, LocationPrefer::Ignore, LocationPrefer::Unknown}) {
        for (bool cross : {false, true}) {
            EXPECT_EQ(compute_path(kPeer, std::nullopt, connected(999, where(prefer, cross)), nullptr, relay), direct())
                << tarnwick_core::p2p::location::to_string(prefer) << " cross " << cross;
            // A table with two empty lists has to give the same result as the null pointer above.
            const auto empty = options({});
            EXPECT_EQ(compute_path(kPeer, std::nullopt, connected(999, where(prefer, cross)), &empty, relay), direct());
        }
    }
    // The same again for an agent that has no location preference at all.
    EXPECT_EQ(compute_path(kPeer, std::nullopt, connected(999), nullptr, relay), direct());
}

TEST(PathDecision, UnknownDirectLatencyDoesNotWrapPastTheMargin) {
    // kMax + 10 must not wrap to 9 and beat a 30 ms relay.
    const FakeRelay relay;
    const auto orb30 = options({simple(1, 30)});
    EXPECT_EQ(compute_path(kPeer, std::nullopt, connected(kMax, where(LocationPrefer::Global)), &orb30, relay), orb1());
    // Here kMax - 5 + 10 would wrap to 4 and look like a very fast link. The expected result is
    // Auto without an endpoint, although the test above goes direct at 999 with the same
    // preference and no options.
    EXPECT_EQ(compute_path(kPeer, std::nullopt, connected(kMax - 5, where(LocationPrefer::Unknown)), nullptr, relay),
              none_auto());
}

// Tests the choice of kind alone, with no address lookup and no direct link involved.
TEST(PathDecision, RelayChoice) {
    struct Case {
        const char* label;
        std::optional<DeviceOrbStatus> options;
        PathMeta expected;
    };
    // A pair must be strictly faster than the group to win: at 40 against 40 Orb is chosen, at 39
    // MultiOrb. What makes an entry eligible is a usable option, not its latency: the pair at kMax
    // is taken because it has one, while the pair at latency 1 without any is passed over.
    const Case cases[] = {
        {"no options", std::nullopt, PathMeta::automatic()},
        {"empty options", options({}), PathMeta::automatic()},
        {"equal latencies choose Orb", options({simple(1, 40)}, {multi(2, 3, 40)}), PathMeta::orb(1)},
        {"faster pair chooses MultiOrb", options({simple(1, 40)}, {multi(2, 3, 39)}), PathMeta::multi_orb(2, 31)},
        {"pair without simple", options({}, {multi(2, 3, kMax)}), PathMeta::multi_orb(2, 31)},
        {"pair without option is passed over",
         options({simple(1, 40)}, {{.left = 2, .right = 3, .status = {}, .latency = 1}}), PathMeta::orb(1)},
        {"group without option is not taken", options({simple_without_option(4)}), PathMeta::automatic()},
        {"group whose option is not connected is not taken",
         options({{.id = 4, .status = {{.id = 40, .latency = kMax, .connected = false}}, .latency = kMax}}),
         PathMeta::automatic()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relay_choice(c.options ? &*c.options : nullptr), c.expected) << c.label;
}

// For an agent that is not connected the direct link is out of the running, so the Failed agent
// takes a relay at 50 although its direct latency is 1 and it has an address. The fallback relay
// steps in when the options name something that cannot be used. With no options at all the result
// is Auto without an endpoint, even though a fallback exists.
TEST(PathDecision, NotConnectedAgents) {
    FakeRelay relay;
    const Row rows[] = {
        {"no options: Auto without endpoint", std::nullopt, running(), std::nullopt, none_auto()},
        {"options: the relay",
         std::nullopt,
         running(),
         options({simple(2, 50), simple(1, 60)}),
         {kPeer, PathMeta::orb(2), kRelay2}},
        {"Failed agent with a faster direct latency still takes the relay", std::nullopt,
         AgentView{.state = AgentState::Failed, .latency = 1, .location = std::nullopt, .endpoint = kDirect},
         options({simple(1, 50)}), orb1()},
        {"relay without address: fallback relay",
         std::nullopt,
         running(),
         options({simple(5, 50)}),
         {kPeer, PathMeta::orb(9), kFallback}},
        {"common group without a relay connected on both sides: fallback relay",
         std::nullopt,
         running(),
         options({simple_without_option(1)}),
         {kPeer, PathMeta::orb(9), kFallback}},
        {"two-relay pair without option and no group: fallback relay",
         std::nullopt,
         running(),
         options({}, {{.left = 1, .right = 3, .status = {}, .latency = kMax}}),
         {kPeer, PathMeta::orb(9), kFallback}},
    };
    for (const auto& r : rows)
        check(r, relay);

    // The rows above need the fallback, so it is dropped only now. The two checks then differ in
    // how far the choice got: group 5 was chosen and merely has no address, so Orb(5) is kept,
    // while a group without an option is never chosen and leaves Auto.
    relay.fallback.reset();
    check({"no address, no fallback: kind kept without endpoint",
           std::nullopt,
           running(),
           options({simple(5, 50)}),
           {kPeer, PathMeta::orb(5), std::nullopt}},
          relay);
    check({"no usable relay, no fallback: Auto without endpoint", std::nullopt, running(),
           options({simple_without_option(1)}), none_auto()},
          relay);
}

// The tie at 30 goes to the relay of group 5, which cannot be resolved. A connected agent then
// falls back to its own direct address, not to the fallback relay.
TEST(PathDecision, FallbackOfAConnectedAgentIsItsDirectAddress) {
    const FakeRelay relay;
    const auto tie = options({simple(5, 30)});  // group 5 has no relay address
    EXPECT_EQ(compute_path(kPeer, std::nullopt, connected(30), &tie, relay), direct());

    AgentView no_address = connected(30);
    no_address.endpoint.reset();
    // A connected agent without an address has no fallback, although the lookup offers relay 9.
    // The path below therefore keeps Orb(5) with no endpoint.
    EXPECT_EQ(get_fallback(kPeer, no_address, relay), std::nullopt);
    EXPECT_EQ(compute_path(kPeer, std::nullopt, no_address, &tie, relay),
              (Path{kPeer, PathMeta::orb(5), std::nullopt}));
    // Without an agent view the fallback relay is used.
    EXPECT_EQ(get_fallback(kPeer, std::nullopt, relay), (Path{kPeer, PathMeta::orb(9), kFallback}));
}

// Each peer takes a different way to its path: a is not connected and uses its group 1, b has an
// override and no options, and c is connected at 50 but has a relay at 10. The peer the agent
// lookup does not know gets no entry.
TEST(ComputePaths, OnePathPerKnownPeerWithItsOverrideAndOptions) {
    const FakeRelay relay;
    const DeviceID a{{1, 0, 0, 0, 1}}, b{{1, 0, 0, 0, 2}}, c{{1, 0, 0, 0, 3}}, unknown{{1, 0, 0, 0, 4}};
    const OverrideMap overrides{{b, PathMeta::orb(2)}};
    const DeviceOrbStatusTable orb_status{{a, options({simple(1, 30)})}, {c, options({simple(2, 10)})}};
    const AgentLookup agents = [&](const DeviceID& id) -> std::optional<AgentView> {
        if (id == unknown)
            return std::nullopt;
        return id == c ? connected(50) : running();
    };
    // The id a is listed twice and still yields one entry, so five ids with one unknown among them
    // give three paths.
    const std::vector<DeviceID> ids{a, unknown, b, c, a};
    const auto paths = compute_paths_with_orb(ids, overrides, orb_status, agents, relay);
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths.at(a), (Path{a, PathMeta::orb(1), kRelay1}));
    EXPECT_EQ(paths.at(b), (Path{b, PathMeta::orb(2), kRelay2}));
    EXPECT_EQ(paths.at(c), (Path{c, PathMeta::orb(2), kRelay2}));
    EXPECT_FALSE(paths.contains(unknown));
}

// Each peer's path is computed in a DEBUG span "path" with the peer's id,
// which the events inside carry instead of a field of their own.
TEST(ComputePaths, EachPeerInItsPathSpan) {
    const FakeRelay relay;
    const DeviceID a{{1, 0, 0, 0, 1}}, c{{1, 0, 0, 0, 3}}, unknown{{1, 0, 0, 0, 4}};
    const DeviceOrbStatusTable orb_status{{a, options({simple(1, 30)})}, {c, options({simple(2, 10)})}};
    const AgentLookup agents = [&](const DeviceID& id) -> std::optional<AgentView> {
        if (id == unknown)
            return std::nullopt;
        return id == c ? connected(50) : running();
    };
    const std::vector<DeviceID> ids{a, unknown, c};
    // The capture has to exist before the call whose log lines it is to collect, and Trace lets
    // the DEBUG lines through.
    logger::Capture capture(logger::Level::Trace);
    (void)compute_paths_with_orb(ids, {}, orb_status, agents, relay);
    const auto lines = capture.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG tarnwick_core::path: set to Orb(1)"), lines.end());
    // The span id is the five bytes of the peer's id in hex, so {1, 0, 0, 0, 1} reads 0100000001.
    EXPECT_EQ(capture.spans_of("set to Orb(1)"), std::optional<std::string>("path{id=\"0100000001\"}"));
    EXPECT_EQ(capture.spans_of("target not found in peers"), std::optional<std::string>("path{id=\"0100000004\"}"));
    EXPECT_EQ(capture.spans_of("connected at 50ms"), std::optional<std::string>("path{id=\"0100000003\"}"));
    EXPECT_EQ(capture.spans_of("compute paths for"), std::optional<std::string>(""));
}

TEST(ConvertMultiOrbPath, BothGroupsMustMatch) {
    // Ranked by latency: (5, 2) first, then (1, 2), then (1, 3) without options.
    const auto opts = options({}, {{.left = 5, .right = 2, .status = {{50, 8, 10}}, .latency = 10},
                                   {.left = 1, .right = 2, .status = {{30, 9, 20}, {31, 7, 25}}, .latency = 20},
                                   {.left = 1, .right = 3, .status = {}, .latency = kMax}});
    // Matching on the right group alone would stop at the first entry, (5, 2), and return relay 8
    // through the wrong group. The entry (1, 2) has two options, and the first one, with relay 9
    // at latency 20, supplies the right side.
    EXPECT_EQ(convert_multi_orb_path(&opts, 1, 2), PathMeta::multi_orb(1, 9));
    EXPECT_EQ(convert_multi_orb_path(&opts, 5, 2), PathMeta::multi_orb(5, 8));
    EXPECT_EQ(convert_multi_orb_path(&opts, 6, 2), std::nullopt);  // only another group of ours reaches 2
    EXPECT_EQ(convert_multi_orb_path(&opts, 1, 3), std::nullopt);  // no option
    EXPECT_EQ(convert_multi_orb_path(&opts, 1, 4), std::nullopt);
    EXPECT_EQ(convert_multi_orb_path(nullptr, 1, 2), std::nullopt);
}

}  // namespace
