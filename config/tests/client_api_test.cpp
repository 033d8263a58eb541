// The client state service against the TLS control-server fixture: what goes on
// the wire for endpoints, capabilities and the key, and how failures come back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <google/protobuf/empty.pb.h>

#include "api/client/client.pb.h"
#include "channel.hpp"
#include "client_api.hpp"
#include "providers.hpp"
#include "runtime/runtime.hpp"
#include "tarnwick_testing/control_server.hpp"
#include "tarnwick_testing/eventually.hpp"
#include "tls_server.hpp"

namespace {

namespace config = tarnwick_core::config;
namespace client_pb = api::client::client;
using tarnwick_testing::ControlServer;
using tarnwick_testing::Reply;
using tarnwick_testing::StreamScript;
namespace methods = tarnwick_testing::control_methods;

// This path is both the key a reply is scripted under and the key recorded requests are looked up
// by, so it must equal the path the client calls.
constexpr const char* kEndpoints = "/api.client.client.ClientApi/UpdateEndpoints";
constexpr const char* kCapabilities = "/api.client.client.ClientApi/UpdateCapabilities";
constexpr const char* kRotate = "/api.client.client.ClientApi/RotateEncryptionKey";

// A scope of 0 means no zone. Any other scope needs an IPv6 text, because to_v6 throws on an IPv4
// address.
config::SocketAddr addr(const char* ip, std::uint16_t port, unsigned long scope = 0) {
    auto a = boost::asio::ip::make_address(ip);
    if (scope != 0) {
        // to_v6 returns a copy, so the scope is set on that copy and the copy is assigned back to
        // a.
        auto v6 = a.to_v6();
        v6.scope_id(scope);
        a = v6;
    }
    return {a, port};
}

TEST(CandidateAddress, TextForms) {
    const std::vector<std::pair<config::SocketAddr, std::string>> cases = {
        {addr("1.2.3.4", 5), "1.2.3.4:5"},
        {addr("2001:db8::1", 443), "[2001:db8::1]:443"},
        {addr("fe80::1", 9, 3), "[fe80::1%3]:9"},
        {addr("2001:0db8:0000:0000:0000:0000:0000:0001", 1), "[2001:db8::1]:1"},
        {addr("::ffff:1.2.3.4", 7), "[::ffff:1.2.3.4]:7"},
    };
    for (const auto& [a, want] : cases)
        EXPECT_EQ(tarnwick_config::detail::candidate_address(a), want);
}

// Each test gets its own server, channel and client. Recorded requests therefore start at index 0
// in every test, which the index passed to sent() relies on.
class ClientState : public ::testing::Test {
protected:
    void SetUp() override {
        tls_.start("cs");
        // A fatal assertion inside a helper returns from that helper only, so SetUp has to look
        // for one itself before it uses the server or the channel.
        ASSERT_FALSE(HasFatalFailure());
        server_ = tls_.server.get();
        tls_.connect();
        ASSERT_FALSE(HasFatalFailure());
        // The token given here is the one that sent() expects in x-client-token; the two literals
        // must change together.
        api_ = tarnwick_config::detail::make_client_api(*tls_.channel, "device-token-abc");
    }
    // The client was made from the channel that tls_ holds, so it is released before tls_ is
    // stopped.
    void TearDown() override {
        api_.reset();
        tls_.stop();
    }

    // The one recorded request of `method`, with the device token checked.
    template <class Message>
    Message sent(const char* method, std::size_t index = 0) {
        auto recorded = server_->requests(method);
        // The ASSERT macros need a function returning void, so this one records the failure with
        // EXPECT and then returns a default message, which keeps a missing request from being
        // indexed.
        EXPECT_GT(recorded.size(), index);
        if (recorded.size() <= index)
            return {};
        // Comparing the whole list of values also catches a token that was sent twice, not just a
        // wrong one.
        EXPECT_EQ(recorded[index].values("x-client-token"), std::vector<std::string>{"device-token-abc"});
        auto m = recorded[index].template as<Message>();
        EXPECT_TRUE(m);
        // A body that does not parse has already failed the expectation above; the default message
        // lets the caller's remaining checks run.
        return m.value_or(Message{});
    }

