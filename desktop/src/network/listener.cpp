/*
 * Passes a peer's batch of frames through handle_gro, writes each resulting buffer to the TAP
 * device, and reports the frame bytes written to the rx counter and then to the after_write_ hook.
 */
#include "tarnwick_desktop/network/listener.hpp"

#include "tarnwick_desktop/network/gro.hpp"
#include "tarnwick_desktop/network/virtio_net_hdr.hpp"

namespace tarnwick_desktop::network {

runtime::Task<std::expected<void, tarnwick_core::error::Error>> Listener::on_data(
    tarnwick_identity::id::DeviceID /*peer*/, std::vector<tarnwick_protocol::Buff> frames) {
    const std::optional<unitap::IO> io = io_.lock();
    if (!io)
        co_return std::expected<void, tarnwick_core::error::Error>{};
    const std::vector<tarnwick_protocol::Buff> out = gro::handle_gro(std::move(frames));
    std::size_t written = 0;
    for (const tarnwick_protocol::Buff& frame : out) {
        // A frame the device refuses is lost, like on a wire, and not counted.
        const auto wrote = io->write(frame.bytes());
        // The write count includes the virtio header: with its 10 bytes, 110 written count as 100,
        // and the check keeps the subtraction from wrapping.
        if (wrote && *wrote > kVirtioNetHdrLen)
            written += *wrote - kVirtioNetHdrLen;
    }
    metrics_->rx_bytes.inc(static_cast<double>(written));
    if (after_write_ && written > 0)
        after_write_(written);
    co_return std::expected<void, tarnwick_core::error::Error>{};
}

}  // namespace tarnwick_desktop::network
