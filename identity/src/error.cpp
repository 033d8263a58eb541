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

std::string Error::to_string() const {
    switch (kind_) {
        case Kind::InvalidLength:
            return "invalid id length";
        case Kind::InvalidIdentity:
            return "invalid identity";
        case Kind::Json:
            return "invalid identity json: " + inner_;
        case Kind::Openssl:
            return "openssl: " + inner_;
        case Kind::NoIdentity:
            return "no identity found";
        case Kind::IO:
            return "I/O: " + inner_;
    }
    return "unknown identity error";
}

std::string openssl_error_stack() {
    std::string text;
    unsigned long code = 0;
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
