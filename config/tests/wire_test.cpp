// The wire messages: encodings the control server relies on, and the decoding
// rules that replies are held to.

#include <gtest/gtest.h>

#include "api/client/auth.pb.h"
#include "api/client/client.pb.h"
#include "api/client/network.pb.h"
#include "api/client/orb.pb.h"
#include "bytes.hpp"
#include "wire.hpp"

#include <google/protobuf/empty.pb.h>

namespace {

namespace net = api::client::network;
namespace cli = api::client::client;
namespace orb = api::client::orb;
namespace auth = api::client::auth;
using tarnwick_config::detail::decode_reply;
using tarnwick_config::test::bytes;

// Pins the protobuf wire format from both directions. One table serializes filled-in messages and
// compares them byte for byte with literal expectations, so a changed field number or type shows
// up as a failure. A second table feeds handwritten bytes through decode_reply and checks only
// whether they are accepted. The remaining tests look inside the result: the error text of a
// refusal, and the presence, order and values of decoded fields.
const std::string kId1 = bytes({1, 2, 3, 4});
const std::string kId2 = bytes({5, 6, 7, 8});

TEST(WireEncoding, Goldens) {
    net::SyncRequest sync_empty;
    net::SyncRequest sync;
    sync.set_seq(3);
    sync.add_network_ids(kId1);
    sync.add_network_ids(kId2);
    net::GetNetworkRequest get_network;
    get_network.set_network_id(kId1);
    net::GetPeersRequest get_peers;
    get_peers.set_network_id(kId1);

    // Nested lengths count everything inside them. The relay takes 6 bytes (08 03, 10 01, 18 19),
    // and the group takes 10: 2 for its id, 2 for the relay's tag and length, and those 6.
    cli::SyncOrbRequest orb_status;
    auto* group = orb_status.add_status();
    group->set_id(7);
    auto* relay = group->add_orbs();
    relay->set_id(3);
    relay->set_connected(true);
    relay->set_latency(25);

    // An element whose fields all hold defaults still counts as an element: it is written as a tag
    // and a zero length, 12 00, so the number of relays survives.
    cli::OrbGroupStatus zero_relay;
    zero_relay.add_orbs();
    cli::OrbStatus unmeasured;
    // A varint carries 7 bits per byte, so 32 set bits need five bytes, the last holding the top
    // four bits as 0x0F.
    unmeasured.set_latency(0xFFFFFFFFu);
    cli::Candidate negative_type;
    // A negative int32 is sign-extended to 64 bits before encoding, hence nine FF bytes and a
    // final 01.
    negative_type.set_typ(-1);
    cli::Candidate with_empty_location;
    // Calling mutable_location() is enough to make the submessage present, even with nothing set
    // in it. It is then written as 2A 00, unlike the untouched Candidate in the table.
    with_empty_location.mutable_location();
    cli::ClientCapabilities capabilities_off;
    cli::RotateRequest rotate_empty;
    cli::RotateRequest rotate;
    rotate.set_encryption_key(bytes({0xAA, 0xBB}));
    // Setting zero explicitly leaves no trace on the wire; the expected bytes hold the key alone.
    rotate.set_expire(0);
    auth::RegisterRequest register_flag_false;
    register_flag_false.set_os("linux");
    register_flag_false.set_flag(false);

    struct Case {
        const char* name;
        // Message is abstract, so rows hold a reference. Temporaries such as
        // net::GetNetworksRequest() live as long as the array because brace initialization binds
        // them directly to this member.
        const google::protobuf::Message& message;
        std::string expected;
    };
    const Case cases[] = {
        {"SyncRequest seq 0, no ids", sync_empty, ""},
        {"SyncRequest seq 3, two ids", sync, bytes({0x08, 0x03, 0x1a, 0x04, 1, 2, 3, 4, 0x1a, 0x04, 5, 6, 7, 8})},
        {"GetNetworkRequest", get_network, bytes({0x0a, 0x04, 1, 2, 3, 4})},
        {"GetPeersRequest", get_peers, bytes({0x0a, 0x04, 1, 2, 3, 4})},
        {"GetNetworksRequest", net::GetNetworksRequest(), ""},
        {"OrbGroupsRequest", orb::OrbGroupsRequest(), ""},
        {"SyncOrbRequest one group one relay", orb_status,
         bytes({0x0A, 0x0A, 0x08, 0x07, 0x12, 0x06, 0x08, 0x03, 0x10, 0x01, 0x18, 0x19})},
        {"SyncOrbRequest empty", cli::SyncOrbRequest(), ""},
        {"relay id 0, not connected, latency 0", zero_relay, bytes({0x12, 0x00})},
        {"latency not measured", unmeasured, bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
        {"int32 -1 takes 10 bytes", negative_type,
         bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
        {"candidate without location", cli::Candidate(), ""},
        {"candidate with an empty location", with_empty_location, bytes({0x2A, 0x00})},
        {"capabilities off", capabilities_off, ""},
        {"rotate with an empty key", rotate_empty, ""},
        {"rotate without expire", rotate, bytes({0x0a, 0x02, 0xAA, 0xBB})},
        {"register: flag false is not written", register_flag_false, bytes({0x2a, 0x05, 'l', 'i', 'n', 'u', 'x'})},
        {"PrepareReply empty challenge", auth::PrepareReply(), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.message.SerializeAsString(), c.expected) << c.name;
}

// Whether `bytes` decodes as `M` under the reply rules.
template <class M>
bool decodes(const std::string& wire) {
    // A fresh message for each call keeps rows independent; its decoded content is discarded.
    M m;
    return decode_reply(wire, m).has_value();
}

TEST(WireDecoding, AcceptsAndRefuses) {
    struct Case {
        const char* name;
        // Every instantiation of decodes has this same signature, which lets rows for different
        // message types share one table.
        bool (*decode)(const std::string&);
        std::string wire;
        bool ok;
    };
    // A tag is the field number times 8 plus the wire type: 0x98 0x06 is 24 + 6 * 128 = 792, field
    // 99 as a varint. Unknown fields and odd id lengths pass. A known field with the wrong wire
    // type must fail, although stock protobuf parsing would keep it as an unknown field. C3 28 is
    // bad UTF-8 because 28 cannot continue a sequence begun by C3.
    const Case cases[] = {
        {"Network id of 3 bytes", decodes<net::Network>, bytes({0x0a, 0x03, 1, 2, 3}), true},
        {"unknown tag 99 in a nested PeerInfo", decodes<net::NetworkPeers>, bytes({0x0a, 0x03, 0x98, 0x06, 0x02}),
         true},
        {"PeerInfo.prefer 2", decodes<net::NetworkPeers>, bytes({0x0a, 0x02, 0x28, 0x02}), true},
        {"NetworkMap.level length-delimited fails the SyncReply", decodes<net::SyncReply>,
         bytes({0x12, 0x06, 0x0a, 0x00, 0x42, 0x02, 0x01, 0x02}), false},
        {"OrbGroupStatus.id length-delimited fails the SyncOrbReply", decodes<cli::SyncOrbReply>,
         bytes({0x0a, 0x06, 0x12, 0x04, 0x0a, 0x02, 0x07, 0x07}), false},
        {"SyncOrbReply entry id of 4 bytes", decodes<cli::SyncOrbReply>, bytes({0x0a, 0x06, 0x0a, 0x04, 1, 2, 3, 4}),
         true},
        {"SyncOrbReply entry id of 6 bytes", decodes<cli::SyncOrbReply>,
         bytes({0x0a, 0x08, 0x0a, 0x06, 1, 2, 3, 4, 5, 6}), true},
        {"EndpointLocation.lat not UTF-8", decodes<cli::UpdateEndpointReply>,
         bytes({0x0a, 0x06, 0x12, 0x04, 0x22, 0x02, 0xC3, 0x28}), false},
        {"RegisterReply with unknown tag 9", decodes<auth::RegisterReply>, bytes({0x0a, 0x01, 't', 0x48, 0x01}), true},
        {"RegisterReply.expire length-delimited", decodes<auth::RegisterReply>,
         bytes({0x0a, 0x01, 't', 0x12, 0x01, 0x05}), false},
        {"PrepareReply.challenge as a varint", decodes<auth::PrepareReply>, bytes({0x08, 0x01}), false},
        {"RotateReply with content", decodes<cli::RotateReply>, bytes({0x08, 0x01, 0x12, 0x01, 0x00}), true},
        {"Empty with content", decodes<google::protobuf::Empty>, bytes({0x0a, 0x01, 0x00}), true},
        {"truncated length", decodes<net::Network>, bytes({0x0a, 0x05, 1, 2}), false},
        {"truncated varint", decodes<net::SyncReply>, bytes({0x08, 0xFF}), false},
        {"tag 0", decodes<net::Network>, bytes({0x00, 0x01}), false},
        {"Orb tag 2 (not declared) skipped", decodes<orb::OrbGroupsReply>, bytes({0x0a, 0x04, 0x2a, 0x02, 0x10, 0x01}),
         true},
        {"OrbGroup.multi_hop length-delimited", decodes<orb::OrbGroupsReply>, bytes({0x0a, 0x03, 0x22, 0x01, 0x01}),
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.decode(c.wire), c.ok) << c.name;
}

TEST(WireDecoding, MismatchIsNamed) {
    net::SyncReply reply;
    // Field 8 inside the nested map arrives with tag 0x42, length-delimited. The error must give
    // the full path of the inner field, not just the outer reply type.
    auto result = decode_reply(bytes({0x12, 0x06, 0x0a, 0x00, 0x42, 0x02, 0x01, 0x02}), reply);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("api.client.network.NetworkMap.level"), std::string::npos) << result.error();
}

TEST(WireDecoding, ChangeSetPartsKeepPresence) {
    // Tag 5 present and empty; tag 3 absent.
    net::NetworkMap present;
    ASSERT_TRUE(decode_reply(bytes({0x0a, 0x04, 1, 2, 3, 4, 0x2a, 0x00}), present));
    // Presence and emptiness are separate facts: a reader can tell a list sent empty from one not
    // sent at all.
    EXPECT_TRUE(present.has_acl());
    EXPECT_EQ(present.acl().acl_size(), 0);
    EXPECT_FALSE(present.has_dns());

    // A wrapper sent twice: the lists are concatenated in arrival order.
    net::NetworkMap twice;
    ASSERT_TRUE(decode_reply(bytes({0x12, 0x03, 0x0a, 0x01, 'a', 0x12, 0x03, 0x0a, 0x01, 'b'}), twice));
    // ASSERT stops the test here, before the indexed reads below could go out of range.
    ASSERT_EQ(twice.address().address_size(), 2);
    EXPECT_EQ(twice.address().address(0), "a");
    EXPECT_EQ(twice.address().address(1), "b");

    // A singular scalar sent twice keeps the last value.
    net::SyncReply seq;
    ASSERT_TRUE(decode_reply(bytes({0x08, 0x01, 0x08, 0x09}), seq));
    EXPECT_EQ(seq.seq(), 9u);
}

TEST(WireDecoding, SourcePortsPackedAndUnpacked) {
    net::AclRuleItem packed;
    net::AclRuleItem single;
    net::AclRuleItem mixed;
    // The varint bb 03 is 59 + 3 * 128 = 443. Tag 0x22 introduces a packed run with a byte length,
    // while 0x20 precedes a single value; both name field 4 and may be mixed, with arrival order
    // kept.
    ASSERT_TRUE(decode_reply(bytes({0x22, 0x03, 0x50, 0xbb, 0x03}), packed));
    ASSERT_TRUE(decode_reply(bytes({0x20, 0x50, 0x20, 0xbb, 0x03}), single));
    ASSERT_TRUE(decode_reply(bytes({0x20, 0x50, 0x22, 0x02, 0xbb, 0x03}), mixed));
    const std::vector<std::uint32_t> expected{80, 443};
    for (const auto* m : {&packed, &single, &mixed})
        EXPECT_EQ(std::vector<std::uint32_t>(m->source_ports().begin(), m->source_ports().end()), expected);
}

TEST(WireDecoding, ThirtyTwoBitFieldsKeepLowBits) {
    // OrbLatency.latency sent as the varint of 2^32 + 5.
    orb::OrbLatency latency;
    // The first byte gives 5 and the fifth gives 16 * 2^28 = 2^32. The oversized value is not
    // refused; its upper bits are dropped.
    ASSERT_TRUE(decode_reply(bytes({0x18, 0x85, 0x80, 0x80, 0x80, 0x10}), latency));
    EXPECT_EQ(latency.latency(), 5u);
}

}  // namespace
