#pragma once
// Peer synchronisation: a network's synchronisation task (override paths and
// peers, driven by its configuration watch value) and Topology::batch_add, the
// read-copy-update of the core-wide peer table. Included only by the explicit-
// instantiation units.
//
// Two tables hold the same shared Peer objects: the topology's core-wide table
// (every device any network accepted since login; never shrinks) and each
// network's own table (exactly the peers of its latest configuration). Both are
// immutable maps swapped whole, so the packet paths never lock.

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logger/logger.hpp"
#include "runtime/select.hpp"
#include "tarnwick_core/network.hpp"
#include "tarnwick_core/p2p_stand_in.hpp"
#include "tarnwick_core/topology.hpp"

namespace tarnwick_core {

namespace peer_sync_detail {

// Hands the configured candidates to the peer's agent. PLUG-IN POINT: this is
// Peer::set_candidates once the P2P subsystem gives Peer its candidate hand-over.
inline void set_candidates(const peer::Peer& peer, std::vector<p2p::Candidate> candidates) {
    if (peer.agent)
        peer.agent->set_remote_candidates(std::move(candidates));
}

inline bool same_key(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace peer_sync_detail

// --- the core-wide peer table -------------------------------------------------------

template <Transport T>
runtime::Task<std::vector<std::shared_ptr<peer::Peer>>> topology::Topology<T>::batch_add(
    std::vector<config::network::PeerInfo> infos) const {
    auto inner = inner_;  // the coroutine keeps the state alive
    // Held across the whole read-copy-update, so that two networks never interleave.
    auto guard = co_await inner->batch_lock.lock();
    const tarnwick_identity::Identity& own = inner->identity;
    auto working = std::make_shared<PeerMap>(*inner->peers.load());
    std::vector<std::shared_ptr<peer::Peer>> accepted;
    accepted.reserve(infos.size());

    for (const auto& info : infos) {
        auto next = tarnwick_identity::PublicIdentity::create(info.public_key, info.encryption_key);
        if (!next) {
            logger::warn("invalid public identity");
            continue;
        }
        // Filed under the id computed from the key, whatever id the entry names.
        const DeviceID id = next->id();
        if (id == own.id())
            continue;
        auto candidates = p2p::candidate_set(info.candidates);

        if (auto it = working->find(id); it != working->end()) {
            const std::shared_ptr<peer::Peer>& existing = it->second;
            const tarnwick_identity::PublicIdentity current = existing->identity();
            if (!peer_sync_detail::same_key(current.sign_raw(), next->sign_raw())) {
                logger::warnf("peer conflict detected, identity {} and {} has same id {}", next->debug(),
                              current.debug(), id.to_string());
                continue;
            }
            if (auto updated = existing->set_identity(own, *next); !updated) {
                logger::error("update peer identity failed", logger::field("error", updated.error().debug()));
                continue;
            }
            peer_sync_detail::set_candidates(*existing, std::move(candidates));
            accepted.push_back(existing);
            continue;
        }

        auto key = peer::derive_key(own, *next);
        if (!key) {
            logger::error("failed to create peer", logger::field("error", key.error().debug()));
            continue;
        }
        // The device's agent is made here, once per login.
        auto agent = inner->p2p->add_peer(*next);
        auto made = std::make_shared<peer::Peer>(*next, *key, std::move(agent), id, info.device_type);
        peer_sync_detail::set_candidates(*made, std::move(candidates));
        working->emplace(id, made);
        accepted.push_back(std::move(made));
    }

    inner->peers.store(std::move(working));
    co_return accepted;
}

namespace network {

// --- the synchronisation task -------------------------------------------------------

template <Transport T>
runtime::Task<void> Inner<T>::sync(std::shared_ptr<Inner> self) {
    using namespace runtime::operators;
    auto both = sync_network(self) && sync_peer(self);
    co_await std::move(both);
}

template <Transport T>
std::optional<std::vector<config::network::PeerInfo>> Inner<T>::poll_peers(runtime::WatchReceiver<ConfigValue>& rx) {
    ConfigValue current = rx.borrow_and_update();
    if (!current)
        return std::nullopt;
    return std::move(current->peers);
}

namespace detail {

template <Transport T>
path::PathMeta override_meta(const topology::Topology<T>& topology, const config::network::OverridePath& entry) {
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
template <Transport T>
runtime::Task<void> Inner<T>::sync_network(std::shared_ptr<Inner> self) {
    auto rx = self->config_rx;
    for (;;) {
        const ConfigValue current = rx.borrow_and_update();
        if (current) {
            OverrideMap overrides;
            for (const auto& entry : current->paths) {
                overrides.insert_or_assign(entry.to, detail::override_meta(self->topology, entry));
            }
            std::lock_guard lock(self->override_paths_mutex);
            self->override_paths.swap(overrides);
        }
        const bool more = co_await rx.changed();
        if (!more)
            co_return;
    }
}

template <Transport T>
runtime::Task<void> Inner<T>::sync_peer(std::shared_ptr<Inner> self) {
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
