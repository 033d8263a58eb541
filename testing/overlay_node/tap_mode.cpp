/*
 * Keeps a node running while its TAP device carries traffic, then takes the network down in order.
 * run_tap_mode blocks in serve_until_stopped, which watches a flag set by the signal handler,
 * standard input and the deadline. After that it stops the network, removes it from the App, waits
 * up to ten seconds for it and logs the byte counters.
 */
#include "tap_mode.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>

#include <boost/asio/ip/address_v4.hpp>

#include "logger/logger.hpp"
#include "runtime/task.hpp"

namespace overlay_node {

namespace {

// A signal handler may portably write only a few kinds of object, and volatile sig_atomic_t is one
// of them.
volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

// Waits for a stop: a signal, the end of standard input, or the deadline.
void serve_until_stopped(std::chrono::steady_clock::time_point deadline) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    bool input_open = true;
    while (g_stop == 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        // The 100 ms limit bounds how long a passed deadline or a flag set just before the poll
        // can go unnoticed.
        const int ready = ::poll(&fd, input_open ? 1 : 0, 100);
        if (ready > 0 && (fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char sink[256];
            // The bytes are thrown away, since only the end of the input matters; EINTR and EAGAIN
            // do not count as an end.
            const ssize_t got = ::read(STDIN_FILENO, sink, sizeof sink);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
                return;  // standard input ended
        }
    }
}

}  // namespace

std::optional<tarnwick_core::config::IpNetwork> parse_tap_address(const std::string& text) {
    const auto slash = text.find('/');
    if (slash == std::string::npos)
        return std::nullopt;
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address_v4(text.substr(0, slash), ec);
    if (ec)
        return std::nullopt;
    unsigned length = 0;
    const char* first = text.data() + slash + 1;
    const char* last = text.data() + text.size();
    const auto [end, err] = std::from_chars(first, last, length);
    if (err != std::errc{} || end != last || first == last || length > 32)
        return std::nullopt;
    return tarnwick_core::config::IpNetwork{ip, static_cast<std::uint8_t>(length)};
}

int run_tap_mode(runtime::Runtime& rt, const tarnwick_desktop::app::App& app,
                 std::shared_ptr<tarnwick_desktop::network::DesktopNetwork> network,
                 std::chrono::steady_clock::time_point deadline) {
    const std::string name = network->id().to_string();
    logger::info("tap device up", logger::field("name", name),
                 logger::field("address", tarnwick_core::config::to_string(network->addresses().front())));
    serve_until_stopped(deadline);
    logger::info("tap mode stopping");
    // As the daemon disconnects: stop the network, take it out of the App; the
    // wait lets the packet threads clean up before the process ends.
    network->stop();
    app.remove_network(network->id());
    if (!rt.block_on(network->wait_stopped(std::chrono::seconds(10))))
        logger::warn("packet pipeline still running at exit");
    // Read after the wait, so that traffic handled during the shutdown is counted too.
    logger::info("tap counters", logger::field("tx_bytes", static_cast<std::uint64_t>(network->metrics()->tx_bytes.get())),
                 logger::field("rx_bytes", static_cast<std::uint64_t>(network->metrics()->rx_bytes.get())));
    return 0;
}

}  // namespace overlay_node
