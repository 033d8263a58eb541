/*
 * Renders an Error as text in two forms, one for messages and one for debugging, each joining a
 * label picked by the error's kind with the text of the wrapped error.
 */
#include "tarnwick_desktop/error.hpp"

namespace tarnwick_desktop::error {

namespace {

const char* prefix(Error::Kind kind) {
    switch (kind) {
    case Error::Kind::Core:
        return "tarnwick core";
    case Error::Kind::IOError:
        return "IO";
    case Error::Kind::TapError:
        return "tuntap";
    case Error::Kind::PrometheusError:
        return "prometheus";
    case Error::Kind::Other:
        return "other";
    }
    // Reached only for a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new kind lacks a case.
    return "other";
}

const char* name(Error::Kind kind) {
    switch (kind) {
    case Error::Kind::Core:
        return "Core";
    case Error::Kind::IOError:
        return "IOError";
    case Error::Kind::TapError:
        return "TapError";
    case Error::Kind::PrometheusError:
        return "PrometheusError";
    case Error::Kind::Other:
        return "Other";
    }
    return "Other";
}

}  // namespace

std::string Error::source() const {
    struct Text {
        std::string operator()(const tarnwick_core::error::Error& e) const { return e.to_string(); }
        std::string operator()(const std::error_code& e) const { return e.message(); }
        std::string operator()(const unitap::error::Error& e) const { return e.to_string(); }
        std::string operator()(const metrics::Error& e) const { return std::string(metrics::to_string(e)); }
        std::string operator()(const std::string& e) const { return e; }
    };
    // Each alternative of inner_ needs an overload in Text that accepts it, or this call does not
    // compile.
    return std::visit(Text{}, inner_);
}

std::string Error::to_string() const {
    return fmt::format("{}: {}", prefix(kind_), source());
}

// The text is quoted and escaped here: kind Other holding no route gives Other("no route"), where
// to_string gives other: no route.
std::string Error::debug() const {
    return fmt::format("{}({:?})", name(kind_), source());
}

}  // namespace tarnwick_desktop::error
