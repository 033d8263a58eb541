#include "tarnwick_core/p2p/upnp/upnp.hpp"

#include <algorithm>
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

namespace tarnwick_core::p2p::upnp {

namespace {

constexpr std::string_view kWanIpConnection1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr unsigned kMappingEntries = 32;

detail::HttpLimits limits_of(const UpnpSettings& s) {
    return detail::HttpLimits{s.http_timeout, s.max_header_bytes, s.max_body_bytes};
}

std::string address_text(const SocketAddress& a) {
    if (a.address().is_v6())
        return fmt::format("[{}]:{}", a.address().to_string(), a.port());
    return fmt::format("{}:{}", a.address().to_string(), a.port());
}

std::optional<boost::asio::ip::address> read_ip(const detail::ActionResult& result) {
    const auto it = result.find("NewExternalIPAddress");
    if (it == result.end() || it->second.find('%') != std::string::npos)
        return std::nullopt;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(it->second, ec);
    if (ec)
        return std::nullopt;
    return address;
}

// Walks one service's mapping table; adds (external address, mapping port) of
// each entry that names this device.
runtime::Task<std::expected<void, UpnpError>> walk_service(const detail::UpnpService& service,
                                                           const std::string& description, const UpnpSettings& settings,
                                                           std::vector<SocketAddress>& recorded) {
    auto external = co_await detail::call_action(service, "GetExternalIPAddress", "", limits_of(settings));
    if (!external)
        co_return std::unexpected(external.error());
    const auto ip = read_ip(*external);
    if (!ip)
        co_return std::expected<void, UpnpError>{};
    for (unsigned index = 0; index < kMappingEntries; ++index) {
        auto entry = co_await detail::call_action(service, "GetGenericPortMappingEntry",
                                                  fmt::format("<NewPortMappingIndex>{}</NewPortMappingIndex>", index),
                                                  limits_of(settings));
        if (!entry)
            break;  // the end of the table shows as a fault
        if (auto port = detail::matching_mapping_port(*entry, description))
            recorded.emplace_back(*ip, *port);
    }
    co_return std::expected<void, UpnpError>{};
}

}  // namespace

std::string mapping_description(std::string_view device_id_hex) {
    return fmt::format("Tarnwick/{}", device_id_hex);
}

runtime::Task<std::expected<std::vector<SocketAddress>, UpnpError>> get_upnp_addresses(std::string description,
                                                                                       std::uint16_t port,
                                                                                       UpnpSettings settings) {
    auto answers = co_await detail::ssdp_search(settings);
    if (!answers)
        co_return std::unexpected(answers.error());

    std::vector<SocketAddress> recorded;
    for (const auto& answer : *answers) {
        auto services = co_await detail::fetch_description(answer.location, limits_of(settings));
        if (!services)
            co_return std::unexpected(services.error());
        for (const auto& service : *services) {
            if (service.service_type != kWanIpConnection1)
                continue;
            auto walked = co_await walk_service(service, description, settings, recorded);
            if (!walked)
                co_return std::unexpected(walked.error());
        }
    }

    std::vector<SocketAddress> addresses;
    addresses.reserve(recorded.size());
    for (const auto& mapping : recorded) {
        // The mapping's own port was only checked to be a number: peers reach
        // the overlay socket's local port at the external address.
        SocketAddress address(mapping.address(), port);
        logger::debugf("UPnP address: {}", address_text(address));
        addresses.push_back(address);
    }
    co_return addresses;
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

runtime::Task<void> run_upnp_task(UpnpTaskConfig config, UpnpSink sink) {
    runtime::Interval interval(config.settings.period);
    UpnpRoundTracker tracker;
    for (;;) {
        co_await interval.tick();
        auto found = co_await get_upnp_addresses(config.description, config.port, config.settings);
        // Aborted mid-round (logout): what the round saw is not a failure of the
        // gateway. The next wait, interval.tick(), ends the task as aborted.
        auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != boost::asio::cancellation_type::none)
            continue;
        if (!found) {
            logger::debug("upnp round failed", logger::field("error", to_string(found.error())));
            // The P2P error's text form for every failure of the UPnP machinery.
            logger::warnf("get UPnP candidate failed: {}", "upnp");
            continue;
        }
        const UpnpRound round = tracker.replace(std::move(*found));
        if (sink)
            sink(round);
    }
}

runtime::TaskHandle spawn_upnp_task(runtime::Executor ex, UpnpTaskConfig config, UpnpSink sink) {
    return crash_report::spawn_with_hub(std::move(ex), run_upnp_task(std::move(config), std::move(sink)));
}

}  // namespace tarnwick_core::p2p::upnp
