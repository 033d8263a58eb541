// DaemonError: display texts, debug forms, sources and the API's code and message.
#include "tarnwick/error.hpp"

#include <gtest/gtest.h>

namespace tarnwick::error {
namespace {

using tarnwick_identity::id::DeviceID;
using tarnwick_protocol::NetId;

// The parse result is dereferenced unchecked, so the literal must stay a valid id. It is upper
// case on purpose: the tests expect 00aabbcc01, which shows that the texts print the parsed id and
// not the input.
DeviceID device() {
    return *DeviceID::parse("00AABBCC01");
}
// Upper-case input again, so that 0a0b0c0d in an expected text proves the lower-case form.
NetId net() {
    return *NetId::parse("0A0B0C0D");
}

// Each row pairs one factory call with the five things a caller can read from the error: kind,
// name, display text, API code and API message. The loop below checks the rows in order, so their
// order matters as much as their content.
TEST(DaemonError, DisplayCodeAndMessageOfEveryVariant) {
    // The expected texts contain "No space left on device" and 28, which are the Linux text and
    // number for ENOSPC.
    const std::error_code enospc(ENOSPC, std::system_category());
    // The inner cause must not leak into the text: the Other row expects "other error" alone.
    const SourceError wrapped("other error", SourceError("rpc call failed"));
    struct Case {
        DaemonError error;
        std::string_view name;
        std::string_view display;
        ApiCode code;
        std::string_view message;
    };
    // Rows follow the numeric order of the kinds, from 0 for AlreadyLogin to 17 for Netfilter.
    // From CreateSettingsDirectory on, the message is "error: " followed by the display text.
    // NonExistNetId shares their code but has a message of its own, the only place where its id is
    // shown. CoreConfig and Config keep the wrapped text out of both strings, while Identity and
    // the two Tarnwick kinds append it after a prefix.
    const Case cases[] = {
        {DaemonError::already_login(), "AlreadyLogin", "already login", 0, "already login"},
        {DaemonError::not_login(), "NotLogin", "not login", 1, "not login"},
        {DaemonError::connected(), "Connected", "already connected", 0, "already connected"},
        {DaemonError::exit_node_not_found(device()), "ExitNodeNotFound", "exit node 00aabbcc01 not found", 2,
         "exit node 00aabbcc01 not found"},
        {DaemonError::exit_node_no_ip(device()), "ExitNodeNoIP", "exit node 00aabbcc01 has no available ip", 3,
         "exit node 00aabbcc01 has no IP"},
        {DaemonError::try_later(), "TryLater", "service not available, retry later", 0, "try later"},
        {DaemonError::non_exist_net_id(net()), "NonExistNetId", "the network id is not exist", kApiCodeOther,
         "the network id: 0a0b0c0d is not exist"},
        {DaemonError::create_settings_directory(enospc), "CreateSettingsDirectory",
         "failed to create settings directory: No space left on device (os error 28)", kApiCodeOther,
         "error: failed to create settings directory: No space left on device (os error 28)"},
        {DaemonError::save_settings(enospc), "SaveSettings",
         "failed to save settings: No space left on device (os error 28)", kApiCodeOther,
         "error: failed to save settings: No space left on device (os error 28)"},
        {DaemonError::read_settings(enospc), "ReadSettings",
         "failed to read settings: No space left on device (os error 28)", kApiCodeOther,
         "error: failed to read settings: No space left on device (os error 28)"},
        {DaemonError::json("expected value at line 1 column 1"), "JSON",
         "failed to serialize settings: expected value at line 1 column 1", kApiCodeOther,
         "error: failed to serialize settings: expected value at line 1 column 1"},
        {DaemonError::core_config(SourceError("network not found")), "CoreConfig", "core config error",
         kApiCodeOther, "error: core config error"},
        {DaemonError::config(SourceError("invalid credential")), "Config", "platform config error", kApiCodeOther,
         "error: platform config error"},
        {DaemonError::identity(SourceError("no identity found")), "Identity", "identity: no identity found",
         kApiCodeOther, "error: identity: no identity found"},
        {DaemonError::tarnwick_desktop(SourceError("tuntap: busy")), "TarnwickDesktop", "tarnwick desktop: tuntap: busy",
         kApiCodeOther, "error: tarnwick desktop: tuntap: busy"},
        {DaemonError::tarnwick_core(SourceError("io")), "TarnwickCore", "tarnwick core: io", kApiCodeOther,
         "error: tarnwick core: io"},
        {DaemonError::other(wrapped), "Other", "other error", kApiCodeOther, "error: other error"},
        {DaemonError::netfilter(SourceError("netfilter not supported, maybe missing nft or iptables")), "Netfilter",
         "netfilter not supported, maybe missing nft or iptables", kApiCodeOther,
         "error: netfilter not supported, maybe missing nft or iptables"},
    };
    int kind = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter ties a row's position to its enumerator's value. A kind inserted or moved in
        // the middle shifts the rows after it, so the table has to change along with the enum.
        EXPECT_EQ(static_cast<int>(c.error.kind()), kind++);
        EXPECT_EQ(c.error.name(), c.name);
        EXPECT_EQ(c.error.to_string(), c.display);
        EXPECT_EQ(c.error.api_code(), c.code);
        EXPECT_EQ(c.error.api_message(), c.message);
    }
}

TEST(DaemonError, DebugFormNamesTheVariantAndTheCarriedValue) {
    // A kind that carries nothing prints as its bare name; the others wrap the debug form of their
    // value in parentheses.
    EXPECT_EQ(DaemonError::not_login().debug(), "NotLogin");
    EXPECT_EQ(DaemonError::exit_node_not_found(device()).debug(), "ExitNodeNotFound(DeviceID(\"00aabbcc01\"))");
    EXPECT_EQ(DaemonError::non_exist_net_id(net()).debug(), "NonExistNetId(NetId(\"0a0b0c0d\"))");
    EXPECT_EQ(DaemonError::save_settings(std::error_code(ENOENT, std::system_category())).debug(),
              "SaveSettings(Os { code: 2, message: \"No such file or directory\" })");
    // A string as the second argument is the debug form of the source and replaces its plain text
    // here. A SourceError in that place is a cause instead, as in the next test.
    EXPECT_EQ(DaemonError::netfilter(SourceError("nft: exit 1", "Nft(\"exit 1\")")).debug(), "Netfilter(Nft(\"exit 1\"))");
}

TEST(DaemonError, WrappedErrorStaysReachableAsSourceWithItsCauses) {
    const auto e = DaemonError::config(SourceError("rpc call failed", SourceError("transport error")));
    EXPECT_EQ(e.to_string(), "platform config error");
    // This has to be fatal, because the lines below dereference the source.
    ASSERT_TRUE(e.source().has_value());
    EXPECT_EQ(e.source()->to_string(), "rpc call failed");
    // The causes start below the source itself: "rpc call failed" is not in the list, only what
    // lies under it.
    EXPECT_EQ(e.source()->causes(), std::vector<std::string>{"transport error"});
    EXPECT_FALSE(DaemonError::not_login().source().has_value());
    // An error built from a system code has a source too, made from the code's text and number,
    // and the code itself stays readable through io_error() for callers that branch on it.
    const auto io = DaemonError::read_settings(std::error_code(ENOENT, std::system_category()));
    EXPECT_EQ(io.source()->to_string(), "No such file or directory (os error 2)");
    EXPECT_EQ(io.io_error()->value(), ENOENT);
}

}  // namespace
}  // namespace tarnwick::error
