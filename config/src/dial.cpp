/*
 * Finds which of a host's addresses accepts a TCP connection, racing IPv4 against IPv6.
 * race_families splits the list by family and spawns one try_in_turn task for each; a task walks
 * its addresses and sends exactly one outcome, a working address or its last failure, through a
 * shared channel. The race returns at the first success and fails only after the families it
 * started have all reported failure.
 */
#include "dial.hpp"

#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace tarnwick_config::detail {

namespace {

using Address = boost::asio::ip::address;
using Outcome = std::expected<Address, std::string>;

std::string show(const Address& a, std::uint16_t port) {
    return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), port) : fmt::format("{}:{}", a.to_string(), port);
}

// One family: its addresses in turn; the first that takes a connection, or the
// last failure.
runtime::Task<void> try_in_turn(std::vector<Address> list, std::uint16_t port, PrepareSocket prepare,
                                runtime::Sender<Outcome> tx) {
    runtime::Executor ex = co_await boost::asio::this_coro::executor;
    // Reported if the list is empty; otherwise each failure overwrites it, so the last one is what
    // remains.
    Outcome outcome = std::unexpected(std::string("no address"));
    for (const auto& address : list) {
        // Made anew for each address and closed at the end of the pass, even after a success: only
        // the address is passed on.
        boost::asio::ip::tcp::socket socket(ex);
        // async_connect would open the socket itself, but `prepare` needs a native handle before
        // the connection starts, so the socket is opened here with the address's family.
        if (prepare) {
            const auto protocol = address.is_v6() ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4();
            boost::system::error_code open_ec;
            socket.open(protocol, open_ec);
            if (open_ec || !prepare(socket.native_handle())) {
                outcome = std::unexpected(fmt::format("{}: {}", show(address, port),
                                                      open_ec ? open_ec.message() : "socket options refused"));
                continue;
            }
        }
        auto [ec] = co_await socket.async_connect(boost::asio::ip::tcp::endpoint(address, port),
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!ec) {
            outcome = address;
            break;
        }
        outcome = std::unexpected(fmt::format("{}: {}", show(address, port), ec.message()));
    }
    (void)tx.try_send(std::move(outcome));  // room for one outcome of each family
}

}  // namespace

bool has_both_families(const std::vector<Address>& addresses) {
    bool v4 = false;
    bool v6 = false;
    for (const auto& a : addresses)
        (a.is_v6() ? v6 : v4) = true;
    return v4 && v6;
}

runtime::Task<Outcome> race_families(std::vector<Address> addresses, std::uint16_t port, runtime::Duration fallback,
                                     PrepareSocket prepare) {
    using namespace runtime::operators;
    if (addresses.empty())
        co_return std::unexpected(std::string("no address"));
    // The first address decides which family leads. Order within each family is kept: v6 A, v4 B,
    // v6 C gives A, C and then B.
    const bool first_v6 = addresses.front().is_v6();
    std::vector<Address> first;
    std::vector<Address> second;
    for (const auto& a : addresses)
        (a.is_v6() == first_v6 ? first : second).push_back(a);

    auto [tx, rx] = runtime::channel<Outcome>(2);
    runtime::Executor ex = co_await boost::asio::this_coro::executor;
    // Both attempts end with this frame: the loser's connection is given up.
    runtime::ScopedTask first_task = runtime::spawn(ex, try_in_turn(std::move(first), port, prepare, tx));
    runtime::ScopedTask second_task;
    // Counts the started attempts whose outcome has not been received yet.
    int running = 1;
    std::string last = "no address";
    if (!second.empty()) {
        // Index 0 means an outcome came before the delay ran out. If the first family fails after
        // 40 ms, running drops to 0 and the second starts at once, not at 300 ms. If the sleep
        // wins, the first attempt goes on and running becomes 2.
        auto early = co_await (rx.recv() || runtime::sleep(fallback));
        if (early.index() == 0) {
            auto& got = std::get<0>(early);
            if (got && *got)
                co_return std::move(*got);
            if (got)
                last = got->error();
            running = 0;
        }
        second_task = runtime::spawn(ex, try_in_turn(std::move(second), port, prepare, tx));
        ++running;
    }
    // Drops this frame's own sender, leaving those held by the tasks, so that recv can report a
    // closed channel instead of waiting on a sender that will never send.
    tx = {};
    while (running > 0) {
        auto got = co_await rx.recv();
        if (!got)
            break;
        if (*got)
            co_return std::move(*got);
        // One family's failure does not end the race; the loop waits for the other while it is
        // still running.
        last = got->error();
        --running;
    }
    co_return std::unexpected(last);
}

}  // namespace tarnwick_config::detail
