/*
 * Turns URL text into an HttpUrl and writes one back as text. parse_http_url cuts the fragment,
 * splits authority from target, then reads host and port. resolve_url hands an absolute reference
 * to it and otherwise swaps only the target on a copy of the base. Both paths put the finished
 * target through valid_target, and a refusal comes back as UpnpError::Url.
 */
#include "url.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace tarnwick_core::p2p::upnp::detail {

namespace {

// Only `text` is lowered, so `prefix` must be given in lower case.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
               return std::tolower(static_cast<unsigned char>(t)) == p;
           });
}

// A request target goes into the request line: no blanks or control bytes.
bool valid_target(std::string_view target) {
    return !target.empty() && target.front() == '/' && std::none_of(target.begin(), target.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
        // control bytes. A CR or LF let through here would end the request line early.
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
}

std::string_view without_fragment(std::string_view text) {
    return text.substr(0, text.find('#'));
}

std::expected<std::uint16_t, UpnpError> parse_port(std::string_view text) {
    // Five digits at most keep the sum below 100000, so it cannot overflow. Leading zeros pass
    // within that length: "00080" gives 80.
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected(UpnpError::Url);
    unsigned value = 0;
    for (char c : text)
        value = value * 10 + static_cast<unsigned>(c - '0');
    if (value == 0 || value > 65535)
        return std::unexpected(UpnpError::Url);
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string HttpUrl::authority() const {
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    if (host.is_v6())
        return fmt::format("[{}]:{}", host.to_string(), port);
    return fmt::format("{}:{}", host.to_string(), port);
}

std::string HttpUrl::text() const {
    return fmt::format("http://{}{}", authority(), target);
}

std::expected<HttpUrl, UpnpError> parse_http_url(std::string_view text) {
    constexpr std::string_view kScheme = "http://";
    if (!iequals_prefix(text, kScheme))
        return std::unexpected(UpnpError::Url);
    text = without_fragment(text.substr(kScheme.size()));
    const auto slash = text.find_first_of("/?");
    const std::string_view authority = text.substr(0, slash);
    std::string target = slash == std::string_view::npos ? "/" : std::string(text.substr(slash));
    if (target.front() == '?')
        target.insert(target.begin(), '/');
    // Only the authority is searched, so an '@' in the path or query is still accepted.
    if (authority.find('@') != std::string_view::npos)
        return std::unexpected(UpnpError::Url);

    HttpUrl url;
    std::string_view host;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::unexpected(UpnpError::Url);
        // In "[fe80::1]:80" the bracket closes at index 8, so the host is the 7 characters from
        // index 1 and ":80" is left for the port.
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return std::unexpected(UpnpError::Url);
            port = after.substr(1);
        }
        // Zone ids are not accepted: the address must compare equal to the responder's.
        if (host.find('%') != std::string_view::npos)
            return std::unexpected(UpnpError::Url);
        boost::system::error_code ec;
        const auto v6 = boost::asio::ip::make_address_v6(std::string(host), ec);
        if (ec)
            return std::unexpected(UpnpError::Url);
        url.host = v6;
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos)
            port = authority.substr(colon + 1);
        boost::system::error_code ec;
        const auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
        if (ec)
            return std::unexpected(UpnpError::Url);  // names are never resolved
        url.host = v4;
    }
    if (!port.empty()) {
        auto p = parse_port(port);
        if (!p)
            return std::unexpected(p.error());
        url.port = *p;
    }
    if (!valid_target(target))
        return std::unexpected(UpnpError::Url);
    url.target = std::move(target);
    return url;
}

std::expected<HttpUrl, UpnpError> resolve_url(const HttpUrl& base, std::string_view ref) {
    ref = without_fragment(ref);
    if (ref.empty() || ref.starts_with("//"))
        return std::unexpected(UpnpError::Url);
    const auto scheme_end = ref.find("://");
    if (scheme_end != std::string_view::npos && scheme_end > 0 &&
        std::all_of(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(scheme_end), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        }))
        return parse_http_url(ref);  // refuses every scheme but http
    // Host and port carry over from the base; only the target is replaced below.
    HttpUrl url = base;
    if (ref.front() == '/') {
        url.target = std::string(ref);
    } else {
        // The base's query is cut first, so a slash inside it is not taken for a directory: base
        // "/a/d.xml?u=/x" with "ctl" gives "/a/ctl".
        const std::string_view path = std::string_view(base.target).substr(0, base.target.find('?'));
        url.target = std::string(path.substr(0, path.rfind('/') + 1)) + std::string(ref);
    }
    // The reference was joined in unchecked and may hold blanks or control bytes.
    if (!valid_target(url.target))
        return std::unexpected(UpnpError::Url);
    return url;
}

}  // namespace tarnwick_core::p2p::upnp::detail
