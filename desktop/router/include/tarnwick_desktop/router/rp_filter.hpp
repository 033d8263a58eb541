#pragma once
// Loose reverse-path filtering (rp_filter 2) on the interfaces given ("all",
// the host-wide value, is given like an interface: the kernel applies the
// larger of "all" and an interface's own value, so 2 there makes every
// interface loose), with the values it replaced kept so that turning the exit
// node off puts them back.
//
// The values replaced can be kept beyond the process as well: the `keep`
// callback is told every value remembered (interface -> value it had) before
// the first of them is written over and again after values are put back, so
// that a caller can store them where a restart finds them and hand them back
// with adopt(). A value that cannot be kept so is not written over.
//
// A value goes back only while the filter still holds the one written here
// (2): one that another program set meanwhile stays, and ours is forgotten.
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
//   Keep(detail)      "keep host values failed: <detail>"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick_desktop::router {

struct RpFilterError {
    enum class Kind : std::uint8_t { InvalidInterface, Execute, Unsuccessful, InvalidValue, Keep };

    Kind kind;
    std::string detail;

    std::string to_string() const;
    bool operator==(const RpFilterError&) const = default;
};

bool is_interface_name(std::string_view name);

class RpFilter {
public:
    // Interface -> the value it had before it was loosened.
    using Remembered = std::map<std::string, std::string>;
    // Called under the filter's lock; it must not call back into the filter.
    // Its error (why the values could not be kept) stops a change.
    using Keep = std::function<std::expected<void, std::string>(const Remembered&)>;

    explicit RpFilter(std::string sysctl = "/usr/sbin/sysctl", Keep keep = {})
        : sysctl_(std::move(sysctl)), keep_(std::move(keep)) {}

    // Sets rp_filter 2 on each interface, remembering the value it had unless a
    // value is remembered for it already. All names are checked before any
    // change; the first failure stops, leaving earlier interfaces changed (and
    // remembered); the one that failed is not remembered when its value was
    // read by this call (it was not changed). A value that cannot be written
    // but is 2 already counts as loosened; it is not remembered when read by
    // this call, so that no restore tries to write it back. A value read by
    // this call that `keep` cannot keep is not written and not remembered:
    // Keep with the callback's error (none when it is 2 already).
    [[nodiscard]] std::expected<void, RpFilterError> loosen(std::span<const std::string> interfaces);

    // restore() for every remembered interface but those of `keep`, which
    // stay loosened and remembered.
    [[nodiscard]] std::expected<void, RpFilterError> restore_except(std::span<const std::string> keep);

    // Writes every remembered value back and forgets it. An interface whose
    // value is no longer 2 (another program set its own), that has gone
    // meanwhile, or whose value cannot be written but is the remembered one
    // already, is forgotten without a write or an error; the first other
    // failure stops, keeping what is not yet restored.
    [[nodiscard]] std::expected<void, RpFilterError> restore();

    // Takes values that an earlier process replaced (and kept) as if this
    // filter had replaced them, so that restore() puts them back; a value
    // remembered already stays. Names and values are not checked here.
    void adopt(const Remembered& values);

private:
    std::expected<void, RpFilterError> restore_locked();

    std::string sysctl_;
    Keep keep_;
    std::mutex mutex_;
    Remembered saved_;  // interface -> value it had
};

}  // namespace tarnwick_desktop::router
