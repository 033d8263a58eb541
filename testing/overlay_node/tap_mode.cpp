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
#include "tarnwick_desktop/network/linux.hpp"
#include "tarnwick_desktop/network/listener.hpp"
#include "tarnwick_desktop/network/metrics.hpp"
#include "unitap/builder.hpp"

namespace overlay_node {

namespace {

constexpr std::uint16_t kMtu = 1350;

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

struct Prefix {
    std::array<std::uint8_t, 4> address{};
    std::uint8_t length = 0;
};

// "a.b.c.d/len" with len 0 to 32.
std::optional<Prefix> parse_prefix(const std::string& text) {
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
    return Prefix{ip.to_bytes(), static_cast<std::uint8_t>(length)};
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
        const int ready = ::poll(&fd, input_open ? 1 : 0, 100);
        if (ready > 0 && (fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char sink[256];
            const ssize_t got = ::read(STDIN_FILENO, sink, sizeof sink);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
                return;  // standard input ended
        }
    }
}

}  // namespace

int run_tap_mode(const tarnwick_core::network::Network& net, const std::string& address,
                 std::chrono::steady_clock::time_point deadline) {
    const auto prefix = parse_prefix(address);
    if (!prefix) {
        std::cerr << "--tap-address must be IPv4 ADDR/LEN\n";
        return 2;
    }
    const std::string name = net.id().to_string();
    auto device = unitap::builder::Builder(name, net.mac().bytes).build();
    if (!device) {
        std::cerr << "tuntap: " << device.error().to_string() << "\n";
        return 1;
    }
    auto& [io, control] = *device;
    if (auto mtu = control.set_mtu(kMtu); !mtu) {
        std::cerr << "tuntap: " << mtu.error().to_string() << "\n";
        return 1;
    }
    auto metrics = tarnwick_desktop::network::Metrics::for_network(net.id());
    if (!metrics) {
        std::cerr << "prometheus: " << metrics::to_string(metrics.error()) << "\n";
        return 1;
    }
    auto pipeline = tarnwick_desktop::network::linux::spawn_io(io, net, *metrics);
    if (!pipeline) {
        std::cerr << "other: " << pipeline.error().to_string() << "\n";
        return 1;
    }
    if (auto added = control.add_ipv4(prefix->address, prefix->length); !added) {
        std::cerr << "tuntap: " << added.error().to_string() << "\n";
        return 1;
    }
    net.subscribe(std::make_shared<tarnwick_desktop::network::Listener>(io, *metrics));
    logger::info("tap device up", logger::field("name", name), logger::field("address", address));
    serve_until_stopped(deadline);
    logger::info("tap mode stopping");
    // The stop ends the pipeline; waiting for it lets its threads clean up
    // before the process ends.
    net.stop();
    if (!pipeline->finish(std::chrono::seconds(10)))
        logger::warn("packet pipeline still running at exit");
    return 0;
}

}  // namespace overlay_node
