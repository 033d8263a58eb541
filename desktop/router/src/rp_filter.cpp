#include "tarnwick_desktop/router/rp_filter.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "tarnwick_desktop/router/program.hpp"

namespace tarnwick_desktop::router {

namespace {

using Kind = RpFilterError::Kind;

// sysctl writes a "." inside an interface name as "/".
std::string key_of(const std::string& iface) {
    std::string name = iface;
    std::replace(name.begin(), name.end(), '.', '/');
    return "net.ipv4.conf." + name + ".rp_filter";
}

// The value this filter writes.
constexpr std::string_view kLoose = "2";

bool is_value(std::string_view v) {
    return v == "0" || v == "1" || v == "2";
}

// The value as `sysctl -n` prints it, without the line end.
std::expected<std::string, RpFilterError> read_value(const std::string& sysctl, const std::string& key) {
    auto read = run_program(sysctl, {"-n", key});
    if (!read)
        return std::unexpected(RpFilterError{Kind::Execute, read.error().message()});
    if (!read->success())
        return std::unexpected(RpFilterError{Kind::Unsuccessful, {}});
    std::string value = std::move(read->out);
    while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
        value.pop_back();
    return value;
}

}  // namespace

std::string RpFilterError::to_string() const {
    switch (kind) {
        case Kind::InvalidInterface:
            return "invalid interface name";
        case Kind::Execute:
            return fmt::format("unable to execute \"sysctl\": {}", detail);
        case Kind::Unsuccessful:
            return "\"sysctl\" did not return successfully";
        case Kind::InvalidValue:
            return fmt::format("unexpected rp_filter value: {}", detail);
        case Kind::Keep:
            return fmt::format("keep host values failed: {}", detail);
    }
    return {};
}

bool is_interface_name(std::string_view name) {
    if (name.empty() || name.size() > 15 || name == "." || name == ".." || name.front() == '-')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '@' || c == '.';
    });
}

std::expected<void, RpFilterError> RpFilter::loosen(std::span<const std::string> interfaces) {
    if (!std::all_of(interfaces.begin(), interfaces.end(), [](const std::string& i) { return is_interface_name(i); }))
        return std::unexpected(RpFilterError{Kind::InvalidInterface, {}});
    std::lock_guard lock(mutex_);
    for (const auto& iface : interfaces) {
        const std::string key = key_of(iface);
        const bool read_now = !saved_.contains(iface);
        if (read_now) {
            auto value = read_value(sysctl_, key);
            if (!value)
                return std::unexpected(value.error());
            if (!is_value(*value))
                return std::unexpected(RpFilterError{Kind::InvalidValue, value->substr(0, 16)});
            const bool loose_already = *value == kLoose;
            saved_.emplace(iface, std::move(*value));
            // The record a restart puts back from is written before the value
            // changes: a change that no record holds would outlive a kill.
            if (keep_) {
                if (auto kept = keep_(saved_); !kept) {
                    saved_.erase(iface);
                    (void)keep_(saved_);
                    // Loose already: nothing to write, nothing to put back.
                    if (loose_already)
                        continue;
                    return std::unexpected(RpFilterError{Kind::Keep, kept.error()});
                }
            }
        }
        auto write = run_program(sysctl_, {"-q", "-w", key + "=" + std::string(kLoose)});
        if (!write || !write->success()) {
            // Not changed: nothing of it to put back.
            if (read_now) {
                saved_.erase(iface);
                if (keep_)
                    (void)keep_(saved_);
            }
            // A filter that cannot be written but is loose already (a
            // read-only switch) lets the replies in all the same.
            if (write && read_value(sysctl_, key) == kLoose)
                continue;
            if (!write)
                return std::unexpected(RpFilterError{Kind::Execute, write.error().message()});
            return std::unexpected(RpFilterError{Kind::Unsuccessful, {}});
        }
    }
    return {};
}

std::expected<void, RpFilterError> RpFilter::restore_except(std::span<const std::string> keep) {
    std::lock_guard lock(mutex_);
    Remembered kept;
    for (const auto& iface : keep)
        if (auto found = saved_.find(iface); found != saved_.end())
            kept.insert(saved_.extract(found));
    if (saved_.empty()) {
        saved_ = std::move(kept);
        return {};
    }
    auto restored = restore_locked();
    saved_.merge(kept);
    // A record that cannot be rewritten holds values already back: the next
    // start finds them no longer loose and leaves them.
    if (keep_)
        (void)keep_(saved_);
    return restored;
}

std::expected<void, RpFilterError> RpFilter::restore() {
    std::lock_guard lock(mutex_);
    if (saved_.empty())
        return {};
    auto restored = restore_locked();
    // What is still remembered, after a failure too, is kept.
    if (keep_)
        (void)keep_(saved_);
    return restored;
}

std::expected<void, RpFilterError> RpFilter::restore_locked() {
    while (!saved_.empty()) {
        auto it = saved_.begin();
        // Another program that set its own value while the filter was loose
        // keeps it: writing ours back would undo theirs. Only the value this
        // filter wrote is ours to replace.
        if (auto now = read_value(sysctl_, key_of(it->first)); now && *now != kLoose) {
            saved_.erase(it);
            continue;
        }
        auto write = run_program(sysctl_, {"-q", "-w", key_of(it->first) + "=" + it->second});
        if (!write)
            return std::unexpected(RpFilterError{Kind::Execute, write.error().message()});
        if (!write->success()) {
            // A TAP device removed since (its network disconnected) has nothing
            // left to restore, nor has a switch that cannot be written but
            // holds the value already (read-only since it was remembered).
            std::error_code ec;
            const bool gone = !std::filesystem::exists("/proc/sys/net/ipv4/conf/" + it->first, ec) && !ec;
            if (!gone && read_value(sysctl_, key_of(it->first)) != it->second)
                return std::unexpected(RpFilterError{Kind::Unsuccessful, {}});
        }
        saved_.erase(it);
    }
    return {};
}

void RpFilter::adopt(const Remembered& values) {
    std::lock_guard lock(mutex_);
    for (const auto& [iface, value] : values)
        saved_.emplace(iface, value);
    if (keep_)
        (void)keep_(saved_);
}

}  // namespace tarnwick_desktop::router
