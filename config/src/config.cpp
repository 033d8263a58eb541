/*
 * Brings up a session with the config server and hands out the providers that use it.
 * Initialisation runs in a fixed order: parse the URL, create the channel, obtain a device token,
 * then start the long-poll worker, which needs both channel and token. The results are kept in one
 * shared Inner, from which the network, client and orb providers are built on request. The
 * worker's handle sits in a Tasks object, whose destruction aborts it.
 */
#include "tarnwick_config/config.hpp"

#include "auth_api.hpp"
#include "channel.hpp"
#include <boost/asio/this_coro.hpp>

#include "logger/logger.hpp"
#include "network_shared.hpp"
#include "providers.hpp"
#include "config_log.hpp"

namespace tarnwick_config {

Tasks::~Tasks() {
    for (auto& task : tasks_)
        task.abort();
}

void Tasks::push(runtime::TaskHandle task) {
    tasks_.push_back(std::move(task));
}

struct Config::Inner {
    detail::Channel channel;
    std::string device_token;
    std::chrono::seconds poll_period{15};
    std::shared_ptr<network::Shared> sync;
    // Declared last, so destroyed first: the worker is aborted before the state goes.
    std::shared_ptr<Tasks> tasks;
};

// The parameters are taken by value because this is a coroutine: its frame then owns them across
// each suspension. The first step to fail ends it with that step's error, before the worker is
// started.
runtime::Task<std::expected<Config, Error>> Config::init_with_connector(
    std::string url, Credential credential, std::shared_ptr<const tarnwick_identity::Identity> identity,
    ClientMetadata metadata, std::shared_ptr<Connector> connector, CallSettings settings) {
    const logger::Span span(logger::Target{"tarnwick_config"}, "config::init");
    auto endpoint = detail::parse_endpoint(url);
    if (!endpoint)
        co_return std::unexpected(endpoint.error());
    // Scheme, host and port only: user information, path and query stay out of logs.
    kLog.debugf("connecting to config server: {}", endpoint->uri());
    auto channel = detail::Channel::create(std::move(*endpoint), std::move(connector), settings);
    if (!channel)
        co_return std::unexpected(channel.error());

    std::string token;
    // A device token is used as it stands, with no request to the server and no check here. Other
    // credentials are exchanged for a token by registering.
    if (credential.kind() == Credential::Kind::DeviceToken) {
        token = credential.text();
    } else {
        auth::AuthApi api(*channel, std::move(identity), std::move(metadata));
        auto registered = co_await api.register_device(std::move(credential));
        if (!registered)
            co_return std::unexpected(registered.error());
        token = std::move(registered->token);
        // For the log only. The cast drops the fraction, so 59.8 s left is shown as 59, and an
        // expiry already past gives a zero or negative count.
        auto left =
            std::chrono::duration_cast<std::chrono::seconds>(registered->expire - std::chrono::steady_clock::now());
        kLog.debug("device token acquired", logger::field("expire", fmt::format("now + {}s", left.count())));
    }

    // The long poll runs on a strand of its own, never on the caller's.
    runtime::Executor ex = co_await boost::asio::this_coro::executor;
    auto [sync, worker] = network::Shared::create(ex, *channel, token);
    auto tasks = std::make_shared<Tasks>();
    tasks->push(std::move(worker));
    // The values are positional and must follow the order of Inner's members. Channel and token
    // are moved only now, after the worker has been created from them.
    auto inner = std::make_shared<Inner>(
        Inner{std::move(*channel), std::move(token), std::chrono::seconds(15), std::move(sync), std::move(tasks)});
    co_return Config(std::move(inner));
}

std::string Config::device_token() const {
    return inner_->device_token;
}

runtime::WatchReceiver<std::uint64_t> Config::successes() const {
    return inner_->channel.successes();
}

// Each call builds a new provider, but they share the one `sync` state that belongs to the worker.
// The body reads inner_ through this object, so the Config must live until the task has finished.
runtime::Task<std::unique_ptr<tarnwick_core::config::NetworkConfigProvider>> Config::network() {
    co_return detail::make_network_api(inner_->channel, inner_->device_token, inner_->poll_period, inner_->sync);
}

runtime::Task<std::unique_ptr<tarnwick_core::config::ClientConfigProvider>> Config::client() {
    co_return detail::make_client_api(inner_->channel, inner_->device_token);
}

runtime::Task<std::unique_ptr<tarnwick_core::config::OrbConfigProvider>> Config::orb() {
    co_return detail::make_orb_api(inner_->channel, inner_->device_token);
}

}  // namespace tarnwick_config
