// The relay-status exchange: one bidirectional SyncOrbStatus call per
// orb_status(). A writer task turns each of the caller's lists into one
// SyncOrbRequest; a reader task turns each SyncOrbReply into one list of peer
// reports on the returned stream. The gRPC reactor only signals completions into
// runtime queues; the tasks decide.
//
// Ends: the server ending the stream with OK ends the returned stream with no
// error item; a refusal or a break gives one error item, then the end; the
// consumer dropping the returned stream cancels the call. Retrying is the
// caller's (after its pause).

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include "client_api.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/remote.hpp"
#include "runtime/select.hpp"
#include "tarnwick_config/byte_buffer.hpp"
#include "wire.hpp"

// GCC 12 reports -Wmismatched-new-delete for coroutine frames here (Asio's
// awaitable frames pair their own operator new and delete); a false positive of
// its inlining, silenced for this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarnwick_config::detail {

namespace config = tarnwick_core::config;
namespace pb = api::client::client;

namespace {

constexpr const char* kSyncOrbStatus = "/api.client.client.ClientApi/SyncOrbStatus";

config::ConfigError stream_error(const grpc::Status& status) {
    return config::ConfigError::Other(Error::Rpc(to_rpc_status(status)));
}

// The call: context, stub, buffers and the reactor, kept until gRPC is done with
// them (OnDone), then let go on the runtime.
class Exchange final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
public:
    Exchange(runtime::Remote remote, std::shared_ptr<grpc::Channel> channel)
        : remote_(std::move(remote)), stub_(std::move(channel)) {
        auto [rtx, rrx] = runtime::channel<bool>(1);
        read_tx_ = std::move(rtx);
        read_rx_ = std::move(rrx);
        auto [wtx, wrx] = runtime::channel<bool>(1);
        write_tx_ = std::move(wtx);
        write_rx_ = std::move(wrx);
        auto [dtx, drx] = runtime::oneshot<grpc::Status>();
        done_tx_ = std::move(dtx);
        done_rx_ = std::move(drx);
    }

    // Starts the call; the reader and the writer each hold the call open until
    // they let go (release()).
    void start(std::shared_ptr<Exchange> self, const utils::Metadata& metadata) {
        self_ = std::move(self);
        for (const auto& [key, value] : metadata)
            context_.AddMetadata(key, value);
        stub_.PrepareBidiStreamingCall(&context_, kSyncOrbStatus, grpc::StubOptions(), this);
        AddMultipleHolds(2);
        StartCall();
    }

    runtime::Task<bool> read(std::string& out) {
        StartRead(&in_);
        auto ok = co_await read_rx_.recv();
        if (!ok || !*ok)
            co_return false;
        out = utils::bytes_of(in_);
        co_return true;
    }
    runtime::Task<bool> write(const std::string& bytes) {
        out_ = utils::to_buffer(bytes);
        StartWrite(&out_);
        auto ok = co_await write_rx_.recv();
        co_return ok && *ok;
    }
    void writes_done() { StartWritesDone(); }
    void release() { RemoveHold(); }
    void cancel() { context_.TryCancel(); }
    runtime::Task<grpc::Status> status() {
        auto status = co_await done_rx_.recv();
        co_return status ? std::move(*status) : grpc::Status(grpc::StatusCode::INTERNAL, "call ended without a status");
    }

    void OnReadDone(bool ok) override { (void)read_tx_.try_send(ok); }
    void OnWriteDone(bool ok) override { (void)write_tx_.try_send(ok); }
    void OnDone(const grpc::Status& status) override {
        done_tx_.send(status);
        // The last reference may go here; the gRPC channel must not be destroyed on
        // a thread of its own completion queue (unless the runtime is already gone).
        // A copy: if the runtime is gone, the work (and with it this object) is
        // destroyed inside post().
        const runtime::Remote remote = remote_;
        (void)remote.post([keep = std::move(self_)] {});
    }

private:
    runtime::Remote remote_;
    grpc::GenericStub stub_;
    grpc::ClientContext context_;
    grpc::ByteBuffer in_;
    grpc::ByteBuffer out_;
    runtime::Sender<bool> read_tx_;
    runtime::Receiver<bool> read_rx_;
    runtime::Sender<bool> write_tx_;
    runtime::Receiver<bool> write_rx_;
    runtime::OneshotSender<grpc::Status> done_tx_;
    runtime::OneshotReceiver<grpc::Status> done_rx_;
    std::shared_ptr<Exchange> self_;
};

