#include "tarnwick_desktop/network/listener.hpp"

#include "tarnwick_desktop/network/gro.hpp"

namespace tarnwick_desktop::network {

runtime::Task<std::expected<void, tarnwick_core::error::Error>> Listener::on_data(
    tarnwick_identity::id::DeviceID /*peer*/, std::vector<tarnwick_protocol::Buff> frames) {
    metrics_->rx_bytes.inc(static_cast<double>(frames.size()));
    const std::vector<tarnwick_protocol::Buff> out = gro::handle_gro(std::move(frames));
    for (const tarnwick_protocol::Buff& frame : out) {
        const auto wrote = io_.write(frame.bytes());
        (void)wrote;  // a frame the device refuses is lost, like on a wire
    }
    co_return std::expected<void, tarnwick_core::error::Error>{};
}

}  // namespace tarnwick_desktop::network
