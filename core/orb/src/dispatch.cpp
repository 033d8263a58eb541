/*
 * Decodes the body of a handshake reply and passes a good one, with its source address, to the
 * relay's event queue; a bad one ends here with a bounded log line.
 */
#include "tarnwick_core/orb/dispatch.hpp"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "logger/logger.hpp"
#include "orb_log.hpp"

namespace tarnwick_core::orb {

void dispatch_handshake_reply(const OrbRelay& relay, const SocketAddr& source, tarnwick_protocol::Buff& body) {
    auto reply = HandshakeReply::decode(body);
    if (reply) {
        relay.process_handshake(source, *reply);
        return;
    }
    // Anybody can send a short kind-3 packet: bound the log.
    static logger::RateLimit limit(5, std::chrono::seconds(10));
    // The level is tested first, so a silenced line uses up none of the limit.
    if (!kLog.enabled(logger::Level::Error) || !limit.allow())
        return;
    const std::string line = fmt::format("decode orb handshake reply failed: {}", reply.error());
    const std::uint64_t dropped = limit.take_suppressed();
    if (dropped)
        kLog.error(line, logger::field("suppressed", dropped));
    else
        kLog.error(line);
}

}  // namespace tarnwick_core::orb
