/*
 * Builds netlink requests and takes received datagrams apart. MessageBuilder gathers a body from
 * raw bytes and attributes, each padded to 4 bytes, and finish puts the message header in front
 * once the total length is known. On the way back split_messages cuts a datagram into messages,
 * parse_attributes cuts a payload into attributes, and the small readers decode single values.
 * Lengths are checked against the bytes left before use, and a wrong one makes the whole call fail
 * as Malformed, except in attr_addr, which gives no value.
 */
#include "os/netlink.hpp"

#include <linux/netlink.h>

#include <cstring>

namespace os::netlink {

namespace {

// Rounds up to a multiple of 4: 9 becomes 12, 8 stays 8.
constexpr std::size_t align4(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

route::Error malformed() {
    return route::Error::of(route::ErrorKind::Malformed);
}

// Copies the bytes because p may not be aligned for T; the caller must have checked that sizeof(T)
// bytes are there.
template <class T>
T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

MessageBuilder::MessageBuilder(std::uint16_t type, std::uint16_t flags) : type_(type), flags_(flags) {}

MessageBuilder& MessageBuilder::raw(std::span<const std::uint8_t> bytes) {
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    body_.resize(align4(body_.size()), 0);
    return *this;
}

MessageBuilder& MessageBuilder::attr(std::uint16_t type, std::span<const std::uint8_t> data) {
    nlattr a{};
    // The length counts the 4-byte header and the data but not the padding: "eth0" with its zero
    // gives 9, and the body grows by 12.
    a.nla_len = static_cast<std::uint16_t>(sizeof(nlattr) + data.size());
    a.nla_type = type;
    const auto* p = reinterpret_cast<const std::uint8_t*>(&a);
    body_.insert(body_.end(), p, p + sizeof a);
    body_.insert(body_.end(), data.begin(), data.end());
    body_.resize(align4(body_.size()), 0);
    return *this;
}

MessageBuilder& MessageBuilder::attr_u32(std::uint16_t type, std::uint32_t value) {
    return attr(type, std::span(reinterpret_cast<const std::uint8_t*>(&value), sizeof value));
}

MessageBuilder& MessageBuilder::attr_str(std::uint16_t type, std::string_view text) {
    Bytes data(text.begin(), text.end());
    // The terminating zero is part of the attribute's length.
    data.push_back(0);
    return attr(type, data);
}

MessageBuilder& MessageBuilder::attr_addr(std::uint16_t type, const boost::asio::ip::address& addr) {
    if (addr.is_v4()) {
        const auto b = addr.to_v4().to_bytes();
        return attr(type, b);
    }
    const auto b = addr.to_v6().to_bytes();
    return attr(type, b);
}

// GCC 12 at -O2 reports -Warray-bounds and -Wstringop-overread for the vector
// insert below (its memcpy of the body into the grown buffer, seen against the
// old 16-byte size): false positives of the compiler's inlining, silenced for
// this one function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
Bytes MessageBuilder::finish(std::uint32_t seq) const {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<std::uint32_t>(sizeof h + body_.size());
    h.nlmsg_type = type_;
    h.nlmsg_flags = flags_;
    h.nlmsg_seq = seq;
    h.nlmsg_pid = 0;
    Bytes out(sizeof h);
    std::memcpy(out.data(), &h, sizeof h);
    out.insert(out.end(), body_.begin(), body_.end());
    return out;
}
#pragma GCC diagnostic pop

std::expected<std::vector<Message>, route::Error> split_messages(std::span<const std::uint8_t> datagram) {
    std::vector<Message> out;
    std::size_t at = 0;
    while (at < datagram.size()) {
        if (datagram.size() - at < sizeof(nlmsghdr))
            return std::unexpected(malformed());
        const auto h = load<nlmsghdr>(datagram.data() + at);
        // The length must cover its own header, or the loop could stop advancing, and must not
        // reach beyond the datagram.
        if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > datagram.size() - at)
            return std::unexpected(malformed());
        Message m;
        m.type = h.nlmsg_type;
        m.flags = h.nlmsg_flags;
        m.seq = h.nlmsg_seq;
        m.pid = h.nlmsg_pid;
        m.payload.assign(datagram.begin() + static_cast<std::ptrdiff_t>(at + sizeof h),
                         datagram.begin() + static_cast<std::ptrdiff_t>(at + h.nlmsg_len));
        out.push_back(std::move(m));
        // The last message may lack its padding.
        at += std::min<std::size_t>(align4(h.nlmsg_len), datagram.size() - at);
    }
    return out;
}

std::expected<std::vector<Attribute>, route::Error> parse_attributes(std::span<const std::uint8_t> payload,
                                                                     std::size_t header_size) {
    if (payload.size() < header_size)
        return std::unexpected(malformed());
    std::vector<Attribute> out;
    // May lie past the end when the payload is a bare header without its padding; the loop then
    // does not run and the list is empty.
    std::size_t at = align4(header_size);
    while (at < payload.size()) {
        if (payload.size() - at < sizeof(nlattr))
            return std::unexpected(malformed());
        const auto a = load<nlattr>(payload.data() + at);
        if (a.nla_len < sizeof(nlattr) || a.nla_len > payload.size() - at)
            return std::unexpected(malformed());
        // The mask removes the nested and byte-order flag bits, so callers compare plain type
        // numbers.
        out.push_back({static_cast<std::uint16_t>(a.nla_type & NLA_TYPE_MASK),
                       payload.subspan(at + sizeof a, a.nla_len - sizeof a)});
        at += std::min<std::size_t>(align4(a.nla_len), payload.size() - at);
    }
    return out;
}

std::expected<std::uint32_t, route::Error> attr_u32(const Attribute& a) {
    if (a.data.size() != 4)
        return std::unexpected(malformed());
    return load<std::uint32_t>(a.data.data());
}

std::optional<boost::asio::ip::address> attr_addr(const Attribute& a) {
    // Only the length tells the family: 4 bytes are IPv4, 16 are IPv6, and another size gives no
    // address.
    if (a.data.size() == 4) {
        boost::asio::ip::address_v4::bytes_type b;
        std::copy_n(a.data.begin(), 4, b.begin());
        return boost::asio::ip::address_v4(b);
    }
    if (a.data.size() == 16) {
        boost::asio::ip::address_v6::bytes_type b;
        std::copy_n(a.data.begin(), 16, b.begin());
        return boost::asio::ip::address_v6(b);
    }
    return std::nullopt;
}

std::expected<int, route::Error> error_code(const Message& m) {
    if (m.payload.size() < sizeof(int))
        return std::unexpected(malformed());
    // The kernel sends errors negated: -17 becomes 17, and 0 is an acknowledgement.
    return -load<int>(m.payload.data());
}

}  // namespace os::netlink
