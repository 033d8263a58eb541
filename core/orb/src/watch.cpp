// The relay-configuration task (OrbRelay::watch) and the inter-relay latency
// table it builds from each relay directory.

#include <utility>

#include "logger/logger.hpp"
#include "tarnwick_core/config/provider.hpp"
#include "tarnwick_core/orb/orb.hpp"
#include "orb_log.hpp"

namespace tarnwick_core::orb {

Latencies build_latencies(const std::vector<OrbLatency>& entries) {
    Latencies table;
    for (const auto& entry : entries) {
        // An entry from 7 to 3 and one from 3 to 7 share a key, so the later of the two counts.
        const OrbPair key = orb_pair(entry.from, entry.to);
        kLog.debugf("build matrix[from: {}, to: {}] {}ms", key.first, key.second, entry.latency);
        table.insert_or_assign(key, entry.latency);
    }
    return table;
}

// Both pointers are taken by value so that the coroutine frame keeps the objects alive across its
// suspensions.
runtime::Task<void> OrbRelay::watch(std::shared_ptr<OrbRelay> relay, std::shared_ptr<config::Configr> configr) {
    auto provider = co_await configr->orb();
    if (!provider) {
        // A client that gives no provider: no relay directory comes this login.
        kLog.error("failed to get orb groups", logger::field("error", "no orb provider"));
        co_return;
    }
    auto directories = co_await provider->orbs();
    for (;;) {
        std::optional<config::OrbDirectoryItem> item = co_await directories.recv();
        if (!item)
            co_return;
        // An error item is logged and skipped, leaving the previous groups and latencies in force;
        // only the end of the channel stops the loop.
        if (!item->has_value()) {
            kLog.error("failed to get orb groups", logger::field("error", item->error().debug()));
            continue;
        }
        config::OrbDirectory directory = std::move(**item);
        // Moves only the groups out; directory.latencies is still needed further down.
        Event patch{Patch{std::move(directory.groups)}};
        auto sent = co_await relay->sender().send(std::move(patch));
        if (!sent) {
            kLog.warn("orb relay stopped");
            co_return;
        }
        // Replaces the whole table, so a pair absent from the new directory becomes unmeasured. It
        // runs only once the groups have been sent.
        relay->set_latencies(build_latencies(directory.latencies));
    }
}

}  // namespace tarnwick_core::orb
