/*
 * Text is built by appending, innermost values first: list and option render elements through the
 * caller's callable, and Record takes the resulting text as a field value.
 */
#pragma once
// Helpers for the records' debug forms: Name { field: value, ... }, lists in
// brackets, optionals as Some(...) / None, texts quoted.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tarnwick_core/config/debug_text.hpp"

namespace tarnwick_core::config::detail {

using tarnwick_core::config::quote_text;

template <class T, class F>
std::string list(const std::vector<T>& items, F&& item) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ", ";
        out += item(items[i]);
    }
    out += "]";
    return out;
}

template <class T, class F>
std::string option(const std::optional<T>& v, F&& item) {
    return v ? "Some(" + item(*v) + ")" : std::string("None");
}

// Builds "Name { a: x, b: y }".
class Record {
public:
    explicit Record(std::string_view name) : out_(name) {}
    // The value is appended verbatim, so a text must go through quote_text beforehand.
    Record& field(std::string_view name, std::string_view value) {
        out_ += first_ ? " { " : ", ";
        first_ = false;
        out_ += name;
        out_ += ": ";
        out_ += value;
        return *this;
    }
    template <class T>
    requires std::is_arithmetic_v<T> Record& field(std::string_view name, T value) {
        if constexpr (std::is_same_v<T, bool>)
            return field(name, value ? "true" : "false");
        else
            return field(name, std::string_view(fmt::format("{}", +value)));
    }
    // With no fields the brace was never opened, so Record("Auto") gives just Auto, without a
    // closing brace.
    std::string finish() { return first_ ? out_ : out_ + " }"; }

private:
    std::string out_;
    bool first_ = true;
};

}  // namespace tarnwick_core::config::detail
