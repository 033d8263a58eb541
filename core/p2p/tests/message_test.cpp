/*
 * Checks the CBOR form of binding messages: the exact bytes written, and what the reader accepts,
 * skips or refuses. Two fixed hex vectors, one request and one response, anchor both directions,
 * and later tests splice their bytes into inputs of their own. Other inputs come from a small
 * builder that writes whatever it is told, valid or not, so that the reader is not tested against
 * its own writer. Errors are checked through read, which gives the bare kind and text, or through
 * decode, which puts a fixed prefix before the text.
 */
#include "tarnwick_core/p2p/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tarnwick_core::p2p::message;
namespace ip = boost::asio::ip;
using Bytes = std::vector<std::uint8_t>;

// Takes two digits at a time, so "a26e" gives 0xA2, 0x6E. An odd last digit is dropped without an
// error.
Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// A small CBOR builder for hand-made inputs, independent of the library's writer.
struct Cbor {
    // Holds the bytes written so far. The helpers return the builder itself, so calls chain and a
    // test takes the bytes at the end.
    Bytes b;
    // Writes a CBOR head: the major type goes in the top three bits, and the low five hold either
    // a value below 24 or a code for the width that follows. For example, u(3479) gives 0x19,
    // 0x0D, 0x97.
    Cbor& head(int major, std::uint64_t v) {
        const auto m = static_cast<std::uint8_t>(major << 5);
        if (v < 24) {
            b.push_back(static_cast<std::uint8_t>(m | v));
        } else {
            // Picks the shortest width that fits, as the fixed vectors also do: 255 takes one
            // byte, 256 two and 1ULL << 32 eight.
            int n = v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFF ? 4 : 8;
            b.push_back(static_cast<std::uint8_t>(m | (n == 1 ? 24 : n == 2 ? 25 : n == 4 ? 26 : 27)));
            // The highest byte goes first, as CBOR integers are big-endian.
            for (int i = n - 1; i >= 0; --i)
                b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
        return *this;
    }
    Cbor& u(std::uint64_t v) { return head(0, v); }
    Cbor& t(std::string_view s) {
        // The length counts bytes, not characters, and the content is not checked for UTF-8.
        head(3, s.size());
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Cbor& bytes(std::string_view s) {
        head(2, s.size());
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // The count is of key and value pairs, so map(2) must be followed by four items. Nothing
    // checks this, and some tests declare more than they write to get a cut-off input.
    Cbor& map(std::uint64_t n) { return head(5, n); }
    Cbor& arr(std::uint64_t n) { return head(4, n); }
    Cbor& raw(std::initializer_list<std::uint8_t> r) {
        b.insert(b.end(), r);
        return *this;
    }
    Cbor& f() { return raw({0xF4}); }
    Cbor& null() { return raw({0xF6}); }
    Cbor& undefined() { return raw({0xF7}); }
    // Indefinite-length map and array heads, and the break code that ends them.
    Cbor& imap() { return raw({0xBF}); }
    Cbor& iarr() { return raw({0x9F}); }
    Cbor& brk() { return raw({0xFF}); }
};

// Encodes the value of request_message, with the absent controlled written as null (f6) rather
// than left out. The map head takes one byte, the transaction_id key 15 and its value one, so the
// body entry starts at byte 17, an offset later tests rely on.
const char* kRequestHex =
    "a26e7472616e73616374696f6e5f69640164626f6479a16752657175657374a4687072696f726974791a6e7fffff6d7573655f63616e64"
    "6964617465f46b636f6e74726f6c6c696e67056a636f6e74726f6c6c6564f6";
// Encodes the value of response_message. The address is a map from its family to a pair of octets
// and port, and 192 takes two bytes (18 c0) because it is above 23.
const char* kResponseHex =
    "a26e7472616e73616374696f6e5f69640164626f6479a168526573706f6e7365a2656572726f72006e6d61707065645f6164647265737"
    "3a1625634828418c0000201190d97";

BindMessage request_message() {
    return BindMessage{1, BindRequest{0x6e7fffff, false, 5, std::nullopt}};
}
BindMessage response_message() {
    return BindMessage{1, BindResponse{0, SocketAddr(ip::make_address("192.0.2.1"), 3479)}};
}

TEST(BindMessage, ExactVectorsBothWays) {
    const Bytes req = hex(kRequestHex);
    const Bytes resp = hex(kResponseHex);
    // Checks the lengths first, so that a digit lost from a vector shows up here and not as a
    // puzzling mismatch below.
    ASSERT_EQ(req.size(), 86u);
    ASSERT_EQ(resp.size(), 69u);
    EXPECT_EQ(request_message().to_bytes(), req);
    EXPECT_EQ(response_message().to_bytes(), resp);
    EXPECT_EQ(BindMessage::decode(req), request_message());
    EXPECT_EQ(BindMessage::decode(resp), response_message());

    // encode appends.
    Bytes out = {0x99};
    // The byte already in the buffer must survive: 1 + 86 = 87.
    ASSERT_TRUE(request_message().encode(out));
    EXPECT_EQ(out.size(), 87u);
    EXPECT_EQ(out[0], 0x99);
}

TEST(BindMessage, RoundTripsExtremesAndIpv6) {
    // Uses the largest id and priority. An absent controlling next to a controlled of 0 shows that
    // zero and absent stay distinct.
    BindMessage m{~std::uint64_t{0}, BindRequest{0xFFFFFFFF, true, std::nullopt, 0}};
    const Bytes bytes = m.to_bytes();
    const Bytes id = hex("1bffffffffffffffff");
    // The map head and the 15-byte key fill bytes 0 to 15, so the id is bytes 16 to 24: the head
    // 1b and eight bytes of ff.
    EXPECT_EQ(Bytes(bytes.begin() + 16, bytes.begin() + 25), id) << "after the transaction_id key";
    EXPECT_EQ(BindMessage::decode(bytes), m);

    BindMessage v6{7, BindResponse{487, SocketAddr(ip::make_address("2001:db8::ff"), 65535)}};
    EXPECT_EQ(BindMessage::decode(v6.to_bytes()), v6);
}

TEST(BindMessage, RequestsTakeFreshTransactionIds) {
    const BindRequest req{10, true, 3, std::nullopt};
    const auto a = BindMessage::request(req);
    const auto b = BindMessage::request(req);
    // The two bodies are equal, so the id is all that tells these requests apart. A response
    // carries that id and no copy of the request.
    EXPECT_NE(a.transaction_id, b.transaction_id);
    EXPECT_EQ(std::get<BindRequest>(a.body), req);
}

// {"transaction_id": 1, "body": {"Response": {"error": 0, "mapped_address": <addr>}}}
Bytes addr_response(const std::function<void(Cbor&)>& addr) {
    // The callback writes the address value itself. One that writes nothing leaves the input
    // ending right after the key.
    Cbor c;
    c.map(2).t("transaction_id").u(1).t("body").map(1).t("Response").map(2).t("error").u(0).t("mapped_address");
    addr(c);
    return c.b;
}

// {"transaction_id": 9, "body": {<variant key>: <request fields...>}}
Bytes request_with(const std::function<void(Cbor&)>& fields, std::uint64_t nfields, bool byte_key = false) {
    // nfields must equal the number of pairs the callback writes; too high a count would make the
    // reader run into the end of the input. With byte_key the variant's name is a byte string
    // instead of text.
    Cbor c;
    c.map(2).t("transaction_id").u(9).t("body").map(1);
    byte_key ? c.bytes("Request") : c.t("Request");
    c.map(nfields);
    fields(c);
    return c.b;
}

TEST(BindMessage, ReadsKeysInAnyOrderAndSkipsUnknownOnes) {
    Cbor c;
    // The body comes before the transaction id here, and its variant name is a byte string.
    c.map(3).t("body").map(1).bytes("Request").map(4);
    // The unknown extra holds [1, {"x": "yz"}], so skipping it means walking a nested value to its
    // exact end; otherwise use_candidate would be misread.
    c.t("controlled").u(4).t("extra").arr(2).u(1).map(1).t("x").bytes("yz").t("use_candidate").raw({0xF5});
    c.t("priority").u(77);
    c.t("unknown").raw({0xFB, 0, 0, 0, 0, 0, 0, 0, 0});  // a float, skipped
    c.t("transaction_id").u(3);
    c.raw({0xFF, 0x00});  // bytes after the message are ignored
    // body map declared 4 entries: controlled, extra, use_candidate, priority.
    const auto m = BindMessage::decode(c.b);
    ASSERT_TRUE(m) << m.error().to_string();
    // controlling was not written and reads as absent, while the last field read is the
    // transaction id that follows the body.
    EXPECT_EQ(*m, (BindMessage{3, BindRequest{77, true, std::nullopt, 4}}));

    // Missing controlling/controlled read as absent; null too.
    auto absent = BindMessage::decode(request_with([](Cbor& c) { c.t("priority").u(1).t("use_candidate").f(); }, 2));
    ASSERT_TRUE(absent);
    EXPECT_EQ(std::get<BindRequest>(absent->body), (BindRequest{1, false, std::nullopt, std::nullopt}));
    // This input also names its variant with a byte string, which must read the same as text.
    auto with_null = BindMessage::decode(
        request_with([](Cbor& c) { c.t("priority").u(1).t("use_candidate").f().t("controlling").null(); }, 3, true));
    ASSERT_TRUE(with_null) << with_null.error().to_string();
    EXPECT_FALSE(std::get<BindRequest>(with_null->body).controlling);
}

// CBOR's undefined is "no value": it reads as absent where a field may be
// absent, and is refused where a value is needed.
TEST(BindMessage, UndefinedReadsAsAbsentOnlyWhereAbsentIsAllowed) {
    // controlled follows the undefined value, so reading 8 shows that exactly one byte was
    // consumed for it.
    auto read = BindMessage::decode(request_with(
        [](Cbor& c) { c.t("priority").u(1).t("use_candidate").f().t("controlling").undefined().t("controlled").u(8); },
        4));
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(std::get<BindRequest>(read->body), (BindRequest{1, false, std::nullopt, 8}));

    // The last row has no body either, but the bad transaction id is met first and decides the
    // error.
    struct Row {
        const char* label;
        Bytes input;
        std::string text;
    } rows[] = {
        {"undefined use_candidate",
         request_with([](Cbor& c) { c.t("priority").u(1).t("use_candidate").undefined(); }, 2),
         "invalid type: undefined, expected a boolean"},
        {"undefined priority", request_with([](Cbor& c) { c.t("priority").undefined().t("use_candidate").f(); }, 2),
         "invalid type: undefined, expected u32"},
        {"undefined transaction id", Cbor().map(1).t("transaction_id").undefined().b,
         "invalid type: undefined, expected u64"},
    };
    for (const auto& r : rows) {
        auto m = BindMessage::decode(r.input);
        ASSERT_FALSE(m) << r.label;
        EXPECT_EQ(m.error().to_string(), "decode p2p message failed: " + r.text) << r.label;
    }
}

// Other encoders may write maps and arrays with an indefinite length: they read
// as the definite ones do, within the same bounds.
TEST(BindMessage, ReadsIndefiniteLengthMapsAndArrays) {
    // The three breaks close the Request map, the body map and the top map, innermost first.
    Cbor req;
    req.imap().t("transaction_id").u(1).t("body").imap().t("Request").imap();
    req.t("priority").u(0x6e7fffff).t("use_candidate").f().t("controlling").u(5).t("controlled").null();
    req.brk().brk().brk();
    EXPECT_EQ(BindMessage::decode(req.b), request_message());

    // Only the socket address indefinite, the octets in an indefinite array.
    Cbor resp;
    resp.map(2).t("transaction_id").u(1).t("body").map(1).t("Response").map(2).t("error").u(0);
    // The first break ends the four octets. After the port, one break ends the pair and the last
    // ends the address map.
    resp.t("mapped_address").imap().t("V4").iarr().iarr().u(192).u(0).u(2).u(1).brk().u(3479).brk().brk();
    EXPECT_EQ(BindMessage::decode(resp.b), response_message());

    Cbor v6;
    v6.map(2).t("transaction_id").u(7).t("body").map(1).t("Response").imap().t("error").u(487);
    v6.t("mapped_address").map(1).t("V6").arr(2).iarr();
    // Writes fifteen octets, 0x20 and fourteen zeros; the 0xff below is the sixteenth, which gives
    // 2000::ff. The last break then closes the Response map, as the address map and the pair have
    // definite lengths.
    for (int i = 0; i < 15; ++i)
        v6.u(i == 0 ? 0x20 : 0);
    v6.u(0xff).brk().u(65535).brk();
    const BindMessage want{7, BindResponse{487, SocketAddr(ip::make_address("2000::ff"), 65535)}};
    EXPECT_EQ(BindMessage::decode(v6.b), want);

    // Unknown fields of indefinite length are skipped, nested or not; bytes
    // after the message are ignored.
    Cbor junk;
    // The unknown value is [{"x": []}, 1, {"y": []}], with only the map around "y" of definite
    // length. Its last break must end the junk array and not the top map.
    junk.imap().t("junk").iarr().imap().t("x").iarr().brk().brk().u(1).map(1).t("y").iarr().brk().brk();
    const Bytes rest = hex(kRequestHex);
    // Leaves out the request's own map head, so its entries become members of the open map.
    junk.b.insert(junk.b.end(), rest.begin() + 1, rest.end());  // the request's two entries
    // The first break ends the message, and the 0xFF after it is never read as part of it.
    junk.brk().raw({0xFF});
    EXPECT_EQ(BindMessage::decode(junk.b), request_message());
}

TEST(BindMessage, IndefiniteLengthsKeepTheBoundsAndLengths) {
    // Builds a message with an unknown field of the given number of nested arrays. The request's
    // bytes from 17 on supply the body, so only the nesting can make it fail.
    const auto nested_junk = [](int levels) {
        Cbor c;
        c.map(3).t("transaction_id").u(1).t("junk");
        for (int i = 0; i < levels; ++i)
            c.iarr();
        for (int i = 0; i < levels; ++i)
            c.brk();
        const Bytes rest = hex(kRequestHex);
        c.b.insert(c.b.end(), rest.begin() + 17, rest.end());
        return c.b;
    };
    EXPECT_TRUE(BindMessage::read(nested_junk(255))) << "256 levels with the top map";

    // Offsets in the texts count from the first byte of input. In "break in place of a value" the
    // map head is byte 0 and the key bytes 1 to 15, so the break is at 16. Where a length is
    // indefinite the reader has to count what it finds: five octets or a third tuple element are
    // reported with their real number, even if the extra element is itself a map.
    struct Row {
        const char* label;
        Bytes input;
        DecodeError::Kind kind;
        std::string text;  // empty: any text
    } rows[] = {
        {"257 levels", nested_junk(256), DecodeError::Kind::TooDeep, ""},
        {"no break", Cbor().imap().t("transaction_id").u(1).b, DecodeError::Kind::Eof, "unexpected end of input"},
        {"skipped array without its break", Cbor().map(1).t("junk").iarr().u(1).u(2).b, DecodeError::Kind::Eof,
         "unexpected end of input"},
        {"break in place of a value", Cbor().imap().t("transaction_id").brk().b, DecodeError::Kind::Malformed,
         "unexpected break at offset 16"},
        {"break in place of a map value", Cbor().map(1).t("junk").imap().t("x").brk().b, DecodeError::Kind::Malformed,
         "unexpected break at offset 9"},
        {"break alone", Cbor().brk().b, DecodeError::Kind::Malformed, "unexpected break at offset 0"},
        {"indefinite byte string", Cbor().map(1).t("junk").raw({0x5F, 0x41, 'a', 0xFF}).b,
         DecodeError::Kind::Indefinite, ""},
        {"empty body", Cbor().map(2).t("transaction_id").u(1).t("body").imap().brk().b,
         DecodeError::Kind::InvalidLength, "invalid length 0, expected map with a single key"},
        {"body of two variants",
         [] {
             Cbor c;
             c.map(2).t("transaction_id").u(1).t("body").imap().t("Request").map(2);
             c.t("priority").u(1).t("use_candidate").f().t("Response").u(0).brk();
             return c.b;
         }(),
         DecodeError::Kind::InvalidLength, "invalid length 2, expected map with a single key"},
        {"three octets", addr_response([](Cbor& c) { c.map(1).t("V4").arr(2).iarr().u(1).u(2).u(3).brk().u(4); }),
         DecodeError::Kind::InvalidLength, "invalid length 3, expected an array of 4 octets"},
        {"five octets",
         addr_response([](Cbor& c) { c.map(1).t("V4").arr(2).iarr().u(1).u(2).u(3).u(4).u(5).brk().u(4); }),
         DecodeError::Kind::InvalidLength, "invalid length 5, expected an array of 4 octets"},
        {"tuple of one", addr_response([](Cbor& c) { c.map(1).t("V4").iarr().arr(4).u(1).u(2).u(3).u(4).brk(); }),
         DecodeError::Kind::InvalidLength, "invalid length 1, expected tuple of 2 elements"},
        {"tuple of three",
         addr_response([](Cbor& c) { c.map(1).t("V4").iarr().arr(4).u(1).u(2).u(3).u(4).u(5).imap().brk().brk(); }),
         DecodeError::Kind::InvalidLength, "invalid length 3, expected tuple of 2 elements"},
        {"address of two families",
         addr_response([](Cbor& c) { c.imap().t("V4").arr(2).arr(4).u(1).u(2).u(3).u(4).u(5).t("V6").u(0).brk(); }),
         DecodeError::Kind::InvalidLength, "invalid length 2, expected map with a single key"},
    };
    for (const auto& r : rows) {
        auto m = BindMessage::read(r.input);
        ASSERT_FALSE(m) << r.label;
        EXPECT_EQ(m.error().kind(), r.kind) << r.label << ": " << m.error().text();
        // Rows without a text fix only the kind of error, so their wording may change freely.
        if (!r.text.empty()) {
            EXPECT_EQ(m.error().text(), r.text) << r.label;
        }
    }
}

TEST(BindMessage, LimitsAtTheirEdges) {
    // Puts a value of the caller's choice under an unknown key of an otherwise valid request,
    // which shows that the limits also hold for values that are skipped.
    const auto unknown_value = [](const std::function<void(Cbor&)>& value) {
        Cbor c;
        c.map(3).t("transaction_id").u(1).t("junk");
        value(c);
        Bytes rest = hex(kRequestHex);
        // append "body" entry from the request vector (after its transaction id).
        c.b.insert(c.b.end(), rest.begin() + 17, rest.end());
        return c.b;
    };
    const auto nested = [](int levels) {
        // Captures levels by value, since the returned function runs after this parameter is gone.
        return [levels](Cbor& c) {
            for (int i = 0; i < levels; ++i)
                c.arr(1);
            c.u(0);
        };
    };
    // 4096 bytes is the longest string accepted; the first row below is one byte longer.
    EXPECT_TRUE(BindMessage::read(unknown_value([](Cbor& c) { c.t(std::string(4096, 'a')); })));
    EXPECT_TRUE(BindMessage::read(unknown_value(nested(255)))) << "256 levels with the top map";

    // Tags count as levels just as arrays do: 256 of them inside the top map make 257. The huge
    // count has no items behind it and must end as Eof, so the declared number cannot be taken as
    // proof that the items exist.
    struct Row {
        const char* label;
        Bytes input;
        DecodeError::Kind kind;
    } rows[] = {
        {"4097-byte string", unknown_value([](Cbor& c) { c.bytes(std::string(4097, 'a')); }),
         DecodeError::Kind::TooLong},
        {"4097-byte key", Cbor().map(1).t(std::string(4097, 'k')).b, DecodeError::Kind::TooLong},
        {"257 levels", unknown_value(nested(256)), DecodeError::Kind::TooDeep},
        {"257 levels of tags", unknown_value([](Cbor& c) {
             for (int i = 0; i < 256; ++i)
                 c.head(6, 1);
             c.u(0);
         }),
         DecodeError::Kind::TooDeep},
        {"indefinite text string", unknown_value([](Cbor& c) {
             c.raw({0x7F, 0x61, 'a', 0xFF});
         }),
         DecodeError::Kind::Indefinite},
        {"indefinite top map without a body", hex("bf6e7472616e73616374696f6e5f696401ff"),
         DecodeError::Kind::MissingField},
        {"huge count without items", Cbor().map(1).t("junk").arr(~std::uint64_t{0}).b, DecodeError::Kind::Eof},
        {"empty input", Bytes{}, DecodeError::Kind::Eof},
    };
    for (const auto& r : rows) {
        auto m = BindMessage::read(r.input);
        ASSERT_FALSE(m) << r.label;
        EXPECT_EQ(m.error().kind(), r.kind) << r.label << ": " << m.error().text();
    }
}

TEST(BindMessage, DecodeErrorTexts) {
    // Several rows stop early, and that order is part of what is checked. An empty map names
    // transaction_id although the body is missing too, and a body declared with two entries is
    // refused by its count, since no entry follows to be read. In the UTF-8 row, 0xC3 at offset 2
    // needs a continuation byte and 0x28 is not one.
    struct Row {
        const char* label;
        Bytes input;
        std::string text;
    } rows[] = {
        {"missing priority", request_with([](Cbor& c) { c.t("use_candidate").f(); }, 1), "missing field `priority`"},
        {"missing use_candidate", request_with([](Cbor& c) { c.t("priority").u(1); }, 1),
         "missing field `use_candidate`"},
        {"missing transaction_id", Cbor().map(0).b, "missing field `transaction_id`"},
        {"missing mapped_address",
         Cbor().map(2).t("transaction_id").u(1).t("body").map(1).t("Response").map(1).t("error").u(0).b,
         "missing field `mapped_address`"},
        {"body Ping", Cbor().map(2).t("transaction_id").u(1).t("body").map(1).t("Ping").map(0).b,
         "unknown variant `Ping`, expected `Request` or `Response`"},
        {"priority above u32", request_with([](Cbor& c) { c.t("priority").u(1ULL << 32).t("use_candidate").f(); }, 2),
         "invalid value: integer `4294967296`, expected u32"},
        {"duplicate priority",
         request_with([](Cbor& c) { c.t("priority").u(1).t("priority").u(2).t("use_candidate").f(); }, 3),
         "duplicate field `priority`"},
        {"duplicate byte-string key",
         request_with([](Cbor& c) { c.t("priority").u(1).bytes("priority").u(2).t("use_candidate").f(); }, 3),
         "duplicate field `priority`"},
        {"use_candidate as integer", request_with([](Cbor& c) { c.t("priority").u(1).t("use_candidate").u(1); }, 2),
         "invalid type: unsigned integer, expected a boolean"},
        {"record as array", Cbor().arr(2).u(1).map(0).b, "invalid type: array, expected struct BindMessage"},
        {"negative transaction id", Cbor().map(1).t("transaction_id").raw({0x20}).b,
         "invalid type: negative integer, expected u64"},
        {"body of two variants", Cbor().map(2).t("transaction_id").u(1).t("body").map(2).b,
         "invalid length 2, expected map with a single key"},
        {"mapped_address cut short", addr_response([](Cbor&) {}), "unexpected end of input"},
        {"error above u32",
         Cbor().map(2).t("transaction_id").u(1).t("body").map(1).t("Response").map(1).t("error").u(1ULL << 32).b,
         "invalid value: integer `4294967296`, expected u32"},
        {"three octets", addr_response([](Cbor& c) { c.map(1).t("V4").arr(2).arr(3).u(1).u(2).u(3).u(4); }),
         "invalid length 3, expected an array of 4 octets"},
        {"octet above u8", addr_response([](Cbor& c) { c.map(1).t("V4").arr(2).arr(4).u(256).u(2).u(3).u(4).u(5); }),
         "invalid value: integer `256`, expected u8"},
        {"port above u16", addr_response([](Cbor& c) { c.map(1).t("V4").arr(2).arr(4).u(1).u(2).u(3).u(4).u(65536); }),
         "invalid value: integer `65536`, expected u16"},
        {"unknown address family", addr_response([](Cbor& c) { c.map(1).t("V5").arr(0); }),
         "unknown variant `V5`, expected `V4` or `V6`"},
        {"invalid UTF-8 key", Cbor().map(1).raw({0x62, 0xC3, 0x28}).u(0).b, "invalid UTF-8 in text string at offset 2"},
    };
    for (const auto& r : rows) {
        auto m = BindMessage::decode(r.input);
        ASSERT_FALSE(m) << r.label;
        // decode adds the prefix to the text, so the rows hold only the part that differs.
        EXPECT_EQ(m.error().to_string(), "decode p2p message failed: " + r.text) << r.label;
        EXPECT_EQ(m.error().kind(), tarnwick_core::p2p::error::Error::Kind::Decode);
    }
}

TEST(BindMessage, EveryTruncationFails) {
    for (const char* h : {kRequestHex, kResponseHex}) {
        const Bytes full = hex(h);
        // Runs from the empty input up to one byte short. Even the request without its final null
        // fails, although controlled may be absent, because the map head promised four entries.
        for (std::size_t n = 0; n < full.size(); ++n)
            EXPECT_FALSE(BindMessage::read(std::span(full).first(n))) << n;
    }
}

}  // namespace
