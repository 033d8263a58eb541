#include "network_shared.hpp"

#include <random>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "api/client/network.pb.h"
#include "call.hpp"
#include "logger/logger.hpp"
#include "network_api.hpp"
#include "network_backoff.hpp"
#include "network_map.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "tarnwick_config/utils.hpp"
#include "config_log.hpp"

namespace tarnwick_config::network {

namespace config = tarnwick_core::config;
using tarnwick_protocol::NetId;

// Lowers the subscription count of its network when the subscription goes.
struct Shared::Guard {
    Guard(std::shared_ptr<Shared> s, NetId i) : shared(std::move(s)), id(i) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { shared->unsubscribe(id); }

    std::shared_ptr<Shared> shared;
    NetId id;
};

Shared::Shared(Private, runtime::Sender<Wake> wake) : wake_(std::move(wake)) {
    auto [tx, rx] = runtime::watch<std::shared_ptr<const ConfigMap>>(std::make_shared<const ConfigMap>());
    published_ = std::move(tx);
}

std::pair<std::shared_ptr<Shared>, runtime::TaskHandle> Shared::create(runtime::Executor ex, detail::Channel channel,
                                                                       std::string token,
                                                                       const runtime::Clock& clock) {
    auto [tx, rx] = runtime::channel<Wake>(kWakeSlots);
    auto shared = std::make_shared<Shared>(Private{}, std::move(tx));
    auto handle =
        runtime::spawn(std::move(ex), watch_all_networks(shared, std::move(channel), std::move(token), std::move(rx),
                                                         &clock));
    return {std::move(shared), std::move(handle)};
}

std::uint32_t Shared::subscribers(NetId id) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(id);
    return it == counts_.end() ? 0 : it->second;
}

void Shared::unsubscribe(NetId id) {
    std::lock_guard lock(mu_);
    auto& count = counts_[id];
    if (count == 0)
        return;
    if (--count != 0)
        return;
    auto sent = wake_.try_send(Wake{});
    if (!sent && sent.error().is_full())
        kLog.warn("worker is busy, drop notify");
}

runtime::Task<runtime::Receiver<config::NetworkConfigItem>> Shared::subscribe(NetId id) {
    bool first = false;
    runtime::WatchReceiver<std::shared_ptr<const ConfigMap>> rx;
    {
        std::lock_guard lock(mu_);
        auto& count = counts_[id];
        first = count == 0;
        ++count;
        rx = published_.subscribe();  // before the wake-up: no later reply is missed
    }
    // From here the guard lowers the count again however this ends.
    auto guard = std::make_shared<Guard>(shared_from_this(), id);
    auto [tx, out] = runtime::channel<config::NetworkConfigItem>(1);
    if (first) {
        auto woken = co_await wake_.send(Wake{});
        if (!woken)
            co_return std::move(out);  // the worker has ended: tx and the guard go here
    }
    runtime::Executor ex = co_await boost::asio::this_coro::executor;
    (void)runtime::spawn(ex, feed(std::move(guard), std::move(rx), std::move(tx)));
    co_return std::move(out);
}

runtime::Task<void> Shared::feed(std::shared_ptr<Guard> guard, runtime::WatchReceiver<std::shared_ptr<const ConfigMap>> rx,
                                 runtime::Sender<config::NetworkConfigItem> tx) {
    using namespace runtime::operators;
    for (;;) {
        auto map = rx.borrow_and_update();
        if (auto it = map->find(guard->id); it != map->end()) {
            auto sent = co_await tx.send(config::NetworkConfigItem(it->second));
            if (!sent)
                co_return;  // the consumer dropped the stream
        }
        auto changed_or_gone = co_await (rx.changed() || tx.closed());
        if (changed_or_gone.index() == 1 || !std::get<0>(changed_or_gone))
            co_return;
    }
}

