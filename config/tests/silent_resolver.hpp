#pragma once
// A Connector that resolves through the daemon's plain resolver, pointed at a
// loopback DNS server that never answers: each lookup runs on its own thread
// for as long as its caller lets it.

#include <memory>
#include <string>

#include "resolver/resolver.hpp"
#include "tarnwick_config/config.hpp"
#include "tarnwick_testing/silent_dns.hpp"

namespace tarnwick_config::testing {

class SilentResolver final : public Connector {
public:
    // Rounds far longer than any test.
    explicit SilentResolver(const tarnwick_testing::SilentDns& dns) {
        resolver::DnsSettings settings;
        settings.servers = {{boost::asio::ip::make_address("127.0.0.1"), dns.port()}};
        settings.timeout = std::chrono::minutes(10);
        plain_ = resolver::resolver(std::move(settings));
    }
    runtime::Task<std::expected<std::vector<boost::asio::ip::address>, std::string>> resolve(
        std::string host) override {
        auto found = co_await plain_->lookup(std::move(host));
        if (!found)
            co_return std::unexpected(std::string(resolver::message(found.error())));
        co_return std::move(*found);
    }

    // The lookup threads of the process now.
    static int lookups() { return tarnwick_testing::threads_named(resolver::kLookupThreadName); }

private:
    std::shared_ptr<resolver::Resolver> plain_;
};

}  // namespace tarnwick_config::testing
