#pragma once
// run_bounded: drives one awaitable on a test's own io_context until it completes,
// for at most `limit`; gives its value, or none when time ran out.

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnwick_testing {

template <class T>
std::optional<T> run_bounded(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                             std::chrono::steady_clock::duration limit = std::chrono::seconds(5)) {
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        if (e)
            std::rethrow_exception(e);
        out.emplace(std::move(value));
    });
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!out && std::chrono::steady_clock::now() < deadline) {
        if (io.run_one_until(deadline) == 0 && io.stopped())
            break;
    }
    return out;
}

}  // namespace tarnwick_testing