// Lets go of one side's hold however its task ends (aborts included).
struct Hold {
    std::shared_ptr<Exchange> call;
    ~Hold() { call->release(); }
};

runtime::Task<void> write_side(std::shared_ptr<Exchange> call, runtime::Receiver<config::OwnOrbStatus> outgoing) {
    Hold hold{call};
    for (;;) {
        auto own = co_await outgoing.recv();
        if (!own) {
            call->writes_done();  // the caller's stream ended: close our side
            co_return;
        }
        if (!co_await call->write(sync_orb_request(*own).SerializeAsString()))
            co_return;  // the call broke; the reader reports it
    }
}

runtime::Task<void> read_side(std::shared_ptr<Exchange> call, runtime::TaskHandle writer,
                              runtime::Sender<config::ClientOrbStatusItem> tx, Channel channel) {
    using namespace runtime::operators;
    // However this side ends: the call is cancelled (a no-op once it ended), the
    // writer stops, and this side's hold goes.
    struct Stop {
        std::shared_ptr<Exchange> call;
        runtime::TaskHandle writer;
        bool released = false;
        void now(bool cancel = true) {
            if (released)
                return;
            released = true;
            if (cancel)
                call->cancel();
            writer.abort();
            call->release();
        }
        ~Stop() { now(); }
    } stop{call, writer};
    for (;;) {
        std::string body;
        auto read = co_await (call->read(body) || tx.closed());
        if (read.index() == 1)
            co_return;  // the consumer dropped the stream
        if (!std::get<0>(read)) {
            // The server ended the stream: OK is a clean end, anything else one
            // error. The status comes once both sides let go.
            stop.now(false);  // a cancel now could replace the server's own status
            auto status = co_await call->status();
            if (!status.ok())
                (void)co_await tx.send(std::unexpected(stream_error(status)));
            co_return;
        }
        channel.call_succeeded();  // the server is reachable: other calls need not wait out a back-off
        pb::SyncOrbReply reply;
        if (auto decoded = decode_reply(body, reply); !decoded) {
            (void)co_await tx.send(std::unexpected(stream_error(grpc::Status(grpc::StatusCode::INTERNAL, decoded.error()))));
            co_return;
        }
        if (!co_await tx.send(client_orb_statuses(reply)))
            co_return;
    }
}

}  // namespace

runtime::Task<runtime::Receiver<config::ClientOrbStatusItem>> open_orb_status(
    const Channel& channel, const utils::AuthInterceptor& auth, runtime::Receiver<config::OwnOrbStatus> outgoing) {
    auto [tx, rx] = runtime::channel<config::ClientOrbStatusItem>(1);
    utils::Metadata metadata;
    if (auto ok = auth.intercept(metadata); !ok) {
        (void)tx.try_send(std::unexpected(config::ConfigError::Other(Error::Rpc(ok.error()))));
        co_return std::move(rx);
    }
    for (const auto& entry : metadata) {
        if (!utils::metadata_value_ok(entry.second)) {
            (void)tx.try_send(
                std::unexpected(stream_error(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid credential"))));
            co_return std::move(rx);
        }
    }
    auto grpc_channel = co_await channel.get();
    if (!grpc_channel) {
        (void)tx.try_send(std::unexpected(stream_error(grpc_channel.error())));
        co_return std::move(rx);
    }
    runtime::Executor ex = co_await boost::asio::this_coro::executor;
    auto call = std::make_shared<Exchange>(runtime::remote(ex), std::move(*grpc_channel));
    call->start(call, metadata);
    auto writer = runtime::spawn(ex, write_side(call, std::move(outgoing)));
    (void)runtime::spawn(ex, read_side(call, writer, std::move(tx), channel));
    co_return std::move(rx);
}

}  // namespace tarnwick_config::detail
