/*
 * Serves the core's requests for network configuration from gRPC calls to the network service. The
 * list of networks comes from a background task that polls and pushes each result into a channel.
 * A network's base record and its peers are fetched by one call per request, and live
 * configuration is passed on from the shared long poll when there is one. Each outgoing call here
 * first has its metadata filled by the auth interceptor, and the replies are turned into core
 * records by the functions of network_map. Streams report their end by the sender going away, so a
 * consumer has to handle a closed channel as well as an error item.
 */
#include "network_api.hpp"

#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "api/client/network.pb.h"
#include "call.hpp"
#include "network_map.hpp"
#include "network_shared.hpp"
#include "providers.hpp"
#include "runtime/channel.hpp"
#include "runtime/time.hpp"
#include "tarnwick_config/utils.hpp"

namespace tarnwick_config::network {

namespace config = tarnwick_core::config;
using tarnwick_protocol::NetId;

namespace {

// A failed call as the core sees it: the status itself is the source.
struct CallFailed {
    error::RpcStatus status;
    std::string to_string() const { return status.debug(); }
};

// Keeps the gRPC status as the source of the error, so the core can still print its details
// through to_string.
config::ConfigError call_failed(const grpc::Status& status) {
    return config::ConfigError::Other(CallFailed{detail::to_rpc_status(status)});
}

// The length is passed explicitly because an id is raw bytes: an id of 0, 0, 1, 2 must give a
// string of four characters, not stop at the first zero.
std::string id_bytes(const NetId& id) {
    return {reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()};
}

template <class T>
runtime::Receiver<T> ended_stream() {
    auto [tx, rx] = runtime::channel<T>(1);
    // The move must be written out: rx is a structured binding, which a return statement does not
    // move from by itself.
    return std::move(rx);  // the sender goes here: the stream has ended
}

// Feeds a `networks` stream: one GetNetworks per tick until a call fails or the
// consumer goes. At most one list waits in the stream ahead of its consumer.
runtime::Task<void> poll_networks(detail::Channel channel, utils::AuthInterceptor auth, runtime::Duration period,
                                  const runtime::Clock* clock, runtime::Sender<config::NetworksItem> tx) {
    // The first tick is due at once, so the loop makes its first call without sleeping.
    auto next = clock->now();
    for (;;) {
        if (clock->now() < next)
            co_await runtime::sleep_until(*clock, next);
        if (tx.receiver_count() == 0)
            co_return;  // the consumer dropped the stream while we waited
        // Counting from the previous tick and not from the current time keeps the schedule fixed.
        // With a 30 s period, a loop that gets back here at 100 s with the 60 s tick due calls for
        // 60 and 90, then sleeps until 120.
        next += period;  // a late consumer gets the missed ticks at once, one call each
        utils::Metadata metadata;
        auto intercepted = auth.intercept(metadata);
        // A refused token ends the stream before any call is made: the consumer gets one error
        // item, then the end as tx is destroyed with this coroutine.
        if (!intercepted) {
            auto item = config::NetworksItem(std::unexpected(config::ConfigError::Other(Error::Rpc(intercepted.error()))));
            (void)co_await tx.send(std::move(item));
            co_return;
        }
        const wire::GetNetworksRequest request;
        auto reply = co_await detail::unary_call<wire::NetworksReply>(channel, std::string(kGetNetworks), request,
                                                                      metadata);
        // A failed call is final too. There is no retry here, so a consumer that wants more lists
        // has to call networks() again.
        if (!reply) {
            auto item = config::NetworksItem(
                std::unexpected(config::ConfigError::Other(Error::Rpc(detail::to_rpc_status(reply.error())))));
            (void)co_await tx.send(std::move(item));
            co_return;
        }
        std::vector<NetId> ids;
        ids.reserve(static_cast<std::size_t>(reply->networks_size()));
        for (const auto& n : reply->networks()) {
            auto raw = std::span(reinterpret_cast<const std::uint8_t*>(n.id().data()), n.id().size());
            // An id that does not convert costs only its own entry; a list left empty by this is
            // still sent.
            if (auto id = NetId::try_from(raw))
                ids.push_back(*id);
        }
        // This send waits while an earlier list is still unread, which is what holds back further
        // calls for a slow consumer.
        auto sent = co_await tx.send(config::NetworksItem(std::move(ids)));
        if (!sent)
            co_return;  // the consumer dropped the stream
    }
}

// The provider handed to the core. Its methods are coroutines that use the members after they have
// been suspended, so the object must outlive the tasks they return. A stream from networks() does
// not need it any more, because the polling task works on its own copies.
class NetworkApi final : public config::NetworkConfigProvider {
public:
    NetworkApi(detail::Channel channel, std::string token, runtime::Duration poll_period,
               const runtime::Clock& clock, std::shared_ptr<Shared> sync)
        : channel_(std::move(channel)),
          auth_(std::move(token)),
          poll_period_(poll_period),
          clock_(&clock),
          sync_(std::move(sync)) {}

