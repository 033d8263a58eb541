#pragma once
// Listener: a network's DataListener on this host. Each batch the core delivers
// (one peer's decrypted frames) is coalesced (gro::handle_gro) and written to
// the TAP device, one write per resulting frame in order; the frame bytes
// written (virtio-net header not included) are added to network_rx_bytes. A
// failed write is dropped uncounted and the next frame written; on_data always
// succeeds. It runs on the core's delivering task. After the writes it calls
// `after_write` with the frame bytes written, when given (the pipeline's
// reader_turn: the host's replies to these frames leave from the same thread).
//
// The listener holds the device weakly: once its network stopped, a thread's
// cache of the network's listener may keep the listener for a while, and that
// must not keep the TAP interface (the DesktopNetwork owns it). Frames that
// arrive after the device went are dropped.

#include <functional>
#include <memory>
#include <vector>

#include "tarnwick_core/listener.hpp"
#include "tarnwick_desktop/network/metrics.hpp"
#include "unitap/io.hpp"

namespace tarnwick_desktop::network {

class Listener final : public tarnwick_core::tarnwick::DataListener {
public:
    Listener(const unitap::IO& io, std::shared_ptr<Metrics> metrics,
             std::function<void(std::size_t)> after_write = {})
        : io_(io.weak()), metrics_(std::move(metrics)), after_write_(std::move(after_write)) {}

    [[nodiscard]] runtime::Task<std::expected<void, tarnwick_core::error::Error>> on_data(
        tarnwick_identity::id::DeviceID peer, std::vector<tarnwick_protocol::Buff> frames) override;

private:
    unitap::WeakIO io_;
    std::shared_ptr<Metrics> metrics_;
    std::function<void(std::size_t)> after_write_;
};

}  // namespace tarnwick_desktop::network
