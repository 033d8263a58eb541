#pragma once
// The configuration sync of one login: one long-poll worker keeps a Sync call
// open for every subscribed network and publishes the merged configurations;
// each subscription is a stream of its network's configuration, a fresh copy
// after every reply the worker applies.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "channel.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "tarnwick_core/config/provider.hpp"

namespace tarnwick_config::network {

using ConfigMap = std::unordered_map<tarnwick_protocol::NetId, tarnwick_core::config::network::NetworkConfig>;

class Shared : public std::enable_shared_from_this<Shared> {
public:
    struct Wake {};
    static constexpr std::size_t kWakeSlots = 32;

    // Starts the worker on `ex`; the caller keeps the handle and aborts it at logout.
    // `clock` paces the back-off after failed calls and must outlive the worker.
    static std::pair<std::shared_ptr<Shared>, runtime::TaskHandle> create(
        runtime::Executor ex, detail::Channel channel, std::string token,
        const runtime::Clock& clock = runtime::SteadyClock::instance());

    // A stream of `id`'s configuration; it never ends by itself while the worker
    // runs, and ends at once when the worker has ended.
    runtime::Task<runtime::Receiver<tarnwick_core::config::NetworkConfigItem>> subscribe(tarnwick_protocol::NetId id);

    // The live subscriptions of `id` (tests and diagnostics).
    std::uint32_t subscribers(tarnwick_protocol::NetId id) const;

    struct Private {};
    Shared(Private, runtime::Sender<Wake> wake);

private:
    struct Guard;
    static runtime::Task<void> watch_all_networks(std::shared_ptr<Shared> self, detail::Channel channel,
                                                  std::string token, runtime::Receiver<Wake> wake,
                                                  const runtime::Clock* clock);
    static runtime::Task<void> feed(std::shared_ptr<Guard> guard,
                                    runtime::WatchReceiver<std::shared_ptr<const ConfigMap>> rx,
                                    runtime::Sender<tarnwick_core::config::NetworkConfigItem> tx);
    void unsubscribe(tarnwick_protocol::NetId id);

    runtime::WatchSender<std::shared_ptr<const ConfigMap>> published_;
    runtime::Sender<Wake> wake_;
    mutable std::mutex mu_;
    std::unordered_map<tarnwick_protocol::NetId, std::uint32_t> counts_;
};

}  // namespace tarnwick_config::network
