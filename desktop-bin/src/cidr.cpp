#include "tarnwick/util/cidr.hpp"

#include <arpa/inet.h>

#include <array>
#include <optional>

namespace tarnwick::util {
namespace {

std::unexpected<std::string> invalid() {
    return std::unexpected(std::string(kInvalidIpAddress));
}

// 1 to 3 decimal digits, no leading zero unless it is "0".
std::optional<unsigned> read_prefix(std::string_view text) {
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// Clears every bit after the first `prefix` bits.
template <std::size_t N>
void clear_host_bits(std::array<unsigned char, N>& bytes, unsigned prefix) {
    for (std::size_t i = 0; i < N; ++i) {
        const unsigned first_bit = static_cast<unsigned>(i) * 8;
        if (first_bit >= prefix)
            bytes[i] = 0;
        else if (prefix - first_bit < 8)
            bytes[i] &= static_cast<unsigned char>(0xFFu << (8 - (prefix - first_bit)));
    }
}

}  // namespace

std::string Cidr::to_string() const {
    return address.to_string() + "/" + std::to_string(prefix);
}

std::expected<Cidr, std::string> parse_cidr(std::string_view text) {
    const std::size_t slash = text.find('/');
    const std::string address_text(text.substr(0, slash));
    // inet_pton reads a C string: a zero byte would cut the text short.
    if (address_text.find('\0') != std::string::npos)
        return invalid();
    std::optional<unsigned> prefix;
    if (slash != std::string_view::npos) {
        prefix = read_prefix(text.substr(slash + 1));  // a second "/" is no digit
        if (!prefix)
            return invalid();
    }
    // inet_pton takes exactly the strict forms: four decimal octets without
    // leading zeros, and IPv6 text without a zone.
    std::array<unsigned char, 4> v4{};
    std::array<unsigned char, 16> v6{};
    if (::inet_pton(AF_INET, address_text.c_str(), v4.data()) == 1) {
        const unsigned p = prefix.value_or(32);
        if (p > 32)
            return invalid();
        clear_host_bits(v4, p);
        return Cidr{boost::asio::ip::address_v4(v4), static_cast<std::uint8_t>(p)};
    }
    if (::inet_pton(AF_INET6, address_text.c_str(), v6.data()) == 1) {
        const unsigned p = prefix.value_or(128);
        if (p > 128)
            return invalid();
        clear_host_bits(v6, p);
        return Cidr{boost::asio::ip::address_v6(v6), static_cast<std::uint8_t>(p)};
    }
    return invalid();
}

}  // namespace tarnwick::util
