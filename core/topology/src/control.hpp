#pragma once
// The control-packet task: the only consumer of the topology's control-packet
// queue. Relay handshake replies (kind 3) go to the relay link manager, binding
// messages (kind 6) to P2PManager::handle_input; other kinds are dropped
// without a log. Handing on never waits, so packets are handled strictly one
// after another in arrival order.

#include <memory>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "tarnwick_core/topology.hpp"

namespace tarnwick_core::topology {

// Routes one packet (its buffer at the start of the body).
void dispatch_control_packet(const Inner& inner, ControlPacket& packet);

// Drains `rx` until it is closed and empty.
[[nodiscard]] runtime::Task<void> run_control_packets(std::shared_ptr<Inner> inner,
                                                      runtime::Receiver<ControlPacket> rx);

}  // namespace tarnwick_core::topology
