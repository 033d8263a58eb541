#include "orb_api.hpp"

#include <atomic>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "api/client/orb.pb.h"
#include "call.hpp"
#include "logger/logger.hpp"
#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "tarnwick_config/utils.hpp"
#include "config_log.hpp"

namespace tarnwick_config::orb {

namespace config = tarnwick_core::config;
namespace orb_pb = api::client::orb;
using Addresses = std::expected<std::vector<boost::asio::ip::address>, std::string>;

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535)
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

namespace {

// One wire endpoint that split and whose port parsed.
struct Target {
    std::string text;  // the whole endpoint text, for the log
    std::string isp;
    std::size_t host;  // index into the poll's hosts
    std::uint16_t port;
};

// The hosts of one poll, handed out to the resolving workers one at a time.
struct Jobs {
    std::vector<std::string> hosts;
    std::atomic<std::size_t> next{0};
    std::shared_ptr<Connector> resolver;
};

using Resolved = std::pair<std::size_t, Addresses>;

runtime::Task<Addresses> resolve_host(const std::shared_ptr<Connector>& resolver, const std::string& host) {
    boost::system::error_code ec;
    auto literal = boost::asio::ip::make_address(host, ec);
    if (!ec)
        co_return std::vector<boost::asio::ip::address>{literal};
    if (!resolver)
        co_return std::unexpected(std::string("no resolver"));
    co_return co_await resolver->resolve(host);
}

runtime::Task<void> resolve_worker(std::shared_ptr<Jobs> jobs, runtime::Sender<Resolved> tx) {
    for (;;) {
        const std::size_t i = jobs->next.fetch_add(1);
        if (i >= jobs->hosts.size())
            co_return;
        auto addresses = co_await resolve_host(jobs->resolver, jobs->hosts[i]);
        if (!co_await tx.send(Resolved{i, std::move(addresses)}))
            co_return;
    }
}

// Resolves every host at once (bounded), until all answered or the deadline; a
// host without an answer by then has the error "timed out".
runtime::Task<std::vector<Addresses>> resolve_all(std::vector<std::string> hosts, std::shared_ptr<Connector> resolver,
                                                  runtime::Duration limit, const runtime::Clock* clock) {
    using namespace runtime::operators;
    const std::size_t n = hosts.size();
    std::vector<Addresses> out(n, std::unexpected(std::string("timed out")));
    if (n == 0)
        co_return out;
    const auto deadline = clock->now() + limit;
    auto jobs = std::make_shared<Jobs>();
    jobs->hosts = std::move(hosts);
    jobs->resolver = std::move(resolver);
    auto [tx, rx] = runtime::channel<Resolved>(n);
    runtime::Executor ex = co_await boost::asio::this_coro::executor;
    std::vector<runtime::ScopedTask> workers;  // aborted when this poll is done or dropped
    for (std::size_t w = 0; w < std::min(n, kResolveConcurrency); ++w)
        workers.emplace_back(runtime::spawn(ex, resolve_worker(jobs, tx)));
    tx = {};
    for (std::size_t got = 0; got < n;) {
        auto next = co_await (rx.recv() || runtime::sleep_until(*clock, deadline));
        if (next.index() == 1) {
            // Answers already in hand count, whichever of the two won the race.
            while (auto late = rx.try_recv())
                out[late->first] = std::move(late->second);
            break;
        }
        auto& item = std::get<0>(next);
        if (!item)
            break;
        out[item->first] = std::move(item->second);
        ++got;
    }
    co_return out;
}

// A relay is reached at a unicast address of another host. A loopback,
// unspecified or multicast address (IPv4-mapped ones too) would send the login's
// signed handshakes to a service of this host or to a group, whoever answers the
// directory or the name.
bool relay_address_ok(boost::asio::ip::address a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    if (a.is_v4() && (a.to_v4().to_uint() >> 24) == 0)
        return false;  // 0.0.0.0/8: "this host" on this network
    return !a.is_loopback() && !a.is_unspecified() && !a.is_multicast();
}

struct SocketKey {
    std::size_t operator()(const config::orb::OrbEndpoint& e) const {
        return std::hash<std::string>()(e.isp) ^ (std::hash<std::string>()(e.address.address().to_string()) * 31) ^
               e.address.port();
    }
};

runtime::Task<config::OrbDirectory> convert(const orb_pb::OrbGroupsReply& reply, std::shared_ptr<Connector> resolver,
                                            runtime::Duration limit, const runtime::Clock* clock) {
    // Split every endpoint first, so that all hosts of the poll resolve together.
    std::vector<std::string> hosts;
    std::unordered_map<std::string, std::size_t> host_index;
    std::vector<std::vector<std::vector<Target>>> targets;  // [group][orb] -> endpoints
    targets.reserve(static_cast<std::size_t>(reply.groups_size()));
    for (const auto& group : reply.groups()) {
        auto& per_group = targets.emplace_back();
        per_group.reserve(static_cast<std::size_t>(group.orbs_size()));
        for (const auto& orb : group.orbs()) {
            auto& per_orb = per_group.emplace_back();
            for (const auto& endpoint : orb.endpoints()) {
                const std::string& text = endpoint.endpoint();
                const auto colon = text.rfind(':');
                if (colon == std::string::npos) {
                    kLog.warnf("invalid orb endpoint: {}", text);
                    continue;
                }
                const std::string_view port_text = std::string_view(text).substr(colon + 1);
                auto port = parse_port(port_text);
                if (!port) {
                    kLog.warnf("invalid port value: {}", port_text);
                    continue;
                }
                std::string host = text.substr(0, colon);
                auto [it, added] = host_index.try_emplace(host, hosts.size());
                if (added)
                    hosts.push_back(std::move(host));
                per_orb.push_back(Target{text, endpoint.isp(), it->second, *port});
            }
        }
    }
    const auto resolved = co_await resolve_all(std::move(hosts), std::move(resolver), limit, clock);

    config::OrbDirectory out;
    out.groups.reserve(targets.size());
    for (int g = 0; g < reply.groups_size(); ++g) {
        const auto& group = reply.groups(g);
        config::orb::OrbGroupConfig cfg;
        cfg.id = group.id();
        cfg.multi_hop = group.multi_hop();
        cfg.orbs.reserve(static_cast<std::size_t>(group.orbs_size()));
        for (int o = 0; o < group.orbs_size(); ++o) {
            config::orb::OrbConfig orb_cfg;
            orb_cfg.id = group.orbs(o).id();
            std::unordered_set<config::orb::OrbEndpoint, SocketKey> seen;
            for (const auto& target : targets[static_cast<std::size_t>(g)][static_cast<std::size_t>(o)]) {
                const auto& addresses = resolved[target.host];
                if (!addresses) {
                    kLog.warnf("parse orb address({}) failed: {}", target.text, addresses.error());
                    continue;
                }
                for (auto ip : *addresses) {
                    if (!relay_address_ok(ip)) {
                        kLog.warnf("refused orb address({}): {} is not a unicast address of another host",
                                      target.text, ip.to_string());
                        continue;
                    }
                    if (ip.is_v6()) {
                        auto v6 = ip.to_v6();
                        v6.scope_id(0);
                        ip = v6;
                    }
                    config::orb::OrbEndpoint e{target.isp, config::SocketAddr(ip, target.port)};
                    if (seen.insert(e).second)
                        orb_cfg.endpoints.push_back(std::move(e));
                }
            }
            std::string list;
            for (const auto& e : orb_cfg.endpoints)
                list += (list.empty() ? "" : ", ") + config::orb::debug(e);
            kLog.debugf("parse orb {}, endpoints: [{}]", orb_cfg.id, list);
            cfg.orbs.push_back(std::move(orb_cfg));
        }
        out.groups.push_back(std::move(cfg));
    }
    out.latencies.reserve(static_cast<std::size_t>(reply.latencies_size()));
    for (const auto& l : reply.latencies())
        out.latencies.push_back(config::orb::OrbLatency{l.from(), l.to(), l.latency()});
    co_return out;
}

config::ConfigError rpc_error(const error::RpcStatus& status) {
    return config::ConfigError::Other(Error::Rpc(status));
}

// GCC 12 reports -Wmismatched-new-delete for this coroutine's frame (Asio's
// awaitable frames pair their own operator new and delete); a false positive of
// its inlining, silenced for this one function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Feeds one `orbs` stream: a call per tick, an error item for a failed call, and
// on until the consumer drops the stream. At most one item waits ahead of it.
runtime::Task<void> poll_orbs(detail::Channel channel, utils::AuthInterceptor auth,
                              std::shared_ptr<Connector> resolver, OrbApiSettings settings,
                              const runtime::Clock* clock, runtime::Sender<config::OrbDirectoryItem> tx) {
    using namespace runtime::operators;
    auto next = clock->now();
    for (;;) {
        if (clock->now() < next) {
            // A stream dropped during the long wait ends the task at once.
            auto woke = co_await (runtime::sleep_until(*clock, next) || tx.closed());
            if (woke.index() == 1)
                co_return;
        }
        if (tx.receiver_count() == 0)
            co_return;
        next += settings.period;
        config::OrbDirectoryItem item = std::unexpected(config::ConfigError::Unknown());
        utils::Metadata metadata;
        if (auto intercepted = auth.intercept(metadata); !intercepted) {
            item = std::unexpected(rpc_error(intercepted.error()));
        } else {
            const orb_pb::OrbGroupsRequest request;
            auto reply =
                co_await detail::unary_call<orb_pb::OrbGroupsReply>(channel, std::string(kGetOrbGroups), request, metadata);
            if (!reply)
                item = std::unexpected(rpc_error(detail::to_rpc_status(reply.error())));
            else
                item = co_await convert(*reply, resolver, settings.resolve_deadline, clock);
        }
        if (!co_await tx.send(std::move(item)))
            co_return;  // the consumer dropped the stream
    }
}
#pragma GCC diagnostic pop

class OrbApi final : public config::OrbConfigProvider {
public:
    OrbApi(detail::Channel channel, std::string token, std::shared_ptr<Connector> resolver, OrbApiSettings settings,
           const runtime::Clock& clock)
        : channel_(std::move(channel)),
          auth_(std::move(token)),
          resolver_(std::move(resolver)),
          settings_(settings),
          clock_(&clock) {}

    runtime::Task<runtime::Receiver<config::OrbDirectoryItem>> orbs() override {
        auto [tx, rx] = runtime::channel<config::OrbDirectoryItem>(1);
        runtime::Executor ex = co_await boost::asio::this_coro::executor;
        // The task ends by itself once the stream is dropped.
        (void)runtime::spawn(ex, poll_orbs(channel_, auth_, resolver_, settings_, clock_, std::move(tx)));
        co_return std::move(rx);
    }

private:
    detail::Channel channel_;
    utils::AuthInterceptor auth_;
    std::shared_ptr<Connector> resolver_;
    OrbApiSettings settings_;
    const runtime::Clock* clock_;
};

}  // namespace

std::unique_ptr<config::OrbConfigProvider> make_orb_api(detail::Channel channel, std::string token,
                                                        std::shared_ptr<Connector> resolver, OrbApiSettings settings,
                                                        const runtime::Clock& clock) {
    return std::make_unique<OrbApi>(std::move(channel), std::move(token), std::move(resolver), settings, clock);
}

}  // namespace tarnwick_config::orb
