/*
 * Gives the control-plane client its name lookup and its socket setup, so that its connections are
 * bound to the default interface instead of following the overlay. connect() puts the default
 * lookup into a DaemonConnector and passes it to Config::init_with_connector. The lookup can be
 * replaced through the second connector() overload, while the socket setup stays the same.
 */
#include "tarnwick/config/connector.hpp"

#include "os/bind.hpp"
#include "tarnwick/config.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tarnwick::config {

namespace {

// Reduces the resolver's error to its message text, the form in which a LookupResult carries a
// failure.
runtime::Task<LookupResult> lookup_ip(std::string host, resolver::Family family) {
    auto found = co_await resolver::lookup_ip(std::move(host), family);
    if (!found)
        co_return std::unexpected(std::string(resolver::message(found.error())));
    co_return std::move(*found);
}

bool set_int(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

class DaemonConnector final : public tarnwick_config::Connector {
public:
    explicit DaemonConnector(Lookup lookup) : lookup_(std::move(lookup)) {}

    runtime::Task<LookupResult> resolve(std::string host) override {
        co_return co_await lookup_(std::move(host), resolver::Family::Ipv4First);
    }

    // Both families, for the channel's race between them.
    runtime::Task<LookupResult> resolve_server(std::string host) override {
        co_return co_await lookup_(std::move(host), resolver::Family::Both);
    }

    // The result speaks for the socket options only; bypass_overlay returns nothing, so a failed
    // bind cannot be seen here.
    bool configure_socket(int fd) const override {
        bypass_overlay(fd);
        return apply_socket_options(fd, SocketOptions{});
    }

private:
    Lookup lookup_;
};

}  // namespace

void bypass_overlay(int fd) noexcept {
    os::bind_default_interface(fd);
}

void bypass_overlay_for_lookups() {
    resolver::set_default_socket_hook(&bypass_overlay);
}

// Stops at the first option that fails and leaves the earlier ones set. Idle time and interval are
// in seconds, the user timeout in milliseconds. With idle 10, interval 5 and count 3, keepalive
// alone would drop a silent peer after about 25 s, but on Linux a nonzero user timeout decides
// that instead.
bool apply_socket_options(int fd, const SocketOptions& options) {
    return set_int(fd, IPPROTO_TCP, TCP_NODELAY, options.no_delay ? 1 : 0) &&
           set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1) &&
           set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, options.keepalive_idle_s) &&
           set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, options.keepalive_interval_s) &&
           set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, options.keepalive_count) &&
           set_int(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, options.user_timeout_ms);
}

std::shared_ptr<tarnwick_config::Connector> connector() {
    return connector(Lookup(&lookup_ip));
}

std::shared_ptr<tarnwick_config::Connector> connector(Lookup lookup) {
    return std::make_shared<DaemonConnector>(std::move(lookup));
}

// The arguments are taken by value so that they live in the coroutine's frame across the await.
// Only an absent url selects the default; an empty string is passed on as it is.
runtime::Task<std::expected<tarnwick_config::Config, tarnwick_config::Error>> connect(
    tarnwick_config::Credential credential, std::shared_ptr<const tarnwick_identity::Identity> identity,
    std::optional<std::string> url) {
    auto conn = connector();
    auto metadata = tarnwick_config::ClientMetadata::collect();
    std::string target = url ? std::move(*url) : std::string(default_server_url());
    co_return co_await tarnwick_config::Config::init_with_connector(std::move(target), std::move(credential),
                                                                    std::move(identity), std::move(metadata),
                                                                    std::move(conn));
}

}  // namespace tarnwick::config
