#pragma once
// Loose reverse-path filtering (rp_filter 2) on just the interfaces that an
// exit node needs it on (the exit network's TAP device and the uplink), with
// the values it replaced kept so that turning the exit node off puts them back.
// The host-wide "all" setting is left alone: the kernel applies the larger of
// "all" and the interface's own value, so 2 on the interface is enough.
//
// Values are read and written with the `sysctl` program (absolute path, argument
// array). Interface names must look like kernel interface names (1 to 15 of
// letters, digits, "_", "-", "@", "."; not starting with "-", not "." or "..");
// anything else is refused before a program runs.
//
// Errors (text):
//   InvalidInterface  "invalid interface name"
//   Execute(os error) "unable to execute \"sysctl\": <os error>"
//   Unsuccessful      "\"sysctl\" did not return successfully"
//   InvalidValue      "unexpected rp_filter value: <text>"

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick_desktop::router {

struct RpFilterError {
    enum class Kind : std::uint8_t { InvalidInterface, Execute, Unsuccessful, InvalidValue };

    Kind kind;
    std::string detail;

    std::string to_string() const;
    bool operator==(const RpFilterError&) const = default;
};

bool is_interface_name(std::string_view name);

class RpFilter {
public:
    explicit RpFilter(std::string sysctl = "/usr/sbin/sysctl") : sysctl_(std::move(sysctl)) {}

    // Sets rp_filter 2 on each interface, remembering the value it had unless a
    // value is remembered for it already. All names are checked before any
    // change; the first failure stops, leaving earlier interfaces changed (and
    // remembered).
    [[nodiscard]] std::expected<void, RpFilterError> loosen(std::span<const std::string> interfaces);

    // Writes every remembered value back and forgets it. An interface that has
    // gone meanwhile is forgotten without an error; the first other failure
    // stops, keeping what is not yet restored.
    [[nodiscard]] std::expected<void, RpFilterError> restore();

private:
    std::string sysctl_;
    std::mutex mutex_;
    std::map<std::string, std::string> saved_;  // interface -> value it had
};

}  // namespace tarnwick_desktop::router
