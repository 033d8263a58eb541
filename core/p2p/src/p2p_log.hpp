#pragma once
// The log target of this module: its events reach the console and the daily file
// under this name. And the rate-limited notices of received datagrams.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "logger/logger.hpp"
#include "runtime/clock.hpp"

namespace tarnwick_core::p2p {
inline constexpr logger::Target kLog{"tarnwick_core::p2p"};

// A notice that a received datagram can cause, for every copy that anybody
// replays: at most `burst` lines per `period`, decided against the `now` the
// caller gives; the first line after held-back ones carries their count in
// the field "suppressed". Nothing is formatted or counted while the level is off.
class Notice {
public:
    static constexpr std::uint32_t kBurst = 5;
    static constexpr runtime::Duration kPeriod = std::chrono::seconds(10);

    explicit Notice(logger::Level level, std::uint32_t burst = kBurst, runtime::Duration period = kPeriod)
        : level_(level), limit_(burst, period) {}

    template <class... V>
    void log(runtime::TimePoint now, std::string_view line, const logger::Field<V>&... fields) {
        if (allow(now))
            emit(line, fields...);
    }
    template <class... A>
    void logf(runtime::TimePoint now, fmt::format_string<A...> format, A&&... args) {
        if (allow(now))
            emit(fmt::format(format, std::forward<A>(args)...));
    }

    // The two halves of log(), for lines whose fields cost to make: emit
    // only what allow() let through.
    bool allow(runtime::TimePoint now) { return kLog.enabled(level_) && limit_.allow(now); }
    template <class... V>
    void emit(std::string_view line, const logger::Field<V>&... fields) {
        if (const std::uint64_t dropped = limit_.take_suppressed())
            kLog.log(level_, line, fields..., logger::field("suppressed", dropped));
        else
            kLog.log(level_, line, fields...);
    }

private:
    logger::Level level_;
    logger::RateLimit limit_;
};

}  // namespace tarnwick_core::p2p
