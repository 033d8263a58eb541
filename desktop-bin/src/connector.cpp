#include "tarnwick/config/connector.hpp"

#include "resolver/resolver.hpp"
#include "tarnwick/config.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tarnwick::config {

namespace {

runtime::Task<LookupResult> lookup_ip(std::string host) {
    auto found = co_await resolver::lookup_ip(std::move(host));
    if (!found)
        co_return std::unexpected(std::string(resolver::message(found.error())));
    co_return std::move(*found);
}

class DaemonConnector final : public tarnwick_config::Connector {
public:
    explicit DaemonConnector(Lookup lookup) : lookup_(std::move(lookup)) {}

    runtime::Task<LookupResult> resolve(std::string host) override {
        co_return co_await lookup_(std::move(host));
    }

private:
    Lookup lookup_;
};

}  // namespace

std::shared_ptr<tarnwick_config::Connector> connector() {
    return connector(Lookup(&lookup_ip));
}

std::shared_ptr<tarnwick_config::Connector> connector(Lookup lookup) {
    return std::make_shared<DaemonConnector>(std::move(lookup));
}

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