namespace {

// Folds one reply into a new published map: change sets apply in order, each on
// the result of those before it; a change set with a bad network id is skipped.
std::shared_ptr<const ConfigMap> apply_reply(const ConfigMap& current, const wire::SyncReply& reply) {
    auto next = std::make_shared<ConfigMap>(current);
    for (const auto& change : reply.config()) {
        auto raw = std::span(reinterpret_cast<const std::uint8_t*>(change.network_id().data()),
                             change.network_id().size());
        auto id = NetId::try_from(raw);
        if (!id)
            continue;
        auto it = next->find(*id);
        auto merged = merge_and_map_config(change, it == next->end() ? nullptr : &it->second);
        if (merged)
            (*next)[*id] = std::move(*merged);
    }
    return next;
}

}  // namespace

runtime::Task<void> Shared::watch_all_networks(std::shared_ptr<Shared> self, detail::Channel channel,
                                               std::string token, runtime::Receiver<Wake> wake,
                                               const runtime::Clock* clock) {
    using namespace runtime::operators;
    const utils::AuthInterceptor auth(std::move(token));
    std::mt19937_64 random(std::random_device{}());
    SyncBackoff backoff;
    std::uint64_t seq = 0;
    for (;;) {
        // Wake-ups are taken here only, never inside a race: the call's branch
        // takes its reply, and when the reply and a wake-up come in together
        // the race could take both and give back only the reply. The next poll
        // then carried a new network at the reply's seq, which the server holds
        // until the next change, so that network got no configuration.
        bool woken = false;
        while (wake.try_recv())
            woken = true;
        if (wake.is_closed())
            co_return;  // no sender is left: nothing can subscribe any more
        if (woken)
            seq = 0;  // the subscription set changed: start over
        wire::SyncRequest request;
        request.set_seq(seq);
        {
            std::lock_guard lock(self->mu_);
            for (const auto& [id, count] : self->counts_)
                if (count != 0)
                    request.add_network_ids(std::string(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
        }
        utils::Metadata metadata;
        std::variant<std::expected<wire::SyncReply, grpc::Status>, std::monostate> outcome;
        if (auto ok = auth.intercept(metadata); !ok) {
            outcome = std::expected<wire::SyncReply, grpc::Status>(
                std::unexpected(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, ok.error().message)));
        } else {
            auto race = detail::unary_call<wire::SyncReply>(channel, std::string(kSync), request, metadata,
                                                             detail::CallKind::LongPoll) ||
                        wake.ready();
            outcome = co_await std::move(race);
        }
        if (outcome.index() == 1)
            continue;  // a wake-up (or the end) is waiting: the loop's top takes it
        auto& reply = std::get<0>(outcome);
        if (reply) {
            self->published_.send(apply_reply(*self->published_.borrow(), *reply));
            ++seq;
            backoff.succeeded();
            continue;
        }
        // One line per back-off step, and a pause before the next call, so that an
        // unreachable server is neither hammered nor flooding the log.
        seq = 0;
        const runtime::TimePoint failed_at = clock->now();
        const runtime::TimePoint resume_at = backoff.failed(failed_at, random());
        kLog.warn("sync config failed", logger::field("error", detail::to_rpc_status(reply.error()).debug()),
                  logger::field("retry_in_ms",
                                std::chrono::duration_cast<std::chrono::milliseconds>(resume_at - failed_at).count()));
        // Successes from now on end the pause (see network_backoff.hpp); one from
        // before it began is already seen.
        auto successes = channel.successes();
        auto waited = runtime::sleep_until(*clock, resume_at) || successes.ready() || wake.ready();
        auto which = co_await std::move(waited);
        if (which.index() == 1) {
            if (successes.has_changed())
                backoff.other_call_succeeded(clock->now());
            // Still paused only when the count had no sender left (it cannot
            // while this worker holds the channel): wait out the pause as before.
            if (!backoff.due(clock->now())) {
                auto rest = runtime::sleep_until(*clock, backoff.resume_at()) || wake.ready();
                (void)co_await std::move(rest);
            }
        }
    }
}

}  // namespace tarnwick_config::network