    // Declared first and so destroyed last: the client and the TLS fixture are gone before the
    // runtime is.
    runtime::Runtime rt_{2};
    tarnwick_config::testing::TlsServer tls_;
    // Borrowed from tls_.server, which owns it.
    ControlServer* server_ = nullptr;
    std::unique_ptr<config::ClientConfigProvider> api_;
};

// One call covers both directions: the scripted reply must come back as endpoint statuses, and the
// two candidates must appear in the recorded request.
TEST_F(ClientState, UpdateEndpoints) {
    // The location is filled in on purpose, so that the has_location check below proves it was
    // left out and not merely absent from the start.
    config::client::Candidate v4{config::client::EndpointLocation{"EU", "DE", "Berlin", "52.5", "13.4"},
                                 addr("1.2.3.4", 5), 7, 100, config::client::CandidateType::ServerReflexive};
    config::client::Candidate v6{std::nullopt, addr("fe80::1", 9, 3), 8, 200, config::client::CandidateType::Relayed};

    client_pb::UpdateEndpointReply reply;
    auto* located = reply.add_endpoints();
    located->set_address("1.2.3.4");
    auto* loc = located->mutable_location();
    loc->set_continent("EU");
    loc->set_country("DE");
    loc->set_city("Berlin");
    loc->set_lat("52.5");
    loc->set_lon("13.4");
    // The address of a reply entry is passed on as text without being parsed, and an entry without
    // a location becomes nullopt.
    reply.add_endpoints()->set_address("not an address");
    server_->script(kEndpoints, Reply::of(reply));

    auto result = rt_.block_on(api_->update_endpoints({v4, v6}));
    ASSERT_TRUE(result);
    const std::vector<config::client::EndpointStatus> want = {
        {"1.2.3.4", config::client::EndpointLocation{"EU", "DE", "Berlin", "52.5", "13.4"}},
        {"not an address", std::nullopt},
    };
    EXPECT_EQ(*result, want);

    auto request = sent<client_pb::UpdateEndpointRequest>(kEndpoints);
    ASSERT_EQ(request.candidates_size(), 2);
    EXPECT_EQ(request.candidates(0).id(), 7u);
    // The candidate type travels as a number: ServerReflexive is 2 here, and Relayed is 3 for the
    // second candidate.
    EXPECT_EQ(request.candidates(0).typ(), 2);
    EXPECT_EQ(request.candidates(0).priority(), 100u);
    EXPECT_EQ(request.candidates(0).address(), "1.2.3.4:5");
    EXPECT_FALSE(request.candidates(0).has_location());  // never uploaded
    EXPECT_EQ(request.candidates(1).typ(), 3);
    EXPECT_EQ(request.candidates(1).address(), "[fe80::1%3]:9");

    // An empty upload sends no candidates; the default answer is an empty list.
    auto empty = rt_.block_on(api_->update_endpoints({}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // Index 1 is the second upload of this test; index 0 still holds the one with two candidates.
    EXPECT_EQ(sent<client_pb::UpdateEndpointRequest>(kEndpoints, 1).candidates_size(), 0);
    EXPECT_TRUE(server_->requests(kEndpoints)[1].body.empty());
}

// Nat and Router both go out as 1, so the wire tells only whether the super layer is on, not which
// mode was chosen.
TEST_F(ClientState, UpdateCapabilities) {
    using config::client::SuperLayerMode;
    struct Case {
        config::client::ClientCapabilities in;
        bool exit_node;
        int super_layer;
    };
    const std::vector<Case> cases = {
        {{false, SuperLayerMode::Off, {}}, false, 0},
        {{true, SuperLayerMode::Nat, {"10.0.0.0/8"}}, true, 1},
        {{false, SuperLayerMode::Router, {"10.0.0.0/8", "fd00::/8"}}, false, 1},
    };
    // Each round makes one call, so i is also the index of the request that the call left on the
    // server.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(rt_.block_on(api_->update_capabilities(cases[i].in)));
        auto m = sent<client_pb::ClientCapabilities>(kCapabilities, i);
        EXPECT_EQ(m.exit_node(), cases[i].exit_node);
        EXPECT_EQ(m.super_layer(), cases[i].super_layer);
        // The repeated field is copied into a vector so that the routes are compared in order as
        // well as by content.
        EXPECT_EQ(std::vector<std::string>(m.routes().begin(), m.routes().end()), cases[i].in.routes);
    }
    // Off with nothing else is the empty message.
    EXPECT_TRUE(server_->requests(kCapabilities)[0].body.empty());
}

TEST_F(ClientState, RotateEncryptionKey) {
    std::vector<std::uint8_t> key(32);
    // The bytes run from 1 to 32, all different, so a shortened or reordered key would not compare
    // equal.
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_TRUE(rt_.block_on(api_->rotate_encryption_key(key, 0)));
    ASSERT_TRUE(rt_.block_on(api_->rotate_encryption_key(key, 600)));
    auto first = sent<client_pb::RotateRequest>(kRotate, 0);
    EXPECT_EQ(first.encryption_key(), std::string(key.begin(), key.end()));
    EXPECT_EQ(first.expire(), 0u);
    // A parsed expiry of 0 looks the same whether the field was written or left out. Comparing the
    // raw body with a message that holds only the key tells the two apart.
    client_pb::RotateRequest only_key;
    only_key.set_encryption_key(std::string(key.begin(), key.end()));
    EXPECT_EQ(server_->requests(kRotate)[0].body, only_key.SerializeAsString());  // no expiry written
    EXPECT_EQ(sent<client_pb::RotateRequest>(kRotate, 1).expire(), 600u);
}

// The three calls must report failure the same way, whether the server sent a status, as with 14
// and 7, or ended the call without a message, which becomes 13.
TEST_F(ClientState, FailuresAreRpcErrors) {
    server_->script(kEndpoints, Reply::status(14, "down"));
    server_->script(kCapabilities, Reply::status(7, "no"));
    server_->script(kRotate, Reply::missing());
    // The outer error shows only "other" and carries the tarnwick_config::Error in a std::any. The
    // pointer form of any_cast gives null for another type instead of throwing, so each layer is
    // checked before it is dereferenced.
    const auto check = [](const config::ConfigError& e, int code) {
        EXPECT_EQ(e.to_string(), "other");
        ASSERT_NE(e.other(), nullptr);
        const auto* inner = std::any_cast<tarnwick_config::Error>(&e.other()->value);
        ASSERT_NE(inner, nullptr);
        EXPECT_EQ(inner->to_string(), "rpc call failed");
        ASSERT_NE(inner->status(), nullptr);
        EXPECT_EQ(static_cast<int>(inner->status()->code), code);
    };
    auto endpoints = rt_.block_on(api_->update_endpoints({}));
    ASSERT_FALSE(endpoints);
    check(endpoints.error(), 14);
    auto capabilities = rt_.block_on(api_->update_capabilities({}));
    ASSERT_FALSE(capabilities);
    check(capabilities.error(), 7);
    auto rotate = rt_.block_on(api_->rotate_encryption_key({1, 2, 3}, 0));
    ASSERT_FALSE(rotate);
    check(rotate.error(), 13);  // a reply without a message
}

// The error of a failed relay-status exchange: Rpc with `code`, shown "other".
void expect_rpc(const config::ClientOrbStatusItem& item, int code) {
    // error() may only be read when there is no value, so this check has to come first. A failed
    // ASSERT leaves this helper only, not the calling test.
    ASSERT_FALSE(item.has_value());
    EXPECT_EQ(item.error().to_string(), "other");
    ASSERT_NE(item.error().other(), nullptr);
    const auto* inner = std::any_cast<tarnwick_config::Error>(&item.error().other()->value);
    ASSERT_NE(inner, nullptr);
    ASSERT_NE(inner->status(), nullptr);
    EXPECT_EQ(static_cast<int>(inner->status()->code), code);
}

// Each id becomes one peer with a single group 4 holding relay 9. No ids give an empty message,
// which serializes to zero bytes but still counts as a reply.
std::string peer_reply(std::initializer_list<std::string> ids) {
    client_pb::SyncOrbReply reply;
    for (const auto& id : ids) {
        auto* peer = reply.add_status();
        peer->set_id(id);
        auto* group = peer->add_status();
        group->set_id(4);
        auto* orb = group->add_orbs();
        orb->set_id(9);
        orb->set_connected(true);
        orb->set_latency(30);
    }
    return reply.SerializeAsString();
}

TEST_F(ClientState, OrbStatusExchangesOneRequestPerListAndEndsCleanly) {
    const std::string five("\x01\x02\x03\x04\x05", 5);
    // The first reply holds a 5-byte id and a 6-byte id, the second no peers. No final status is
    // scripted, so the call stays open until the client closes its side.
    server_->script_stream(std::string(methods::kSyncOrbStatus),
                           StreamScript{{peer_reply({five, std::string(6, '\x07')}), peer_reply({})}, std::nullopt});
    auto [out, out_rx] = runtime::channel<config::OwnOrbStatus>(4);
    auto incoming = rt_.block_on(api_->orb_status(std::move(out_rx)));

    // Peers with 5-byte ids only; every group's latency is 0, relays unchanged.
    auto first = rt_.block_on(incoming.recv());
    // Two layers are checked: an empty optional means the stream has ended, while a present item
    // may still hold an error.
    ASSERT_TRUE(first && first->has_value());
    // The peer with the 6-byte id is dropped without failing the reply it came in.
    ASSERT_EQ((*first)->size(), 1u);
    const auto& report = (**first)[0];
    EXPECT_EQ(std::string(report.id.bytes.begin(), report.id.bytes.end()), five);
    ASSERT_EQ(report.status.size(), 1u);
    EXPECT_EQ(report.status[0].id, 4u);
    EXPECT_EQ(report.status[0].latency, 0u);
    EXPECT_EQ(report.status[0].status, (std::vector<config::orb::OrbStatus>{{9, 30, true}}));
    auto empty = rt_.block_on(incoming.recv());
    ASSERT_TRUE(empty && empty->has_value());
    EXPECT_TRUE((*empty)->empty());

    // One request per list, the group's latency not sent; an empty list is an empty message.
    config::orb::OrbGroupStatus group{7, {{3, 25, true}}, 12};
    ASSERT_TRUE(out.try_send({group}));
    ASSERT_TRUE(out.try_send({}));
    // A successful try_send does not mean the server has the message yet, so the count is polled.
    ASSERT_TRUE(tarnwick_testing::eventually(
        [&] { return server_->requests(methods::kSyncOrbStatus).size() == 2; }));
    const auto recorded = server_->requests(methods::kSyncOrbStatus);
    // The raw body is compared because the group's latency of 12, if it were sent, would show up
    // as extra bytes.
    EXPECT_EQ(recorded[0].body, std::string("\x0a\x0a\x08\x07\x12\x06\x08\x03\x10\x01\x18\x19", 12));
    EXPECT_EQ(recorded[1].body, "");
    EXPECT_EQ(recorded[0].values("x-client-token"), std::vector<std::string>{"device-token-abc"});

    // The caller's stream ends: our side closes, the server ends with OK, and the
    // returned stream ends without an error item.
    out = {};
    // A failure would arrive as a present item holding an error, so the empty optional is what
    // proves a clean end.
    EXPECT_FALSE(rt_.block_on(incoming.recv()).has_value());
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return server_->open_calls() == 0; }));
}