    runtime::Task<runtime::Receiver<config::NetworksItem>> networks() override {
        auto [tx, rx] = runtime::channel<config::NetworksItem>(1);
        // The polling task runs on the executor of whichever coroutine called networks().
        runtime::Executor ex = co_await boost::asio::this_coro::executor;
        // The task ends by itself once the stream is dropped (its send fails).
        (void)runtime::spawn(ex, poll_networks(channel_, auth_, poll_period_, clock_, std::move(tx)));
        co_return std::move(rx);
    }

    // A missing long poll is not an error to the caller: it gets a valid receiver whose stream has
    // already ended.
    runtime::Task<runtime::Receiver<config::NetworkConfigItem>> config(NetId id) override {
        if (!sync_)
            co_return ended_stream<config::NetworkConfigItem>();
        co_return co_await sync_->subscribe(id);
    }

    // Fills only the id, addresses and DNS servers, since map_single_config reads nothing else
    // from the reply.
    runtime::Task<config::Result<core::network::NetworkConfig>> get_network(NetId id) override {
        wire::GetNetworkRequest request;
        request.set_network_id(id_bytes(id));
        auto reply = co_await call<wire::Network>(kGetNetwork, request);
        if (!reply)
            co_return std::unexpected(reply.error());
        auto mapped = map_single_config(*reply);
        if (!mapped)
            co_return std::unexpected(config::ConfigError::Other(mapped.error()));
        // Another network's record must never configure this one.
        if (mapped->id != id)
            co_return std::unexpected(config::ConfigError::Other(Error::InvalidID()));
        co_return std::move(*mapped);
    }

    // Succeeds even when some entries are unusable: map_peers leaves those out, so the list can be
    // shorter than the reply, or empty.
    runtime::Task<config::Result<std::vector<core::network::PeerInfo>>> get_peers(NetId id) override {
        wire::GetPeersRequest request;
        request.set_network_id(id_bytes(id));
        auto reply = co_await call<wire::NetworkPeers>(kGetPeers, request);
        if (!reply)
            co_return std::unexpected(reply.error());
        co_return map_peers(reply->peers());
    }

private:
    // The shared path of the single calls: metadata first, then the call, with both kinds of
    // failure wrapped as CallFailed. The request is held by reference across the suspension, so
    // the caller has to keep it alive until the await finishes, as get_network and get_peers do
    // with their locals.
    template <class Reply, class Request>
    runtime::Task<config::Result<Reply>> call(std::string_view path, const Request& request) {
        utils::Metadata metadata;
        if (auto ok = auth_.intercept(metadata); !ok)
            co_return std::unexpected(config::ConfigError::Other(CallFailed{ok.error()}));
        auto reply = co_await detail::unary_call<Reply>(channel_, std::string(path), request, metadata);
        if (!reply)
            co_return std::unexpected(call_failed(reply.error()));
        co_return std::move(*reply);
    }

    detail::Channel channel_;
    utils::AuthInterceptor auth_;
    runtime::Duration poll_period_;
    // Not owned. Polling tasks copy this pointer, so the clock has to outlive them and not just
    // this object.
    const runtime::Clock* clock_;
    // May be null, which config() checks before use.
    std::shared_ptr<Shared> sync_;
};

}  // namespace

std::unique_ptr<config::NetworkConfigProvider> make_network_api(detail::Channel channel, std::string token,
                                                                runtime::Duration poll_period,
                                                                const runtime::Clock& clock,
                                                                std::shared_ptr<Shared> sync) {
    return std::make_unique<NetworkApi>(std::move(channel), std::move(token), poll_period, clock, std::move(sync));
}

}  // namespace tarnwick_config::network

namespace tarnwick_config::detail {

// Same provider with the period in whole seconds and the clock fixed to the SteadyClock instance;
// a null sync is passed on as it is.
std::unique_ptr<tarnwick_core::config::NetworkConfigProvider> make_network_api(
    Channel channel, std::string token, std::chrono::seconds poll_period, std::shared_ptr<network::Shared> sync) {
    return network::make_network_api(std::move(channel), std::move(token), poll_period,
                                     runtime::SteadyClock::instance(), std::move(sync));
}

}  // namespace tarnwick_config::detail
