/*
 * Turns error values into text. Both table switches are generated from the header's variant list,
 * so names and texts cannot drift from the enum. OpenSSL failures are first drained from the
 * thread's queue into one string, which becomes the inner text.
 */
#include "tarnwick_identity/error.hpp"

#include <openssl/err.h>

namespace tarnwick_identity::error {

std::optional<std::string_view> Error::source() const {
    switch (kind_) {
        case Kind::Json:
        case Kind::Openssl:
        case Kind::IO:
            return std::string_view(inner_);
        default:
            return std::nullopt;
    }
}

namespace {

std::string_view text_of(Error::Kind kind) {
    switch (kind) {
#define TARNWICK_X(name, text) \
    case Error::Kind::name:    \
        return text;
        TARNWICK_IDENTITY_ERRORS(TARNWICK_X)
#undef TARNWICK_X
    }
    return "unknown identity error";
}

}  // namespace

std::string_view Error::name(Kind kind) {
    switch (kind) {
#define TARNWICK_X(name, text) \
    case Kind::name:           \
        return #name;
        TARNWICK_IDENTITY_ERRORS(TARNWICK_X)
#undef TARNWICK_X
    }
    return "Unknown";
}

std::string Error::to_string() const {
    std::string text(text_of(kind_));
    // An empty inner text still counts as a source; Error::IO("x") reads "I/O: x".
    if (source())
        text += inner_;
    return text;
}

std::string openssl_error_stack() {
    std::string text;
    unsigned long code = 0;
    // ERR_get_error removes each entry it returns, oldest first, so the loop ends and no stale
    // entry reaches a later report.
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty())
            text += "; ";
        text += buf;
    }
    if (text.empty())
        text = "unknown openssl error";
    return text;
}

Error openssl_error() {
    return Error::Openssl(openssl_error_stack());
}

}  // namespace tarnwick_identity::error
