#include "tarnwick_core/network/path_worker.hpp"

#include "runtime/time.hpp"

namespace tarnwick_core::network {

runtime::Task<void> forget_path_requests(runtime::Receiver<PathRequest> requests, runtime::Duration pause) {
    std::vector<PathRequest> taken;
    taken.reserve(kPathRequestTake);
    for (;;) {
        taken.clear();
        const std::size_t n = co_await requests.recv_many(taken, kPathRequestTake);
        if (n == 0)
            co_return;
        co_await runtime::sleep(pause);
    }
}

PathWorker stand_in_path_worker(runtime::Duration pause) {
    return [pause](runtime::Receiver<PathRequest> requests) {
        return forget_path_requests(std::move(requests), pause);
    };
}

}  // namespace tarnwick_core::network
