#include "call.hpp"

#include <boost/asio/this_coro.hpp>

namespace tarnwick_config::detail::call_detail {

runtime::Task<grpc::Status> run(std::shared_ptr<State> state, std::string path,
                                std::shared_ptr<grpc::Channel> channel) {
    state->stub = std::make_unique<grpc::GenericStub>(channel);
    auto [tx, rx] = runtime::oneshot<grpc::Status>();
    auto sender = std::make_shared<runtime::OneshotSender<grpc::Status>>(std::move(tx));
    CancelOnDrop guard{state};
    // The callback keeps the call's state until the platform is done with it, and
    // lets it go on the runtime: the state may hold the last reference to the
    // gRPC channel, which must not be destroyed on a thread of its own completion
    // queue. It holds a Remote, not an executor: the callback may run, or be
    // destroyed, after the runtime is gone.
    runtime::Executor ex = co_await boost::asio::this_coro::executor;
    runtime::Remote remote = runtime::remote(ex);
    state->stub->UnaryCall(&state->context, path, grpc::StubOptions(), &state->request, &state->reply,
                           [state, sender, remote](grpc::Status status) mutable {
                               sender->send(std::move(status));
                               (void)remote.post([keep = std::move(state)] {});
                           });
    std::optional<grpc::Status> status = co_await rx.recv();
    guard.done = true;
    if (!status)
        co_return grpc::Status(grpc::StatusCode::INTERNAL, "call ended without a status");
    co_return std::move(*status);
}

}  // namespace tarnwick_config::detail::call_detail
