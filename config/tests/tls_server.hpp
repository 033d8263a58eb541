#pragma once
// The control-server fixture over TLS on 127.0.0.1, trusted through a test CA
// that TARNWICK_CA_FILE names, and a channel to it: what the service tests share.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "channel.hpp"
#include "tarnwick_testing/control_server.hpp"

namespace tarnwick_config::testing {

struct TlsServer {
    std::filesystem::path dir;
    std::unique_ptr<tarnwick_testing::ControlServer> server;
    std::optional<detail::Channel> channel;

    // Starts the server; a failure is a fatal test failure (check HasFatalFailure).
    void start(const std::string& tag) {
        dir = std::filesystem::temp_directory_path() / ("tarnwick-" + tag + "-" + std::to_string(::getpid()));
        auto started = tarnwick_testing::ControlServer::start_trusted(dir);
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
    }
    // The channel, made after the server's replies are scripted.
    void connect() {
        auto endpoint = detail::parse_endpoint("https://127.0.0.1:" + std::to_string(server->port()));
        ASSERT_TRUE(endpoint);
        auto made = detail::Channel::create(*endpoint, nullptr, {});
        ASSERT_TRUE(made);
        channel = std::move(*made);
    }
    void stop() {
        if (server)
            server->stop();
        ::unsetenv("TARNWICK_CA_FILE");
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
};

}  // namespace tarnwick_config::testing
