#pragma once
// The TAP library's error: a failing system call (IOError, with the operating-
// system error) or an interface name holding a zero byte (NulError, with its
// position). Shown "IOError: <system error text>" and "NulError: <position>".

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace unitap::error {

enum class Kind : std::uint8_t {
    IOError = 0,
    NulError = 1,
};

struct Error {
    Kind kind = Kind::IOError;
    std::error_code os;            // IOError: the operating-system error
    std::size_t nul_position = 0;  // NulError: where the zero byte is

    static Error io(int errno_value) {
        return {Kind::IOError, std::error_code(errno_value, std::system_category()), 0};
    }
    static Error nul(std::size_t position) { return {Kind::NulError, {}, position}; }

    std::string to_string() const;
    bool operator==(const Error&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

}  // namespace unitap::error

template <>
struct fmt::formatter<unitap::error::Error> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const unitap::error::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
