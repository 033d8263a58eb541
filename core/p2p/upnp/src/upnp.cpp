#include "tarnwick_core/p2p/upnp/upnp.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "crash_report/crash_report.hpp"
#include "gateway.hpp"
#include "logger/logger.hpp"
#include "runtime/time.hpp"
#include "ssdp.hpp"
#include "walk.hpp"
#include "upnp_log.hpp"

namespace tarnwick_core::p2p::upnp {

namespace {

constexpr std::string_view kWanIpConnection1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr unsigned kMappingEntries = 32;

// The time and the HTTP requests one round may still spend.
class RoundBudget {
public:
    explicit RoundBudget(const UpnpSettings& s)
        : settings_(s), deadline_(s.clock->now() + s.round_deadline), requests_left_(s.max_requests) {}

    // The limits of the next request, each exchange cut to the time the round
    // has left; RoundLimit once the deadline has passed or no request is left.
    std::expected<detail::HttpLimits, UpnpError> next_request() {
        const auto left = deadline_ - settings_.clock->now();
        if (requests_left_ == 0 || left <= runtime::Duration::zero()) {
            kLog.debug("upnp round limit reached", logger::field("requests", settings_.max_requests - requests_left_));
            return std::unexpected(UpnpError::RoundLimit);
        }
        --requests_left_;
        const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left);
        return detail::HttpLimits{std::min(settings_.http_timeout, left_ms), settings_.max_header_bytes,
                                  settings_.max_body_bytes};
    }

private:
    const UpnpSettings& settings_;
    runtime::TimePoint deadline_;
    std::size_t requests_left_;
};

std::string address_text(const SocketAddress& a) {
    if (a.address().is_v6())
        return fmt::format("[{}]:{}", a.address().to_string(), a.port());
    return fmt::format("{}:{}", a.address().to_string(), a.port());
}

// An external address that no peer could use, or that would turn checks
// toward this host's own side: loopback, multicast, unspecified, link-local.
bool usable_external(const boost::asio::ip::address& a) {
    if (a.is_loopback() || a.is_multicast() || a.is_unspecified())
        return false;
    if (a.is_v4())
        return (a.to_v4().to_uint() & 0xFFFF0000u) != 0xA9FE0000u;  // 169.254.0.0/16
    const auto v6 = a.to_v6();
    if (v6.is_link_local())
        return false;
    if (v6.is_v4_mapped())
        return usable_external(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    return true;
}

std::optional<boost::asio::ip::address> read_ip(const detail::ActionResult& result) {
    const auto it = result.find("NewExternalIPAddress");
    if (it == result.end() || it->second.find('%') != std::string::npos)
        return std::nullopt;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(it->second, ec);
    if (ec || !usable_external(address))
        return std::nullopt;
    return address;
}

// Adds the external address once, while the round's cap allows.
void record(std::vector<boost::asio::ip::address>& recorded, const boost::asio::ip::address& ip, std::size_t cap) {
    if (recorded.size() < cap && std::find(recorded.begin(), recorded.end(), ip) == recorded.end())
        recorded.push_back(ip);
}

// Walks one service's mapping table; records the external address when an
// entry names this device (the mapping's port is only checked to be a number).
runtime::Task<std::expected<void, UpnpError>> walk_service(const detail::UpnpService& service,
                                                           const std::string& description, const UpnpSettings& settings,
                                                           RoundBudget& budget,
                                                           std::vector<boost::asio::ip::address>& recorded) {
    auto limits = budget.next_request();
    if (!limits)
        co_return std::unexpected(limits.error());
    auto external = co_await detail::call_action(service, "GetExternalIPAddress", "", *limits);
    if (!external)
        co_return std::unexpected(external.error());
    const auto ip = read_ip(*external);
    if (!ip)
        co_return std::expected<void, UpnpError>{};
    for (unsigned index = 0; index < kMappingEntries; ++index) {
        limits = budget.next_request();
        if (!limits)
            co_return std::unexpected(limits.error());
        auto entry = co_await detail::call_action(service, "GetGenericPortMappingEntry",
                                                  fmt::format("<NewPortMappingIndex>{}</NewPortMappingIndex>", index),
                                                  *limits);
        if (!entry)
            break;  // the end of the table shows as a fault
        if (detail::matching_mapping_port(*entry, description)) {
            record(recorded, *ip, settings.max_addresses);
            if (recorded.size() >= settings.max_addresses)
                break;
        }
    }
    co_return std::expected<void, UpnpError>{};
}

}  // namespace

std::string mapping_description(std::string_view device_id_hex) {
    return fmt::format("Tarnwick/{}", device_id_hex);
}

runtime::Task<std::expected<UpnpSearch, UpnpError>> search_upnp(std::string description, std::uint16_t port,
                                                                 UpnpSettings settings) {
    RoundBudget budget(settings);
    auto answers = co_await detail::ssdp_search(settings);
    if (!answers)
        co_return std::unexpected(answers.error());

    UpnpSearch out;
    out.gateways = answers->size();
    // A hostile answer may list many services with many addresses: the round
    // keeps at most settings.max_addresses distinct ones and stops asking then.
    std::vector<boost::asio::ip::address> recorded;
    for (const auto& answer : *answers) {
        if (recorded.size() >= settings.max_addresses)
            break;
        auto limits = budget.next_request();
        if (!limits)
            co_return std::unexpected(limits.error());
        auto services = co_await detail::fetch_description(answer.location, *limits);
        if (!services)
            co_return std::unexpected(services.error());
        for (const auto& service : *services) {
            if (recorded.size() >= settings.max_addresses)
                break;
            if (service.service_type != kWanIpConnection1)
                continue;
            auto walked = co_await walk_service(service, description, settings, budget, recorded);
            if (!walked)
                co_return std::unexpected(walked.error());
        }
    }

    out.addresses.reserve(recorded.size());
    for (const auto& ip : recorded) {
        // Peers reach the overlay socket's local port at the external address.
        SocketAddress address(ip, port);
        kLog.debugf("UPnP address: {}", address_text(address));
        out.addresses.push_back(address);
    }
    co_return out;
}

runtime::Task<std::expected<std::vector<SocketAddress>, UpnpError>> get_upnp_addresses(std::string description,
                                                                                       std::uint16_t port,
                                                                                       UpnpSettings settings) {
    auto found = co_await search_upnp(std::move(description), port, std::move(settings));
    if (!found)
        co_return std::unexpected(found.error());
    co_return std::move(found->addresses);
}

UpnpRound UpnpRoundTracker::replace(std::vector<SocketAddress> found) {
    UpnpRound round;
    for (const auto& address : current_) {
        const bool kept = std::find(found.begin(), found.end(), address) != found.end();
        const bool listed = std::find(round.withdrawn.begin(), round.withdrawn.end(), address) != round.withdrawn.end();
        if (!kept && !listed)
            round.withdrawn.push_back(address);
    }
    current_ = found;
    round.found = std::move(found);
    return round;
}

UpnpRound UpnpRoundTracker::apply(UpnpSearch search) {
    // No gateway answered this time (a lost multicast, a busy router): keep
    // what earlier rounds found instead of withdrawing it and adding it back.
    if (search.gateways == 0)
        return UpnpRound{};
    return replace(std::move(search.addresses));
}

runtime::Task<void> run_upnp_task(UpnpTaskConfig config, UpnpSink sink) {
    runtime::Interval interval(config.settings.period);
    UpnpRoundTracker tracker;
    for (;;) {
        co_await interval.tick();
        auto found = co_await search_upnp(config.description, config.port, config.settings);
        // Aborted mid-round (logout): what the round saw is not a failure of the
        // gateway. The next wait, interval.tick(), ends the task as aborted.
        auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != boost::asio::cancellation_type::none)
            continue;
        if (!found) {
            kLog.debug("upnp round failed", logger::field("error", to_string(found.error())));
            // The P2P error's text form for every failure of the UPnP machinery.
            kLog.warnf("get UPnP candidate failed: {}", "upnp");
            continue;
        }
        const UpnpRound round = tracker.apply(std::move(*found));
        if (sink)
            sink(round);
    }
}

runtime::TaskHandle spawn_upnp_task(runtime::Executor ex, UpnpTaskConfig config, UpnpSink sink) {
    return crash_report::spawn_with_hub(std::move(ex), run_upnp_task(std::move(config), std::move(sink)), "upnp");
}

}  // namespace tarnwick_core::p2p::upnp
