#pragma once
// Route-netlink messages: a small builder for requests and a strict reader for
// answers. Pure byte handling, no sockets; the route access (route_linux.hpp)
// and the tests that play the kernel's part use it.
//
// A datagram is a sequence of messages, each a 16-byte header (length, type,
// flags, sequence number, port id), a fixed family header and attributes
// (2-byte length, 2-byte type, data), every part aligned to 4 bytes, all in
// host byte order.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "os/route.hpp"

namespace os::netlink {

using Bytes = std::vector<std::uint8_t>;

// One message of a datagram.
struct Message {
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    std::uint32_t seq = 0;
    std::uint32_t pid = 0;
    Bytes payload;  // family header and attributes
};

// One attribute; `data` points into the bytes it was read from.
struct Attribute {
    std::uint16_t type = 0;  // without the nested and byte-order bits
    std::span<const std::uint8_t> data;
};

// Builds one request message.
class MessageBuilder {
public:
    MessageBuilder(std::uint16_t type, std::uint16_t flags);

    // Appends the fixed family header (rtmsg, fib_rule_hdr, ifinfomsg, ...).
    template <class Header>
    MessageBuilder& header(const Header& h) {
        return raw(std::span(reinterpret_cast<const std::uint8_t*>(&h), sizeof h));
    }
    MessageBuilder& attr(std::uint16_t type, std::span<const std::uint8_t> data);
    MessageBuilder& attr_u32(std::uint16_t type, std::uint32_t value);
    // The text with its terminating zero byte.
    MessageBuilder& attr_str(std::uint16_t type, std::string_view text);
    // 4 bytes for IPv4, 16 for IPv6, network byte order.
    MessageBuilder& attr_addr(std::uint16_t type, const boost::asio::ip::address& addr);

    std::uint16_t type() const { return type_; }
    // The finished message with its length and sequence number (port id 0: the
    // kernel fills in the sender).
    Bytes finish(std::uint32_t seq) const;

private:
    MessageBuilder& raw(std::span<const std::uint8_t> bytes);

    std::uint16_t type_;
    std::uint16_t flags_;
    Bytes body_;
};

// Splits a datagram into its messages. A length field that is shorter than a
// header or runs past the datagram is Malformed; trailing bytes shorter than a
// header are Malformed too.
[[nodiscard]] std::expected<std::vector<Message>, route::Error> split_messages(std::span<const std::uint8_t> datagram);

// The attributes that follow a fixed header of `header_size` bytes in `payload`.
// A payload shorter than the header, or an attribute whose length is shorter
// than its own header or runs past the payload, is Malformed.
[[nodiscard]] std::expected<std::vector<Attribute>, route::Error> parse_attributes(
    std::span<const std::uint8_t> payload, std::size_t header_size);

// A 4-byte attribute as a number; any other length is Malformed.
[[nodiscard]] std::expected<std::uint32_t, route::Error> attr_u32(const Attribute& a);
// 4 bytes: IPv4, 16 bytes: IPv6, any other length: none.
std::optional<boost::asio::ip::address> attr_addr(const Attribute& a);

// The fixed header at the start of a payload (Malformed when too short).
template <class Header>
[[nodiscard]] std::expected<Header, route::Error> read_header(std::span<const std::uint8_t> payload) {
    if (payload.size() < sizeof(Header))
        return std::unexpected(route::Error::of(route::ErrorKind::Malformed));
    Header h;
    std::copy_n(payload.data(), sizeof h, reinterpret_cast<std::uint8_t*>(&h));
    return h;
}

// The errno of an NLMSG_ERROR message (0 for an acknowledgement, positive for a
// refusal); Malformed when the payload is too short.
[[nodiscard]] std::expected<int, route::Error> error_code(const Message& m);

}  // namespace os::netlink
