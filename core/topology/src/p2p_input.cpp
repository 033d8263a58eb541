// P2PManager::handle_input: where a received binding message goes.

#include <variant>

#include "logger/logger.hpp"
#include "tarnwick_core/p2p_stand_in.hpp"

namespace tarnwick_core::p2p {

void P2PManager::handle_input(const SocketAddr& source, const tarnwick_protocol::Binding& binding) {
    auto msg = message::BindMessage::read(binding.message.span());
    if (!msg)
        return;  // not a binding message: dropped without a log
    if (binding.device.is_zero()) {
        // A P2P server's answer carries no usable signature; the server gathering
        // matches it by transaction id and source. Requests never come from a server.
        if (std::holds_alternative<message::BindResponse>(msg->body))
            handle_server_answer(*msg, source);
        return;
    }
    auto target = agent(binding.device);
    if (!target) {
        logger::tracef("unknown peer {}, ignore", binding.device.to_string());
        return;
    }
    target->handle_input(std::move(*msg), source, binding.message, binding.signature);
}

}  // namespace tarnwick_core::p2p
