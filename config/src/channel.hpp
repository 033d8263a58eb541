#pragma once
// The control-server channel: the URL's endpoint, the trust roots, and the gRPC
// channel made on first use. Copies share one underlying channel.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "tarnwick_config/config.hpp"
#include "tarnwick_config/error.hpp"

namespace tarnwick_config::detail {

// The parts of the control server's URL that the channel uses.
struct Endpoint {
    std::string scheme;
    std::string host;  // an IPv6 literal without brackets
    std::uint16_t port = 443;
    bool host_is_ip = false;

    // scheme://host:port (never user information, path or query).
    std::string uri() const;
    // host:port, with brackets around an IPv6 literal.
    std::string authority() const;
};

// Other for text that is not a URI; Transport for one without a host, or with a
// host that is not a valid TLS server name (a DNS name or an IP literal).
[[nodiscard]] std::expected<Endpoint, Error> parse_endpoint(std::string_view url);

// The PEM roots the channel trusts: the contents of the file named by
// TARNWICK_CA_FILE when it is set, else the built-in bundle. A file that cannot be
// read or holds no certificate is an error (the built-in list is not used instead).
[[nodiscard]] std::expected<std::string, std::string> trust_roots();
// The built-in bundle.
std::string_view builtin_roots();

class Channel {
public:
    static std::expected<Channel, Error> create(Endpoint endpoint, std::shared_ptr<Connector> connector,
                                                CallSettings settings);

    // The gRPC channel for the next call: made at the first call (resolving the
    // host through the connector unless it is an IP literal) and made again when the
    // previous one could not connect. A failed resolution is status Unavailable.
    // When the host has addresses of both families, they are raced (dial.hpp) and
    // the channel dials the winner. Making the channel stops at `until`, status
    // DeadlineExceeded, and the lookup or connection attempt in progress is
    // cancelled with it.
    runtime::Task<std::expected<std::shared_ptr<grpc::Channel>, grpc::Status>> get(runtime::TimePoint until) const;
    // The same within the channel's deadline from now.
    runtime::Task<std::expected<std::shared_ptr<grpc::Channel>, grpc::Status>> get() const;

    const Endpoint& endpoint() const;
    std::chrono::milliseconds deadline() const;
    // The daemon's connector (may be null); the relay directory resolves through it too.
    std::shared_ptr<Connector> connector() const;

    // Calls that got through on this channel (all copies): every call that ends OK
    // and every reply read on a stream counts one. A task that backs off after a
    // failure watches this to learn that the server is reachable again; the
    // receiver has seen the count as it stands now.
    void call_succeeded() const;
    runtime::WatchReceiver<std::uint64_t> successes() const;

private:
    struct Inner;
    explicit Channel(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    static runtime::Task<std::expected<std::shared_ptr<grpc::Channel>, grpc::Status>> open(
        std::shared_ptr<Inner> inner);
    std::shared_ptr<Inner> inner_;
};

// The status of a failed call as the error's payload.
error::RpcStatus to_rpc_status(const grpc::Status& status);

}  // namespace tarnwick_config::detail
