#pragma once
// The host layer's error (tarnwick_desktop::error::Error): what a bring-up, the
// application object or the route table reports. Each variant wraps the error
// it came from and shows it behind a fixed prefix:
//   Core             "tarnwick core: {}"   the overlay core's error
//   IOError          "IO: {}"              an operating-system error
//   TapError         "tuntap: {}"          the TAP library's error
//   PrometheusError  "prometheus: {}"      the metrics registry's error
//   Other            "other: {}"           anything else (route table, netlink,
//                                          the packet pipeline's start)

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "metrics/metrics.hpp"
#include "tarnwick_core/error.hpp"
#include "unitap/error.hpp"

namespace tarnwick_desktop::error {

class Error {
public:
    enum class Kind : std::uint8_t { Core, IOError, TapError, PrometheusError, Other };

    static Error core(tarnwick_core::error::Error e) { return Error(Kind::Core, std::move(e)); }
    static Error io(std::error_code e) { return Error(Kind::IOError, e); }
    static Error tap(unitap::error::Error e) { return Error(Kind::TapError, e); }
    static Error prometheus(metrics::Error e) { return Error(Kind::PrometheusError, e); }
    static Error other(std::string message) { return Error(Kind::Other, std::move(message)); }

    Kind kind() const { return kind_; }
    // The display text: the variant's prefix and the wrapped error's text.
    std::string to_string() const;
    // The wrapped error's own text.
    std::string source() const;
    // The variant's name and the wrapped error, for log fields.
    std::string debug() const;

    const tarnwick_core::error::Error* core_error() const { return std::get_if<tarnwick_core::error::Error>(&inner_); }
    const std::error_code* io_error() const { return std::get_if<std::error_code>(&inner_); }
    const unitap::error::Error* tap_error() const { return std::get_if<unitap::error::Error>(&inner_); }

private:
    using Inner = std::variant<tarnwick_core::error::Error, std::error_code, unitap::error::Error, metrics::Error,
                               std::string>;
    Error(Kind kind, Inner inner) : kind_(kind), inner_(std::move(inner)) {}

    Kind kind_;
    Inner inner_;
};

}  // namespace tarnwick_desktop::error

template <>
struct fmt::formatter<tarnwick_desktop::error::Error> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const tarnwick_desktop::error::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
