/*
 * Turns a relay error into text in three forms: a message for people, a short variant name for
 * debugging, and the text of the underlying cause where there is one. All three branch on kind_,
 * which decides whether id_, io_ or identity_ carries the detail.
 */
#include "tarnwick_core/orb/error.hpp"

namespace tarnwick_core::orb::error {

std::string Error::to_string() const {
    switch (kind_) {
        case Kind::NoUsableOrb:
            return "no usable orb";
        case Kind::OrbNoEndpoint:
            return "orb has no endpoint";
        case Kind::GroupNotFound:
            return fmt::format("orb group {} not found", id_);
        case Kind::OrbNotFound:
            return fmt::format("orb {} not found", id_);
        case Kind::Transport:
            return "transport error: " + io_.message();
        case Kind::Identity:
            return "identity error: " + (identity_ ? identity_->to_string() : std::string());
    }
    // Reached only when kind_ holds none of the values listed above.
    return "unknown orb error";
}

std::string Error::debug() const {
    switch (kind_) {
        case Kind::NoUsableOrb:
            return "NoUsableOrb";
        case Kind::OrbNoEndpoint:
            return "OrbNoEndpoint";
        case Kind::GroupNotFound:
            return fmt::format("GroupNotFound({})", id_);
        case Kind::OrbNotFound:
            return fmt::format("OrbNotFound({})", id_);
        case Kind::Transport:
            return "Transport";
        case Kind::Identity:
            return "Identity";
    }
    return "Unknown";
}

std::optional<std::string> Error::source() const {
    if (kind_ == Kind::Transport)
        return io_.message();
    // Without a stored identity error there is no cause to give, while to_string() still returns
    // its bare prefix.
    if (kind_ == Kind::Identity && identity_)
        return identity_->to_string();
    return std::nullopt;
}

}  // namespace tarnwick_core::orb::error