TEST_F(ClientState, OrbStatusFailuresGiveOneErrorThenTheEnd) {
    struct Case {
        const char* label;
        StreamScript script;
        std::size_t good_items;
        int code;
    };
    // good_items counts the replies to read before the failure. In the last case the server
    // scripts no failing status; the 13 arises from the undecodable reply.
    const std::vector<Case> cases = {
        {"refused at once", StreamScript::refused(16, "no"), 0, 16},
        {"broken after a reply", StreamScript{{peer_reply({})}, Reply::status(14, "gone")}, 1, 14},
        {"a reply that does not decode", StreamScript{{std::string("\x0a\x05\x0a", 3)}, std::nullopt}, 0, 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        server_->script_stream(std::string(methods::kSyncOrbStatus), c.script);
        // out stays alive for the whole round, so the end of the stream cannot come from the
        // caller closing its side.
        auto [out, out_rx] = runtime::channel<config::OwnOrbStatus>(4);
        // Even a refused call returns a stream here; the refusal arrives as its first item.
        auto incoming = rt_.block_on(api_->orb_status(std::move(out_rx)));
        for (std::size_t i = 0; i < c.good_items; ++i) {
            auto item = rt_.block_on(incoming.recv());
            ASSERT_TRUE(item && item->has_value());
        }
        auto failed = rt_.block_on(incoming.recv());
        ASSERT_TRUE(failed);
        expect_rpc(*failed, c.code);
        // After the one error the stream must end, so a reader that loops until the empty optional
        // terminates.
        EXPECT_FALSE(rt_.block_on(incoming.recv()).has_value());
        // The caller's own stream is left alone; the call is gone on both sides.
        EXPECT_TRUE(tarnwick_testing::eventually([&] { return server_->open_calls() == 0; }));
    }
}

TEST_F(ClientState, DroppingTheOrbStatusStreamCancelsTheCall) {
    server_->script_stream(std::string(methods::kSyncOrbStatus), StreamScript{{peer_reply({})}, std::nullopt});
    auto [out, out_rx] = runtime::channel<config::OwnOrbStatus>(4);
    auto incoming = rt_.block_on(api_->orb_status(std::move(out_rx)));
    auto item = rt_.block_on(incoming.recv());
    ASSERT_TRUE(item && item->has_value());
    // The call must still be open at this point, or the later wait for zero open calls would prove
    // nothing about dropping the stream.
    ASSERT_EQ(server_->open_calls(), 1u);
    // Assigning an empty receiver destroys the old one, which is the only signal the client gets
    // to cancel; out is still held.
    incoming = {};
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return server_->open_calls() == 0; }));
    // The caller's sending side sees its stream gone once the call ended.
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return out.is_closed(); }));
}

}  // namespace
