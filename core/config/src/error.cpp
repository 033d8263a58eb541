/*
 * Gives a config error three texts: the fixed one of its kind, the message of the payload behind
 * it, and a debug form joining the kind's name and the quoted payload. The stored kind picks the
 * case in each.
 */
#include "tarnwick_core/config/error.hpp"

#include "debug_form.hpp"

namespace tarnwick_core::config::error {

std::string ConfigError::to_string() const {
    switch (kind_) {
#define TARNWICK_X(name, text) \
    case Kind::name:           \
        return text;
        TARNWICK_CONFIG_ERRORS(TARNWICK_X)
#undef TARNWICK_X
    }
    return "unknown error";
}

std::string_view ConfigError::name(Kind kind) {
    switch (kind) {
#define TARNWICK_X(name, text) \
    case Kind::name:           \
        return #name;
        // The table that supplies the display texts also supplies these names, while source() and
        // debug() list the kinds by hand.
        TARNWICK_CONFIG_ERRORS(TARNWICK_X)
#undef TARNWICK_X
    }
    return "Unknown";
}

std::optional<std::string> ConfigError::source() const {
    switch (kind_) {
        case Kind::IO:
            return io_.message();
        case Kind::Other:
            // An empty other_ gives no source, whereas debug() quotes an empty string for it.
            return other_ ? std::optional<std::string>(other_->text) : std::nullopt;
        case Kind::Unknown:
            return std::nullopt;
    }
    return std::nullopt;
}

std::string ConfigError::debug() const {
    switch (kind_) {
        case Kind::IO:
            return "IO(" + config::detail::quote_text(io_.message()) + ")";
        case Kind::Other:
            return "Other(" + config::detail::quote_text(other_ ? other_->text : std::string()) + ")";
        case Kind::Unknown:
            return std::string(name(kind_));
    }
    return "Unknown";
}

}  // namespace tarnwick_core::config::error
