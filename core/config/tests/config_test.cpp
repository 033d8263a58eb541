/*
 * Pins the text and JSON that config values produce, and the way ConfigError carries its payload.
 * Expected strings are compared whole, so a renamed or reordered field or changed punctuation
 * fails a test. The tests share no state beyond the SampleError type; several run a table of cases
 * through one loop.
 */
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarnwick_core/config/client.hpp"
#include "tarnwick_core/config/error.hpp"
#include "tarnwick_core/config/ip.hpp"
#include "tarnwick_core/config/network.hpp"

namespace {

using namespace tarnwick_core::config;
using tarnwick_core::config::error::ConfigError;

// A payload with its own to_string(), whose text source() reports. The code never appears in that
// text, so finding it again proves the value itself was kept.
struct SampleError {
    int code;
    std::string to_string() const { return "rpc call failed"; }
};

TEST(ConfigError, DisplayTextsHideThePayloadWhichIsTheSource) {
    struct Case {
        ConfigError error;
        ConfigError::Kind kind;
        std::string display;
        std::optional<std::string> source;
    };
    // The expected source is taken from the same error code, since the system's wording differs
    // between platforms.
    const auto io = std::make_error_code(std::errc::connection_refused);
    const Case cases[] = {
        {ConfigError::IO(io), ConfigError::Kind::IO, "an IO error occurred", io.message()},
        {ConfigError::Other(SampleError{14}), ConfigError::Kind::Other, "other", "rpc call failed"},
        {ConfigError::Other(std::string("no reply")), ConfigError::Kind::Other, "other", "no reply"},
        {ConfigError::Unknown(), ConfigError::Kind::Unknown, "unknown error", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.to_string(), c.display);
        // The fmt formatter has to agree with to_string().
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
        EXPECT_EQ(c.error.source(), c.source) << c.display;
    }
    EXPECT_EQ(ConfigError::name(ConfigError::Kind::Other), "Other");
}

TEST(ConfigError, BoxedValueCanBeRecoveredAndCopiesShareIt) {
    const ConfigError e = ConfigError::Other(SampleError{14});
    const ConfigError copy = e;  // NOLINT: a clone is what streams hand on
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(copy.other(), nullptr);
    // The pointer form of any_cast gives null on a type mismatch instead of throwing, so the check
    // below can report it.
    const auto* inner = std::any_cast<SampleError>(&copy.other()->value);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->code, 14);
    EXPECT_EQ(copy.debug(), "Other(\"rpc call failed\")");
    EXPECT_EQ(copy, e);
    EXPECT_EQ(e.io_error(), nullptr);
}

TEST(PathKind, TagsAndDebugForms) {
    using network::PathKind;
    struct Case {
        PathKind kind;
        std::uint32_t tag;
        std::string debug;
    };
    // Tags are spelled out as numbers, so renumbering the kinds fails here even if their names
    // stay.
    const Case cases[] = {
        {{PathKind::Auto{}}, 0, "Auto"},
        {{PathKind::Direct{}}, 1, "Direct"},
        {{PathKind::Orb{7}}, 2, "Orb { id: 7 }"},
        {{PathKind::MultiOrb{3, 9}}, 3, "MultiOrb { left: 3, right: 9 }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.kind.tag(), c.tag);
        EXPECT_EQ(network::debug(c.kind), c.debug);
    }
}

// The debug forms list fields in a fixed order that differs from the declaration
// order for AclEntry and Candidate.
TEST(DebugForms, FieldOrder) {
    // Initialised by position: the ports come before protocol 6 in the struct, but after it in the
    // text.
    network::AclEntry acl{"10.0.0.0/8", "*", {80}, {{22, 23}}, 6, network::AclAction::Deny};
    EXPECT_EQ(network::debug(acl),
              "AclEntry { source: \"10.0.0.0/8\", destination: \"*\", protocol: 6, source_ports: [80], "
              "destination_ports: [PortRange { start: 22, end: 23 }], action: Deny }");

    // 99 is the id and 7 the priority; distinct values expose a swap.
    client::Candidate cand{std::nullopt, SocketAddr(boost::asio::ip::make_address("198.18.0.1"), 4000), 99, 7,
                           client::CandidateType::ServerReflexive};
    EXPECT_EQ(client::debug(cand),
              "Candidate { id: 99, typ: ServerReflexive, priority: 7, address: 198.18.0.1:4000, location: None }");

    // Parts left unset show their empty forms: None for dns, [] for the lists.
    network::NetworkConfig cfg;
    cfg.id = tarnwick_protocol::NetId{{0x0a, 0x0b, 0x0c, 0x0d}};
    cfg.address = {{boost::asio::ip::make_address("10.1.0.5"), 24}};
    cfg.paths = {{tarnwick_identity::id::DeviceID{{1, 2, 3, 4, 5}}, {network::PathKind::Orb{7}}}};
    EXPECT_EQ(network::debug(cfg),
              "NetworkConfig { id: NetId(\"0a0b0c0d\"), address: [10.1.0.5/24], dns: None, peers: [], acl: [], "
              "routes: RouteTable { ipv4: [], ipv6: [] }, paths: [OverridePath { to: DeviceID(\"0102030405\"), "
              "kind: Orb { id: 7 } }] }");
}

TEST(SuperLayerMode, JsonIsTheBareNumberAndReadersRefuseOthers) {
    // Router is written as 2 and, below, 1 is read as Nat, so both directions are tied to the
    // numbering.
    EXPECT_EQ(nlohmann::json(client::SuperLayerMode::Router).dump(), "2");
    EXPECT_EQ(nlohmann::json::parse("1").get<client::SuperLayerMode>(), client::SuperLayerMode::Nat);
    for (const char* bad : {"3", "-1", "null", "\"1\"", "1.0", "true"}) {
        // The base exception type covers both refusals: 3 and -1 are out of range, the others have
        // the wrong type.
        EXPECT_THROW((void)nlohmann::json::parse(bad).get<client::SuperLayerMode>(), nlohmann::json::exception) << bad;
    }
    // Values built in code may be signed integers: the same range holds.
    for (std::int64_t bad : {std::int64_t{3}, std::int64_t{255}, std::int64_t{-1}, INT64_MAX}) {
        // Parsing "3" stores an unsigned number, while an int64_t 3 is stored signed, so this loop
        // reaches the upper bound of the reader's signed branch.
        EXPECT_THROW((void)nlohmann::json(bad).get<client::SuperLayerMode>(), nlohmann::json::out_of_range) << bad;
    }
    EXPECT_EQ(nlohmann::json(std::int64_t{2}).get<client::SuperLayerMode>(), client::SuperLayerMode::Router);
}

// Socket addresses are written as the status records' readers take them: a
// link-local scope as its number, never as an interface name (scope 1 is "lo").
TEST(SocketAddrText, ScopeIsWrittenAsItsNumber) {
    // The scope is set by number, so the test needs no interface lookup.
    auto scoped = boost::asio::ip::make_address_v6("fe80::1");
    scoped.scope_id(1);
    const std::pair<SocketAddr, const char*> cases[] = {
        {{boost::asio::ip::make_address("192.0.2.1"), 7000}, "192.0.2.1:7000"},
        {{boost::asio::ip::make_address("2001:db8::1"), 7000}, "[2001:db8::1]:7000"},
        {{scoped, 7002}, "[fe80::1%1]:7002"},
    };
    for (const auto& [address, text] : cases)
        EXPECT_EQ(to_string(address), text);
}

}  // namespace
