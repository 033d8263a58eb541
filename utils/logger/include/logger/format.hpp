#pragma once
// One fmt formatter for every type with a `to_string()` member: its text is
// what fmt prints (format specs as for a string). Types that print something
// else (a debug form) keep their own explicit fmt::formatter specialisation,
// which takes precedence over this one.

#include <concepts>
#include <string_view>

#include <fmt/format.h>

namespace logger {

template <class T>
concept HasToString = requires(const T& v) {
    { v.to_string() } -> std::convertible_to<std::string_view>;
};

}  // namespace logger

template <logger::HasToString T, class Char>
struct fmt::formatter<T, Char> : fmt::formatter<std::basic_string_view<Char>, Char> {
    template <class Ctx>
    auto format(const T& value, Ctx& ctx) const {
        const auto text = value.to_string();
        return fmt::formatter<std::basic_string_view<Char>, Char>::format(std::basic_string_view<Char>(text), ctx);
    }
};
