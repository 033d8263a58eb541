/*
 * Drains the control-packet queue and hands each packet on by its kind. run_control_packets takes
 * one packet at a time and passes it to dispatch_control_packet, which decodes binding messages
 * itself but forwards handshake replies undecoded. A binding that fails to decode ends in a
 * rate-limited log line, and the loop carries on.
 */
#include "control.hpp"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "logger/logger.hpp"
#include "tarnwick_core/orb/dispatch.hpp"
#include "tarnwick_core/orb/orb.hpp"
#include "tarnwick_protocol/packet.hpp"
#include "topology_inner.hpp"
#include "topology_log.hpp"

namespace tarnwick_core::topology {

namespace {

// Anybody can send a kind-6 packet that does not read: bound the log.
void log_bad_binding(const tarnwick_protocol::error::Error& e) {
    static logger::RateLimit limit(5, std::chrono::seconds(10));
    // The level is tested first, so failures use up no allowance while error logging is off.
    if (!kLog.enabled(logger::Level::Error) || !limit.allow())
        return;
    const std::string line = fmt::format("decode p2p binding failed: {}", e);
    // Taken only once a line is let through, so refused failures are reported with the next logged
    // one.
    const std::uint64_t dropped = limit.take_suppressed();
    if (dropped)
        kLog.error(line, logger::field("suppressed", dropped));
    else
        kLog.error(line);
}

}  // namespace

void dispatch_control_packet(const Inner& inner, ControlPacket& packet) {
    using tarnwick_protocol::PacketKind;
    // Without a default label, the compiler can warn here about an enumerator that has no case.
    switch (packet.kind) {
        case PacketKind::HandshakeReply:
            if (inner.orb)
                orb::dispatch_handshake_reply(*inner.orb, packet.source, packet.buff);
            return;
        case PacketKind::Binding: {
            auto binding = tarnwick_protocol::Binding::decode(packet.buff);
            if (!binding) {
                log_bad_binding(binding.error());
                return;
            }
            if (inner.p2p)
                inner.p2p->handle_input(packet.source, *binding);
            return;
        }
        case PacketKind::Data:
        case PacketKind::Handshake:
        case PacketKind::RelayData:
            return;
    }
}

runtime::Task<void> run_control_packets(std::shared_ptr<Inner> inner, runtime::Receiver<ControlPacket> rx) {
    for (;;) {
        auto item = co_await rx.recv();
        if (!item)
            co_return;
        dispatch_control_packet(*inner, *item);
    }
}

}  // namespace tarnwick_core::topology
