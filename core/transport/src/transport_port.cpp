/*
 * Turns the text of an environment variable into a port number, with 0 as the answer for an unset
 * variable and for text that is no valid port.
 */
#include <charconv>
#include <cstdlib>

#include "tarnwick_core/transport.hpp"

namespace tarnwick_core {

std::uint16_t port_from_env(std::optional<std::string_view> value) noexcept {
    if (!value)
        return 0;
    std::string_view text = *value;
    // One plus is dropped: "+80" gives 80, while "++80" fails the digit check.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    // from_chars would also stop quietly at the first non-digit; only whole,
    // plain digit strings count.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return 0;
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // "70000" passes the digit check but overflows 16 bits, so ec is set.
    if (ec != std::errc{} || end != text.data() + text.size())
        return 0;
    return port;
}

std::uint16_t port_from_env() noexcept {
    const char* raw = std::getenv(kPortEnvVar);
    if (raw == nullptr)
        return port_from_env(std::nullopt);
    return port_from_env(std::string_view(raw));
}

}  // namespace tarnwick_core
