// Member definitions of network::Network for the receive path: the inbound
// ACL step and the hand-over to the network's listener.

#include <utility>

#include "logger/logger.hpp"
#include "network_inner.hpp"
#include "tarnwick_core/network.hpp"
#include "network_log.hpp"

namespace tarnwick_core::network {

void Network::decrypt_and_filter(std::vector<Buff>& frames) const {
    const acl::FilterEngine& filter = inner_->acl;
    const bool trace = kLog.enabled(logger::Level::Trace);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        bool pass = true;
        // Frames the filter cannot describe (not IPv4, too short) pass unfiltered.
        if (auto meta = acl::protocol::PacketMeta::parse_ethernet(frames[i].bytes())) {
            pass = filter.run_filter_in(*meta);
            if (trace) {
                kLog.tracef("filter {} -> {} ({}) {}", meta->src.to_string(), meta->dst.to_string(),
                            meta->protocol.debug(), pass);
            }
        }
        if (!pass)
            continue;
        if (kept != i)
            frames[kept] = std::move(frames[i]);
        ++kept;
    }
    frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(kept), frames.end());
}

namespace detail {
// Holds the listener it was given for the whole call, so a concurrent
// subscribe or stop cannot release it underneath.
runtime::Task<void> deliver(std::shared_ptr<tarnwick::DataListener> listener, DeviceID peer, std::vector<Buff> frames) {
    auto result = co_await listener->on_data(peer, std::move(frames));
    (void)result;  // a listener's error is not the pipeline's concern
}
}  // namespace detail

runtime::Task<void> Network::dispatch_packets(DeviceID peer, std::vector<Buff> frames) const {
    return detail::deliver(inner_->listener.load(), peer, std::move(frames));
}

}  // namespace tarnwick_core::network
