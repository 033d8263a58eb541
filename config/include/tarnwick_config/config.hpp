#pragma once
// Config: the daemon's handle on the control server for one login. It opens one
// lazily connected gRPC channel over TLS, obtains the device token (registering
// the device, or taking a saved token as it is) and hands the core its network,
// client and relay-directory providers, each of which adds the device token to
// every call it makes.
//
// Copies are cheap and share the channel and the task list; the background tasks
// started for a Config are aborted when its last copy goes.
//
// Trust: the server's certificate is verified against the root authorities built
// into the program (Debian's ca-certificates set as it stood at build time); when
// the environment variable TARNWICK_CA_FILE names a PEM file, its certificates
// replace that list. Nothing else changes trust. The session must negotiate
// HTTP/2 through ALPN.
//
// Every unary call has a deadline (CallSettings::deadline, 30 s), so that a server
// that accepts a connection and never answers cannot hang a login; it covers
// resolving the server's name and connecting as well, and a lookup still running
// when it passes is cancelled. The configuration long poll (Sync), which the
// server holds until something changes, is the one call without it once sent
// (its channel set-up has the same bound).
//
// A Config starts the configuration long poll of its login at once (one worker
// task, aborted when the last copy goes); the network providers it hands out
// subscribe through it. The relay directory resolves relay hosts through the
// Connector too.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "tarnwick_config/auth.hpp"
#include "tarnwick_config/error.hpp"
#include "tarnwick_core/config/provider.hpp"
#include "tarnwick_identity/identity.hpp"

namespace tarnwick_config {

// Where the channel's TCP connections go. The daemon's connector resolves names
// with its own resolver; an IP literal in the URL is connected without asking it.
class Connector {
public:
    virtual ~Connector() = default;
    // The addresses of `host` (a name, not an IP literal), in the order to try,
    // or the resolver's error text.
    [[nodiscard]] virtual runtime::Task<std::expected<std::vector<boost::asio::ip::address>, std::string>> resolve(
        std::string host) = 0;
    // The addresses of the control server's `host` for the channel, which races
    // the two address families when the answer holds both: a resolver that asks
    // for the second family only when the first has none answers here with
    // both. The default is resolve().
    [[nodiscard]] virtual runtime::Task<std::expected<std::vector<boost::asio::ip::address>, std::string>>
    resolve_server(std::string host) {
        auto found = co_await resolve(std::move(host));
        co_return found;
    }
    // Called with every new TCP socket of the channel before it connects; false
    // refuses the socket. The default leaves the socket as it is.
    [[nodiscard]] virtual bool configure_socket(int fd) const {
        (void)fd;
        return true;
    }
};

// Settings of the channel's calls.
struct CallSettings {
    std::chrono::milliseconds deadline{std::chrono::seconds(30)};  // every unary call
};

// The handles of the background tasks started for one Config. Destroying the list
// aborts every task in it, in list order.
class Tasks {
public:
    Tasks() = default;
    Tasks(const Tasks&) = delete;
    Tasks& operator=(const Tasks&) = delete;
    ~Tasks();

    void push(runtime::TaskHandle task);
    std::size_t size() const { return tasks_.size(); }

private:
    std::vector<runtime::TaskHandle> tasks_;
};

class Config final : public tarnwick_core::config::Configr {
public:
    // Opens the channel to `url` (an https URL; nothing is connected yet) and obtains
    // the device token: a Credential::DeviceToken is taken as it is and nothing is
    // sent; a user token or configuration key registers the device. Errors: Other
    // for a URL that is not a URI; Transport for a URL without a valid TLS host name
    // or unusable trust roots; the registration's InvalidCredential, Rpc or Other.
    // Nothing is left running after a failure.
    [[nodiscard]] static runtime::Task<std::expected<Config, Error>> init_with_connector(
        std::string url, Credential credential, std::shared_ptr<const tarnwick_identity::Identity> identity,
        ClientMetadata metadata, std::shared_ptr<Connector> connector, CallSettings settings = {});

    // A copy of the device token.
    std::string device_token() const;
    // The count of this client's calls that got through (a unary call
    // answered OK, a reply read on a stream): it moves when the server
    // answers again after a cut.
    runtime::WatchReceiver<std::uint64_t> successes() const;

    // New providers on copies of the channel, each adding the device token to its calls.
    runtime::Task<std::unique_ptr<tarnwick_core::config::NetworkConfigProvider>> network() override;
    runtime::Task<std::unique_ptr<tarnwick_core::config::ClientConfigProvider>> client() override;
    runtime::Task<std::unique_ptr<tarnwick_core::config::OrbConfigProvider>> orb() override;

    struct Inner;

private:
    explicit Config(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

}  // namespace tarnwick_config
