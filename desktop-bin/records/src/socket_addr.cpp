/*
 * Converts socket addresses between text and SocketAddr. parse splits off the port, and for a
 * bracketed address the numeric scope, then lets inet_pton decode the host; to_string rebuilds the
 * text from the same fields.
 */
#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "tarnwick_records/records.hpp"

namespace tarnwick_records {

namespace {
// Decimal digits only, no sign, within `max`.
std::optional<std::uint32_t> decimal(std::string_view s, std::uint32_t max) {
    // Ten digits are enough for any uint32_t and can't overflow the 64-bit sum, so max is tested
    // once at the end.
    if (s.empty() || s.size() > 10)
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > max)
        return std::nullopt;
    return static_cast<std::uint32_t>(v);
}
}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    SocketAddr out;
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // For "[fe80::1%3]:443" the bracket must be followed by a colon; host becomes "fe80::1",
        // scope 3 and port 443.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        out.v6 = true;
        if (const auto pct = host.find('%'); pct != std::string_view::npos) {
            auto scope = decimal(host.substr(pct + 1), 0xffffffffu);
            if (!scope)
                return std::nullopt;
            out.scope = *scope;
            host = host.substr(0, pct);
        }
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    auto p = decimal(port, 0xffff);
    // 45 characters leave room in buf for the terminator inet_pton needs, which a string_view
    // doesn't guarantee.
    if (!p || host.empty() || host.size() > 45)
        return std::nullopt;
    out.port = static_cast<std::uint16_t>(*p);
    char buf[46] = {};
    std::memcpy(buf, host.data(), host.size());
    if (inet_pton(out.v6 ? AF_INET6 : AF_INET, buf, out.ip.data()) != 1)
        return std::nullopt;
    return out;
}

std::string SocketAddr::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
    if (!v6)
        return fmt::format("{}:{}", buf, port);
    // Scope 0 means none, so "[fe80::1%0]:443" prints without "%0".
    if (scope != 0)
        return fmt::format("[{}%{}]:{}", buf, scope, port);
    return fmt::format("[{}]:{}", buf, port);
}

}  // namespace tarnwick_records
