// The message operations that report the P2P error (kept apart from the codec,
// which the fuzz target builds without the error's dependencies).

#include <string>

#include "tarnwick_core/p2p/message.hpp"

namespace tarnwick_core::p2p::message {

std::expected<void, error::Error> BindMessage::encode(std::vector<std::uint8_t>& out) const {
    write(out);
    return {};
}

std::expected<BindMessage, error::Error> BindMessage::decode(std::span<const std::uint8_t> bytes) {
    auto m = read(bytes);
    if (!m)
        return std::unexpected(error::Error::Decode(std::string(m.error().text())));
    return *m;
}

}  // namespace tarnwick_core::p2p::message
