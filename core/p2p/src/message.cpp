/*
 * Encodes and decodes P2P binding messages as CBOR. Writing emits nested maps and arrays into a
 * byte vector, under the same key and variant names the reading side looks for. Reading walks the
 * input once through a Reader, with one function for each nested piece, and hands the first error
 * up through std::expected. Records take their keys in any order, skip unknown ones and reject
 * duplicates, while variants and tuples must hold an exact number of items. Functions that open a
 * container are told its nesting depth, which is checked against the Reader's limit.
 */
#include "tarnwick_core/p2p/message.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cbor.hpp"

namespace tarnwick_core::p2p::message {

using cbor::Head;
using cbor::Major;
using cbor::make_error;
using cbor::Reader;
using Kind = DecodeError::Kind;

template <class T>
using Result = std::expected<T, DecodeError>;

// The text is copied into a fixed buffer and cut to its size, so the error does not depend on the
// caller's string, and a long message loses its end.
DecodeError::DecodeError(Kind kind, std::string_view text) : kind_(kind) {
    len_ = std::min(text.size(), text_.size());
    std::memcpy(text_.data(), text.data(), len_);
}

// ---- writing

namespace {

void write_address(std::vector<std::uint8_t>& out, const SocketAddr& a) {
    using cbor::write_head;
    write_head(out, Major::Map, 1);
    const auto ip = a.address();
    cbor::write_text(out, ip.is_v4() ? "V4" : "V6");
    write_head(out, Major::Array, 2);
    if (ip.is_v4()) {
        const auto b = ip.to_v4().to_bytes();
        write_head(out, Major::Array, b.size());
        for (auto octet : b)
            cbor::write_uint(out, octet);
    } else {
        const auto b = ip.to_v6().to_bytes();
        write_head(out, Major::Array, b.size());
        for (auto octet : b)
            cbor::write_uint(out, octet);
    }
    cbor::write_uint(out, a.port());
}

// An absent value is written as null and not left out, so the entry count announced by the
// enclosing map stays the same.
void write_optional(std::vector<std::uint8_t>& out, const std::optional<std::uint64_t>& v) {
    if (v)
        cbor::write_uint(out, *v);
    else
        cbor::write_simple(out, cbor::kNull);
}

}  // namespace

// Each count given to write_head must equal the number of entries that follow, because a CBOR map
// of definite length has no end mark. A new field therefore needs its map's count raised as well.
// out is not cleared first.
void BindMessage::write(std::vector<std::uint8_t>& out) const {
    using cbor::write_head;
    using cbor::write_text;
    using cbor::write_uint;
    write_head(out, Major::Map, 2);
    write_text(out, "transaction_id");
    write_uint(out, transaction_id);
    write_text(out, "body");
    write_head(out, Major::Map, 1);
    if (const auto* req = std::get_if<BindRequest>(&body)) {
        write_text(out, "Request");
        write_head(out, Major::Map, 4);
        write_text(out, "priority");
        write_uint(out, req->priority);
        write_text(out, "use_candidate");
        cbor::write_bool(out, req->use_candidate);
        write_text(out, "controlling");
        write_optional(out, req->controlling);
        write_text(out, "controlled");
        write_optional(out, req->controlled);
    } else {
        const auto& resp = std::get<BindResponse>(body);
        write_text(out, "Response");
        write_head(out, Major::Map, 2);
        write_text(out, "error");
        write_uint(out, resp.error);
        write_text(out, "mapped_address");
        write_address(out, resp.mapped_address);
    }
}

std::vector<std::uint8_t> BindMessage::to_bytes() const {
    std::vector<std::uint8_t> out;
    write(out);
    return out;
}

// Gives the request a random 64-bit transaction id. The id is filled byte by byte in memory, where
// byte order does not matter for a random value.
BindMessage BindMessage::request(BindRequest req) {
    std::uint64_t id = 0;
    auto* p = reinterpret_cast<unsigned char*>(&id);
    std::size_t got = 0;
    // Requests of up to 256 bytes are not cut short once the generator is
    // seeded; only a signal can interrupt the wait for the first seeding.
    while (got < sizeof id) {
        // Continues behind the bytes already received: after 3 of the 8, it asks for the remaining
        // 5.
        const ssize_t n = ::getrandom(p + got, sizeof id - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
    }
    return BindMessage{id, std::move(req)};
}

// ---- reading

namespace {

// The name of a map key: text or byte string; nothing for any other key (read
// and ignored like an unknown name).
Result<std::optional<std::span<const std::uint8_t>>> read_key(Reader& r, std::size_t depth) {
    auto h = r.head();
    if (!h)
        return std::unexpected(h.error());
    if (h->major == Major::Text || h->major == Major::Bytes) {
        auto content = r.string_content(*h);
        if (!content)
            return std::unexpected(content.error());
        return *content;
    }
    // Only the head of the key has been read so far. Its remaining content must be consumed too,
    // or the caller would take part of the key for the value.
    if (auto s = r.skip_rest(*h, depth); !s)
        return std::unexpected(s.error());
    return std::nullopt;
}

// An absent key equals no name, so a key that is not a string ends up in the skip branch of the
// record loops.
bool is(const std::optional<std::span<const std::uint8_t>>& key, std::string_view name) {
    return key &&
           std::ranges::equal(*key, name, [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

// Reads past the value of an unknown key, so that the next read_key starts at a key again.
Result<void> skip(Reader& r, std::size_t depth) {
    auto h = r.head();
    if (!h)
        return std::unexpected(h.error());
    return r.skip_rest(*h, depth);
}

// The head of a map or array at `depth` (a record, a variant or a tuple);
// its entries are read while Reader::more says so.
Result<Head> open(Reader& r, std::size_t depth, Major major, std::string_view expected) {
    // The depth is checked before anything is read, so an item nested too deep fails for its depth
    // and not for its type.
    if (auto d = Reader::check_depth(depth); !d)
        return std::unexpected(d.error());
    auto h = r.head();
    if (!h)
        return std::unexpected(h.error());
    if (h->major != major)
        return std::unexpected(cbor::invalid_type(*h, expected));
    return *h;
}

DecodeError wrong_length(std::uint64_t n, std::string_view expected) {
    return make_error(Kind::InvalidLength, "invalid length {}, expected {}", n, expected);
}

// A map or array at `depth` that must hold exactly `len` items: a definite
// one is checked at once, an indefinite one item by item (`item`) and at its
// end (`close`).
struct Fixed {
    Head head;
    std::size_t depth = 0;
    std::uint64_t len = 0;
    std::string_view expected;

    // i is the number of items read so far, and so the length to report when an indefinite
    // container ends early: octets that stop after 2 of 4 give "invalid length 2, expected an
    // array of 4 octets".
    Result<void> item(Reader& r, std::uint64_t i) const {
        if (head.indefinite && !r.more(head, i))
            return std::unexpected(wrong_length(i, expected));
        return {};
    }
    // A definite container was already settled in open_fixed. An indefinite one is asked for an
    // item past len, and if there is one, finish supplies the count for the error.
    Result<void> close(Reader& r) const {
        if (!head.indefinite || !r.more(head, len))
            return {};
        auto n = r.finish(head, len, depth);
        if (!n)
            return std::unexpected(n.error());
        return std::unexpected(wrong_length(*n, expected));
    }
};

// The two texts serve two failures: `what` names the type when the major type is wrong, `expected`
// describes the size when the length is.
Result<Fixed> open_fixed(Reader& r, std::size_t depth, Major major, std::uint64_t len, std::string_view what,
                         std::string_view expected) {
    auto h = open(r, depth, major, what);
    if (!h)
        return std::unexpected(h.error());
    // A definite count is refused before any item is read: a pair announced with 3 elements fails
    // here, 3 against 2.
    if (!h->indefinite && h->arg != len)
        return std::unexpected(wrong_length(h->arg, expected));
    return Fixed{*h, depth, len, expected};
}

Result<Fixed> open_array(Reader& r, std::size_t depth, std::uint64_t len, std::string_view expected) {
    return open_fixed(r, depth, Major::Array, len, expected, expected);
}

// max is inclusive and lets callers narrow the result without loss: with 0xFFFF, port 65535 passes
// and 65536 is an invalid value. A negative integer has a different major type in CBOR and fails
// as a type error.
Result<std::uint64_t> read_uint(Reader& r, std::uint64_t max, std::string_view expected) {
    auto h = r.head();
    if (!h)
        return std::unexpected(h.error());
    if (h->major != Major::Unsigned)
        return std::unexpected(cbor::invalid_type(*h, expected));
    if (h->arg > max)
        return std::unexpected(
            make_error(Kind::InvalidValue, "invalid value: integer `{}`, expected {}", h->arg, expected));
    return h->arg;
}

Result<bool> read_bool(Reader& r) {
    auto h = r.head();
    if (!h)
        return std::unexpected(h.error());
    // In CBOR, floats share this major type and are told apart by info 25 to 27. Without the info
    // test, a float whose argument happened to equal kFalse or kTrue would pass as a boolean.
    if (h->major == Major::Simple && h->info < 24 && (h->arg == cbor::kFalse || h->arg == cbor::kTrue))
        return h->arg == cbor::kTrue;
    return std::unexpected(cbor::invalid_type(*h, "a boolean"));
}

// An optional u64: null (or undefined) reads as absent.
Result<std::optional<std::uint64_t>> read_optional_u64(Reader& r) {
    auto h = r.head();
    if (!h)
        return std::unexpected(h.error());
    // Takes the same info test as read_bool. The nullopt returned here is a success holding an
    // empty optional, not an error.
    if (h->major == Major::Simple && h->info < 24 && (h->arg == cbor::kNull || h->arg == cbor::kUndefined))
        return std::nullopt;
    if (h->major != Major::Unsigned)
        return std::unexpected(cbor::invalid_type(*h, "option"));
    return h->arg;
}

DecodeError missing(std::string_view field) {
    return make_error(Kind::MissingField, "missing field `{}`", field);
}
DecodeError duplicate(std::string_view field) {
    return make_error(Kind::DuplicateField, "duplicate field `{}`", field);
}

// A variant: a map of exactly one entry whose key names it. Gives the index of
// the name in `names`; once the value is read, `map.close` ends the variant.
struct Variant {
    std::size_t index = 0;
    Fixed map;
};

// On success the reader stands just before the variant's value; the caller reads that value and
// then closes `map`. The index follows the order of `names`: with `Request` and `Response`, the
// key `Response` gives 1.
Result<Variant> open_variant(Reader& r, std::size_t depth, std::string_view what,
                             std::span<const std::string_view> names, std::string_view expected_names) {
    auto map = open_fixed(r, depth, Major::Map, 1, what, "map with a single key");
    if (!map)
        return std::unexpected(map.error());
    // An indefinite map may turn out to be empty, which open_fixed cannot tell. Without this check
    // its end mark would be read as the variant's name.
    if (auto first = map->item(r, 0); !first)
        return std::unexpected(first.error());
    auto h = r.head();
    if (!h)
        return std::unexpected(h.error());
    if (h->major != Major::Text && h->major != Major::Bytes)
        return std::unexpected(cbor::invalid_type(*h, "variant identifier"));
    auto name = r.string_content(*h);
    if (!name)
        return std::unexpected(name.error());
    for (std::size_t i = 0; i < names.size(); ++i)
        if (is(*name, names[i]))
            return Variant{i, *map};
    return std::unexpected(
        make_error(Kind::UnknownVariant, "unknown variant `{}`, expected {}", cbor::printable(*name), expected_names));
}

// Reads the form write_address produces: the variant at `depth`, the pair one level below and the
// octets two below. Before each element the container is asked through item, and after its last
// one it is closed, since an indefinite container may end too soon or run on.
Result<SocketAddr> read_address(Reader& r, std::size_t depth) {
    static constexpr std::string_view kNames[] = {"V4", "V6"};
    auto variant = open_variant(r, depth, "enum SocketAddr", kNames, "`V4` or `V6`");
    if (!variant)
        return std::unexpected(variant.error());
    const bool v4 = variant->index == 0;
    auto tuple = open_array(r, depth + 1, 2, "tuple of 2 elements");
    if (!tuple)
        return std::unexpected(tuple.error());
    if (auto first = tuple->item(r, 0); !first)
        return std::unexpected(first.error());
    const std::size_t octets = v4 ? 4 : 16;
    auto list = open_array(r, depth + 2, octets, v4 ? "an array of 4 octets" : "an array of 16 octets");
    if (!list)
        return std::unexpected(list.error());
    // Sized for IPv6; an IPv4 address fills only the first four bytes.
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < octets; ++i) {
        if (auto item = list->item(r, i); !item)
            return std::unexpected(item.error());
        auto octet = read_uint(r, 0xFF, "u8");
        if (!octet)
            return std::unexpected(octet.error());
        bytes[i] = static_cast<unsigned char>(*octet);
    }
    // The octets must be closed before the port is read: in an indefinite list, the end mark
    // stands between the last octet and the port.
    if (auto end = list->close(r); !end)
        return std::unexpected(end.error());
    if (auto second = tuple->item(r, 1); !second)
        return std::unexpected(second.error());
    auto port = read_uint(r, 0xFFFF, "u16");
    if (!port)
        return std::unexpected(port.error());
    // The pair is closed before the map around it, the order in which their ends stand in the
    // input.
    for (const Fixed* done : {&*tuple, &variant->map})
        if (auto end = done->close(r); !end)
            return std::unexpected(end.error());
    const auto p = static_cast<std::uint16_t>(*port);
    if (v4) {
        const boost::asio::ip::address_v4 ip({bytes[0], bytes[1], bytes[2], bytes[3]});
        return SocketAddr(ip, p);
    }
    return SocketAddr(boost::asio::ip::address_v6(bytes), p);
}

// priority and use_candidate are required. controlling and controlled may be missing, which gives
// the same result as null.
Result<BindRequest> read_request(Reader& r, std::size_t depth) {
    auto record = open(r, depth, Major::Map, "struct BindRequest");
    if (!record)
        return std::unexpected(record.error());
    std::optional<std::uint32_t> priority;
    std::optional<bool> use_candidate;
    // The outer optional records that the key was seen, the inner one holds its value. A
    // controlling key sent twice as null is therefore still a duplicate: after the first, the slot
    // holds an empty inner optional and tests true.
    std::optional<std::optional<std::uint64_t>> controlling, controlled;
    for (std::uint64_t i = 0; r.more(*record, i); ++i) {
        auto key = read_key(r, depth + 1);
        if (!key)
            return std::unexpected(key.error());
        if (is(*key, "priority")) {
            // Tested before the value is read, so a repeated key is reported as a duplicate
            // whatever its value is.
            if (priority)
                return std::unexpected(duplicate("priority"));
            auto v = read_uint(r, 0xFFFFFFFF, "u32");
            if (!v)
                return std::unexpected(v.error());
            priority = static_cast<std::uint32_t>(*v);
        } else if (is(*key, "use_candidate")) {
            if (use_candidate)
                return std::unexpected(duplicate("use_candidate"));
            auto v = read_bool(r);
            if (!v)
                return std::unexpected(v.error());
            use_candidate = *v;
        } else if (is(*key, "controlling") || is(*key, "controlled")) {
            const bool ing = is(*key, "controlling");
            // Binding to the matching slot lets both keys share one duplicate test and one read.
            auto& slot = ing ? controlling : controlled;
            if (slot)
                return std::unexpected(duplicate(ing ? "controlling" : "controlled"));
            auto v = read_optional_u64(r);
            if (!v)
                return std::unexpected(v.error());
            slot = *v;
        } else if (auto s = skip(r, depth + 1); !s) {
            return std::unexpected(s.error());
        }
    }
    // Keys come in any order, so a field is known to be missing only once the map has ended.
    if (!priority)
        return std::unexpected(missing("priority"));
    if (!use_candidate)
        return std::unexpected(missing("use_candidate"));
    return BindRequest{*priority, *use_candidate, controlling.value_or(std::nullopt),
                       controlled.value_or(std::nullopt)};
}

// Follows the same loop as read_request, but both keys are required. mapped_address is a container
// and is given its own depth; error is a plain integer and needs none.
Result<BindResponse> read_response(Reader& r, std::size_t depth) {
    auto record = open(r, depth, Major::Map, "struct BindResponse");
    if (!record)
        return std::unexpected(record.error());
    std::optional<std::uint32_t> error;
    std::optional<SocketAddr> mapped;
    for (std::uint64_t i = 0; r.more(*record, i); ++i) {
        auto key = read_key(r, depth + 1);
        if (!key)
            return std::unexpected(key.error());
        if (is(*key, "error")) {
            if (error)
                return std::unexpected(duplicate("error"));
            auto v = read_uint(r, 0xFFFFFFFF, "u32");
            if (!v)
                return std::unexpected(v.error());
            error = static_cast<std::uint32_t>(*v);
        } else if (is(*key, "mapped_address")) {
            if (mapped)
                return std::unexpected(duplicate("mapped_address"));
            auto v = read_address(r, depth + 1);
            if (!v)
                return std::unexpected(v.error());
            mapped = *v;
        } else if (auto s = skip(r, depth + 1); !s) {
            return std::unexpected(s.error());
        }
    }
    if (!error)
        return std::unexpected(missing("error"));
    if (!mapped)
        return std::unexpected(missing("mapped_address"));
    return BindResponse{*error, *mapped};
}

Result<BindBody> read_body(Reader& r, std::size_t depth) {
    static constexpr std::string_view kNames[] = {"Request", "Response"};
    auto variant = open_variant(r, depth, "enum BindBody", kNames, "`Request` or `Response`");
    if (!variant)
        return std::unexpected(variant.error());
    std::optional<BindBody> body;
    // Index 0 means Request only through the order of kNames, so reordering the names would swap
    // the two readers.
    if (variant->index == 0) {
        auto req = read_request(r, depth + 1);
        if (!req)
            return std::unexpected(req.error());
        body = *req;
    } else {
        auto resp = read_response(r, depth + 1);
        if (!resp)
            return std::unexpected(resp.error());
        body = *resp;
    }
    // A surplus second entry can be seen only after the first value has been consumed, so the
    // variant is closed here and not earlier.
    if (auto end = variant->map.close(r); !end)
        return std::unexpected(end.error());
    // Set on both branches, since a failed read has already returned.
    return *body;
}

}  // namespace

std::expected<BindMessage, DecodeError> BindMessage::read(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    // Depth counts containers from the outermost: the message map is 1, the body variant 2, the
    // request or response record 3, the mapped_address variant 4, its pair 5 and the octets 6.
    constexpr std::size_t depth = 1;
    auto record = open(r, depth, Major::Map, "struct BindMessage");
    if (!record)
        return std::unexpected(record.error());
    std::optional<std::uint64_t> transaction_id;
    std::optional<BindBody> body;
    for (std::uint64_t i = 0; r.more(*record, i); ++i) {
        auto key = read_key(r, depth + 1);
        if (!key)
            return std::unexpected(key.error());
        if (is(*key, "transaction_id")) {
            if (transaction_id)
                return std::unexpected(duplicate("transaction_id"));
            // With the largest u64 as max the range test cannot fail, so any unsigned integer is
            // accepted as an id, zero included.
            auto v = read_uint(r, ~std::uint64_t{0}, "u64");
            if (!v)
                return std::unexpected(v.error());
            transaction_id = *v;
        } else if (is(*key, "body")) {
            if (body)
                return std::unexpected(duplicate("body"));
            auto v = read_body(r, depth + 1);
            if (!v)
                return std::unexpected(v.error());
            body = *v;
        } else if (auto s = skip(r, depth + 1); !s) {
            return std::unexpected(s.error());
        }
    }
    // With both keys missing, transaction_id is the one reported, so an empty map gives "missing
    // field `transaction_id`".
    if (!transaction_id)
        return std::unexpected(missing("transaction_id"));
    if (!body)
        return std::unexpected(missing("body"));
    return BindMessage{*transaction_id, *body};
}

}  // namespace tarnwick_core::p2p::message
