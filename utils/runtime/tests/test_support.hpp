// Shared helpers of the runtime tests.
#pragma once

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <variant>

namespace runtime::test {

using namespace std::chrono_literals;
using namespace runtime::operators;

// Upper bound for anything a test waits for; reaching it means a hang.
inline constexpr auto kGuard = 5s;

class RuntimeTest : public ::testing::Test {
protected:
    Runtime rt{4};
    Executor ex() { return rt.executor(); }
    template <class T>
    T run(Task<T> t) {
        return rt.block_on(std::move(t));
    }
};

// Waits for the task to end; false when it did not end within kGuard.
inline Task<bool> joined(TaskHandle h) {
    auto race = h.join() || sleep(kGuard);
    auto r = co_await std::move(race);
    co_return r.index() == 0;
}

// Waits until `weak` has expired, polling; false after kGuard.
inline Task<bool> released(std::weak_ptr<int> weak) {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!weak.expired()) {
        if (std::chrono::steady_clock::now() > deadline)
            co_return false;
        co_await sleep(1ms);
    }
    co_return true;
}

}  // namespace runtime::test
