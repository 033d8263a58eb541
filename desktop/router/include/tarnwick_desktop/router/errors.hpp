#pragma once
// The errors of the netfilter backends and of their interface.
//
// nft::Error (text):
//   Execute(os error)    "unable to execute \"nft\": <os error>"
//   InvalidUtf8(where)   "\"nft\"'s output contained invalid utf8: <where>"
//   InvalidJson(what)    "got invalid json: <what>"
//   Unsuccessful(while)  "\"nft\" did not return successfully while <applying ruleset | getting the current ruleset>"
//   InvalidDevice        "invalid device name"
//
// iptables::Error (text):
//   Exist                "exist"                      (a chain creation exited non-zero)
//   IO(os error)         "IO error: <os error>"        (could not start, or ended by a signal)
//   Status(code)         "exited with status <code>"   (a check, change or listing failed)
//   InvalidDevice        "invalid device name"
//
// NetfilterError (text):
//   Nft(e)               "nft: <e>"
//   Iptables(e)          "iptables error: <e>"
//   BackendNotsupported  "netfilter not supported, maybe missing nft or iptables"
//
// debug() is the variant name, followed by the inner error's debug form in
// parentheses where there is one.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick_desktop::router {

namespace nft {

struct Error {
    enum class Kind : std::uint8_t { Execute, InvalidUtf8, InvalidJson, Unsuccessful, InvalidDevice };

    Kind kind;
    std::string detail;  // the payload shown after the fixed text; empty for InvalidDevice

    std::string to_string() const;
    std::string debug() const;
    bool operator==(const Error&) const = default;
};

inline constexpr std::string_view kApplyingRuleset = "applying ruleset";
inline constexpr std::string_view kGettingRuleset = "getting the current ruleset";

}  // namespace nft

namespace iptables {

struct Error {
    enum class Kind : std::uint8_t { Exist, IO, Status, InvalidDevice };

    Kind kind;
    std::string detail;  // IO: the operating-system error's text
    int status = 0;      // Status: the exit status

    std::string to_string() const;
    std::string debug() const;
    bool operator==(const Error&) const = default;
};

}  // namespace iptables

class NetfilterError {
public:
    struct BackendNotsupportedTag {
        bool operator==(const BackendNotsupportedTag&) const = default;
    };

    static NetfilterError Nft(nft::Error e) { return NetfilterError(std::move(e)); }
    static NetfilterError Iptables(iptables::Error e) { return NetfilterError(std::move(e)); }
    static NetfilterError BackendNotsupported() { return NetfilterError(BackendNotsupportedTag{}); }

    const nft::Error* nft() const { return std::get_if<nft::Error>(&v_); }
    const iptables::Error* iptables() const { return std::get_if<iptables::Error>(&v_); }
    bool is_backend_notsupported() const { return std::holds_alternative<BackendNotsupportedTag>(v_); }

    std::string to_string() const;
    std::string debug() const;
    bool operator==(const NetfilterError&) const = default;

private:
    template <class T>
    explicit NetfilterError(T v) : v_(std::move(v)) {}

    std::variant<nft::Error, iptables::Error, BackendNotsupportedTag> v_;
};

}  // namespace tarnwick_desktop::router
