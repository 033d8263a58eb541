/*
 * Turns errors into text in three forms: a plain message, an optional underlying cause and a debug
 * form with the payload. Names and messages come from one table indexed by the error's kind, while
 * gRPC status codes have a table of their own. The kind also decides which payload member is read,
 * so each switch must agree with how the error was built.
 */
#include "tarnwick_config/error.hpp"

#include <array>

#include "tarnwick_core/config/debug_text.hpp"

namespace tarnwick_config::error {

namespace {

// Indexed by the numeric gRPC status code, 0 to 16, so the order must stay as it is.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

struct Row {
    std::string_view name;
    std::string_view text;
};
// Expanded from the macro list in its order. row() indexes it without a bounds check, so the Kind
// values must follow the same order from 0.
constexpr Row kRows[] = {
#define TARNWICK_X(name, text) {#name, text},
    TARNWICK_CONFIG_CLIENT_ERRORS(TARNWICK_X)
#undef TARNWICK_X
};

const Row& row(Error::Kind kind) {
    return kRows[static_cast<std::size_t>(kind)];
}

}  // namespace

// 14 gives "Unavailable". 17 is past the table and gives "Unknown(17)", which stays distinct from
// code 2, plain "Unknown".
std::string code_name(int code) {
    if (code >= 0 && static_cast<std::size_t>(code) < kCodeNames.size())
        return std::string(kCodeNames[static_cast<std::size_t>(code)]);
    return fmt::format("Unknown({})", code);
}

std::string RpcStatus::debug() const {
    std::string out =
        fmt::format("Status {{ code: {}, message: {}", code_name(code), tarnwick_core::config::quote_text(message));
    // Only the size of the details is shown, not their bytes.
    if (!details.empty())
        out += fmt::format(", details: {} bytes", details.size());
    out += " }";
    return out;
}

std::string_view Error::name(Kind kind) {
    return row(kind).name;
}

std::string Error::to_string() const {
    switch (kind_) {
        case Kind::InvalidPathType:
        case Kind::InvalidDeviceType:
            // For these kinds the table's text is a prefix and the offending number completes it.
            return fmt::format("{}{}", row(kind_).text, number_);
        default:
            return std::string(row(kind_).text);
    }
}

// Kinds without a payload have no cause and give nullopt.
std::optional<std::string> Error::source() const {
    switch (kind_) {
        case Kind::Rpc:
            return status_->debug();
        case Kind::Transport:
        case Kind::Other:
            return cause_->text;
        default:
            return std::nullopt;
    }
}

std::string Error::debug() const {
    std::string_view n = name(kind_);
    switch (kind_) {
        case Kind::Rpc:
            return fmt::format("{}({})", n, status_->debug());
        case Kind::Transport:
        case Kind::Other:
            return fmt::format("{}({})", n, tarnwick_core::config::quote_text(cause_->text));
        case Kind::InvalidPathType:
        case Kind::InvalidDeviceType:
            return fmt::format("{}({})", n, number_);
        default:
            return std::string(n);
    }
}

}  // namespace tarnwick_config::error
