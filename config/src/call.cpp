#include "call.hpp"

#include <boost/asio/post.hpp>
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
    // queue.
    runtime::Executor ex = co_await boost::asio::this_coro::executor;
    state->stub->UnaryCall(&state->context, path, grpc::StubOptions(), &state->request, &state->reply,
                           [state, sender, ex](grpc::Status status) mutable {
                               sender->send(std::move(status));
                               boost::asio::post(ex, [keep = std::move(state)] {});
                           });
    std::optional<grpc::Status> status = co_await rx.recv();
    guard.done = true;
    if (!status)
        co_return grpc::Status(grpc::StatusCode::INTERNAL, "call ended without a status");
    co_return std::move(*status);
}

}  // namespace tarnwick_config::detail::call_detail
