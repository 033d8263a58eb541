// Handing work to the runtime from threads it does not own (a library's
// callback threads), without holding on to anything of the runtime itself.
#pragma once

#include "runtime/task.hpp"

#include <functional>
#include <memory>

namespace runtime {

namespace detail {
struct RemoteGate;
}

// A foreign thread may keep a `Remote` for as long as it likes, and use it or
// destroy it after the runtime is gone: unlike an executor, it then touches
// nothing of the runtime. While the runtime lives, post() queues `work` on the
// executor the Remote was made from and gives true; once the runtime is shut
// down, post() gives false and `work` is not run but destroyed on a short-lived
// thread of its own (never on the caller's thread, which may be one where what
// the work holds must not go: a library's own callback thread).
class Remote {
public:
    Remote() = default;
    bool post(std::move_only_function<void()> work) const;

private:
    friend Remote remote(const Executor& ex);
    explicit Remote(std::shared_ptr<detail::RemoteGate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<detail::RemoteGate> gate_;
};

// A Remote for `ex`, to be taken on the runtime (e.g. a task's own executor)
// and handed to a foreign thread.
Remote remote(const Executor& ex);

}  // namespace runtime
