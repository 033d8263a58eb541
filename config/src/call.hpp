#pragma once
// One unary call over the control-server channel, awaited by a task: the request
// is encoded here and the reply decoded here, so that the decoding rules of
// wire.hpp hold for every reply and a reply without a message is told apart from
// an empty one. Aborting the awaiting task cancels the call.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include "channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/remote.hpp"
#include "runtime/task.hpp"
#include "tarnwick_config/byte_buffer.hpp"
#include "tarnwick_config/utils.hpp"
#include "wire.hpp"

namespace tarnwick_config::detail {

namespace call_detail {

// The stub comes first, so it goes last: the context also holds the channel,
// and the channel's last reference is then dropped here rather than inside the
// gRPC library, whose reference counting ThreadSanitizer cannot see.
struct State {
    std::unique_ptr<grpc::GenericStub> stub;
    grpc::ClientContext context;
    grpc::ByteBuffer request;
    grpc::ByteBuffer reply;
};

// Cancels the call when the awaiting task goes before it completed.
struct CancelOnDrop {
    std::shared_ptr<State> state;
    bool done = false;
    ~CancelOnDrop() {
        if (!done)
            state->context.TryCancel();
    }
};

runtime::Task<grpc::Status> run(std::shared_ptr<State> state, std::string path, std::shared_ptr<grpc::Channel> channel);

}  // namespace call_detail

// How long a call may take: a plain call has the channel's deadline, from before
// the channel is made to the reply; a long poll has none once it is sent (the
// server holds it until something changes, and its caller cancels it by going
// away), only its channel set-up is bounded by the deadline.
enum class CallKind { Bounded, LongPoll };

// Sends `request` on `path` ("/package.Service/Method") with `metadata` and, for
// a Bounded call, the channel's deadline, and gives the decoded reply or the failed call's status. A reply
// without a message is status Internal "Missing response message."; a reply that
// does not decode is status Internal naming the message (and field); a metadata
// value that may not travel fails with Unauthenticated "invalid credential"
// before anything is sent. The call takes its reply like a recv(): race it only
// against branches that take nothing (a timer, a queue's ready()), or a reply
// arriving together with the other branch's item can cost that item.
template <class Reply, class Request>
runtime::Task<std::expected<Reply, grpc::Status>> unary_call(const Channel& channel, std::string path,
                                                             const Request& request, const utils::Metadata& metadata,
                                                             CallKind kind = CallKind::Bounded) {
    // The platform aborts the process on a value it cannot send: refuse it here.
    for (const auto& entry : metadata)
        if (!utils::metadata_value_ok(entry.second))
            co_return std::unexpected(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid credential"));
    // A bounded call's deadline covers making the channel too (resolving the host
    // and connecting), not only the exchange; a long poll has that bound for
    // making the channel only.
    const auto deadline = std::chrono::system_clock::now() + channel.deadline();
    const runtime::TimePoint until = runtime::SteadyClock::instance().now() + channel.deadline();
    std::expected<std::shared_ptr<grpc::Channel>, grpc::Status> grpc_channel = co_await channel.get(until);
    if (!grpc_channel)
        co_return std::unexpected(grpc_channel.error());
    auto state = std::make_shared<call_detail::State>();
    std::string bytes;
    (void)request.SerializeToString(&bytes);
    state->request = utils::to_buffer(bytes);
    for (const auto& [key, value] : metadata)
        state->context.AddMetadata(key, value);
    if (kind == CallKind::Bounded)
        state->context.set_deadline(deadline);
    grpc::Status status = co_await call_detail::run(state, std::move(path), std::move(*grpc_channel));
    if (!status.ok())
        co_return std::unexpected(status);
    channel.call_succeeded();
    if (!state->reply.Valid())
        co_return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message."));
    const std::string body = utils::bytes_of(state->reply);
    Reply reply;
    if (auto decoded = decode_reply(body, reply); !decoded)
        co_return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, decoded.error()));
    co_return reply;
}

}  // namespace tarnwick_config::detail
