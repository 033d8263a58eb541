// Who may change the daemon, judged where an operation acts.
//
// Root and the account that holds the device (the one that made the login
// that stands, or while none stands, the one whose saved login the daemon
// keeps) may change it; any other local account is refused. The local API
// judges a request by this rule when its head arrives, and every operation
// that changes the daemon judges it again under the login-state lock, against
// the login that stands when it acts: a forced login may have replaced the
// one the request was allowed for while it waited for that lock. The API
// answers such a refusal as it answers its own: 403 with the same text.
#pragma once

#include "os/sock_diag.hpp"
#include "tarnwick/error.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::daemon {

using os::sock_diag::Uid;

inline constexpr std::string_view kForbiddenText =
    "Forbidden: only root or the local account that made the current login may change the daemon";

// The refusal text while no login stands and the daemon keeps the saved login
// of local account `saved`: only that account and root may log in, until one
// of them logs out.
inline std::string saved_login_text(Uid saved) {
    return fmt::format("Forbidden: the saved login of local account {} stands until that account or root logs out",
                       saved);
}

// The error of an operation refused to its caller, with the refusal's text
// (Other, debug form "Forbidden(...)").
inline DaemonError forbidden(std::string text) {
    std::string debug = fmt::format("Forbidden({:?})", text);
    return DaemonError::other(error::SourceError(std::move(text), std::move(debug)));
}

// The text of a refusal made by forbidden(), or nothing for any other error.
inline std::optional<std::string> forbidden_text(const DaemonError& e) {
    const auto source = e.source();
    if (e.kind() != DaemonError::Kind::Other || !source || !source->debug().starts_with("Forbidden("))
        return std::nullopt;
    return source->to_string();
}

}  // namespace tarnwick::daemon
