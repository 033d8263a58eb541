#include "ssdp.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logger/logger.hpp"
#include "os/bind.hpp"
#include "xml.hpp"
#include "upnp_log.hpp"

namespace tarnwick_core::p2p::upnp::detail {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Answers are a few hundred bytes; a datagram that fills this buffer was cut
// by the kernel and is dropped.
constexpr std::size_t kDatagramBuffer = 4096;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Splits off one line ended by LF (a CR before it is dropped).
std::string_view next_line(std::string_view& text) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return line;
}

}  // namespace

std::string m_search_datagram(const UpnpSettings& settings) {
    return fmt::format(
        "M-SEARCH * HTTP/1.1\r\n"
        "Host:{}:{}\r\n"
        "Man:\"ssdp:discover\"\r\n"
        "ST: {}\r\n"
        "MX: {}\r\n"
        "\r\n",
        settings.multicast.address().to_string(), settings.multicast.port(), settings.search_target, settings.mx);
}

std::optional<std::string> ssdp_location(std::string_view datagram) {
    const std::string_view status = next_line(datagram);
    const auto first_blank = status.find(' ');
    if (first_blank == std::string_view::npos || !status.starts_with("HTTP/") ||
        trim(status.substr(first_blank)).substr(0, 3) != "200")
        return std::nullopt;
    while (!datagram.empty()) {
        const std::string_view line = next_line(datagram);
        if (line.empty())
            break;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        if (iequals(trim(line.substr(0, colon)), "location"))
            return std::string(trim(line.substr(colon + 1)));
    }
    return std::nullopt;
}

std::expected<HttpUrl, UpnpError> accept_location(const asio::ip::address& from, std::string_view location) {
    auto url = parse_http_url(location);
    if (!url)
        return url;
    // Whoever answers the search chooses the URL the daemon fetches: only the
    // answering host itself may be named.
    if (url->host != from)
        return std::unexpected(UpnpError::Url);
    return url;
}

runtime::Task<std::expected<std::vector<SsdpAnswer>, UpnpError>> ssdp_search(const UpnpSettings& settings) {
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + settings.search_wait;

    auto socket = std::make_unique<udp::socket>(ex);
    boost::system::error_code ec;
    const udp protocol = settings.multicast.protocol();
    socket->open(protocol, ec);
    if (!ec)
        socket->set_option(asio::ip::multicast::hops(settings.ttl), ec);
    // The host's own routes, as the overlay socket takes: while an exit node
    // is in use its default route would carry the search to the exit network
    // instead of the host's own router.
    if (!ec)
        os::bind_default_interface(socket->native_handle());
    if (!ec)
        socket->bind(udp::endpoint(protocol == udp::v4() ? udp::endpoint(udp::v4(), 0) : udp::endpoint(udp::v6(), 0)),
                     ec);
    if (ec)
        co_return std::unexpected(UpnpError::Socket);

    const std::string search = m_search_datagram(settings);
    auto [send_ec, sent] =
        co_await socket->async_send_to(asio::buffer(search), settings.multicast, asio::as_tuple(asio::use_awaitable));
    if (send_ec)
        co_return std::unexpected(UpnpError::Search);

    std::vector<SsdpAnswer> answers;
    // On the heap: a large coroutine frame makes GCC 12 warn about Asio's frame allocator.
    std::vector<char> buffer(kDatagramBuffer);
    // Every receive races the time left: under a steady stream of answers a
    // receive completes at once and is never pending when one shared timer
    // fires, so each receive gets the deadline, and the loop checks it first.
    asio::steady_timer timer(ex);
    while (answers.size() < settings.max_answers) {
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        timer.expires_at(deadline);
        udp::endpoint from;
        auto race = socket->async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable)) ||
                    timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto outcome = co_await std::move(race);
        if (outcome.index() == 1)
            break;  // the search wait is over
        auto [recv_ec, n] = std::get<0>(outcome);
        if (recv_ec == asio::error::operation_aborted)
            break;
        if (recv_ec) {
            // ICMP errors from earlier datagrams can surface here; they say nothing about answers.
            if (recv_ec == asio::error::connection_refused)
                continue;
            co_return std::unexpected(UpnpError::Search);
        }
        if (n >= buffer.size())
            continue;
        const auto location = ssdp_location(std::string_view(buffer.data(), n));
        if (!location)
            continue;
        auto url = accept_location(from.address(), *location);
        if (!url) {
            kLog.debug("ssdp answer ignored", logger::field("from", from.address().to_string()),
                       logger::field("location", *location));
            continue;
        }
        const bool repeated = std::any_of(answers.begin(), answers.end(), [&](const SsdpAnswer& a) {
            return a.location.host == url->host && a.location.port == url->port && a.location.target == url->target;
        });
        if (!repeated)
            answers.push_back(SsdpAnswer{from.address(), std::move(*url)});
    }
    co_return answers;
}

}  // namespace tarnwick_core::p2p::upnp::detail
