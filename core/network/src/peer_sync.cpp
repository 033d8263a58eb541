// Peer synchronisation: a network's synchronisation task (override paths and
// peers, driven by its configuration watch value). The peers come from
// Topology::batch_add, the read-copy-update of the core-wide peer table; the
// network's own table holds exactly the peers of its latest configuration.

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logger/logger.hpp"
#include "runtime/select.hpp"
#include "network_inner.hpp"
#include "tarnwick_core/network.hpp"
#include "tarnwick_core/topology.hpp"

namespace tarnwick_core {

namespace network {

// --- the synchronisation task -------------------------------------------------------

runtime::Task<void> Inner::sync(std::shared_ptr<Inner> self) {
    using namespace runtime::operators;
    auto both = sync_network(self) && sync_peer(self);
    co_await std::move(both);
}

std::optional<std::vector<config::network::PeerInfo>> Inner::poll_peers(runtime::WatchReceiver<ConfigValue>& rx) {
    ConfigValue current = rx.borrow_and_update();
    if (!current)
        return std::nullopt;
    return std::move(current->peers);
}

namespace detail {

path::PathMeta override_meta(const topology::Topology& topology, const config::network::OverridePath& entry) {
    using Kind = config::network::PathKind;
    const auto& kind = entry.kind.value;
    if (std::holds_alternative<Kind::Direct>(kind))
        return path::PathMeta::direct();
    if (const auto* orb = std::get_if<Kind::Orb>(&kind))
        return path::PathMeta::orb(orb->id);
    if (const auto* multi = std::get_if<Kind::MultiOrb>(&kind)) {
        // Only a two-relay option the topology negotiated with that peer is usable.
        return topology.convert_multi_orb_path(entry.to, multi->left, multi->right)
            .value_or(path::PathMeta::automatic());
    }
    return path::PathMeta::automatic();
}

}  // namespace detail

// Replaces the override map whole on every configuration; asks for no
// recomputation (the path worker applies the map on its next pass).
runtime::Task<void> Inner::sync_network(std::shared_ptr<Inner> self) {
    auto rx = self->config_rx;
    for (;;) {
        const ConfigValue current = rx.borrow_and_update();
        if (current) {
            OverrideMap overrides;
            std::unordered_map<DeviceID, std::pair<std::uint32_t, std::uint32_t>> unconverted;
            for (const auto& entry : current->paths) {
                auto meta = detail::override_meta(self->topology, entry);
                const auto* multi = std::get_if<config::network::PathKind::MultiOrb>(&entry.kind.value);
                if (multi != nullptr && meta.is_auto())
                    unconverted.insert_or_assign(entry.to, std::pair{multi->left, multi->right});
                else
                    unconverted.erase(entry.to);  // a later entry for the peer replaces it
                overrides.insert_or_assign(entry.to, std::move(meta));
            }
            std::lock_guard lock(self->override_paths_mutex);
            self->override_paths.swap(overrides);
            self->unconverted_multi.swap(unconverted);
        }
        const bool more = co_await rx.changed();
        if (!more)
            co_return;
    }
}

runtime::Task<void> Inner::sync_peer(std::shared_ptr<Inner> self) {
    auto rx = self->config_rx;
    for (;;) {
        auto infos = poll_peers(rx);
        if (infos) {
            std::vector<std::shared_ptr<peer::Peer>> accepted = co_await self->topology.batch_add(std::move(*infos));
            auto next = std::make_shared<PeerMap>();
            next->reserve(accepted.size());
            for (auto& p : accepted)
                next->insert_or_assign(p->id, std::move(p));

            auto current = self->peers.load();
            const bool same_members = current->size() == next->size() &&
                                      std::all_of(next->begin(), next->end(),
                                                  [&current](const auto& e) { return current->contains(e.first); });
            if (!same_members) {
                std::vector<DeviceID> ids;
                ids.reserve(next->size());
                for (const auto& entry : *next)
                    ids.push_back(entry.first);
                self->refresh_paths_for(std::move(ids));
            }
            // Stored on every pass: the Peer objects may be the same, the configuration is new.
            self->peers.store(std::move(next));
        }
        const bool more = co_await rx.changed();
        if (!more)
            co_return;
    }
}

}  // namespace network
}  // namespace tarnwick_core
