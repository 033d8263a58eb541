#pragma once
// An in-process stand-in for the daemon's local API: answers each route with
// a scripted status and body (by default 200 and the success envelope) and
// records every request it gets.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick_cli::testing {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::optional<std::string> content_type;
    std::string body;
};

struct Answer {
    int status = 200;
    std::string content_type = "application/json";
    std::string body = R"({"code":0,"message":null,"data":null})";
    std::string location;  // a Location header when not empty
    bool hang = false;     // never answer (until the fake stops)
};

class FakeDaemon {
public:
    // Listens on `address`:`port` (0: an ephemeral port) of the calling
    // thread's network namespace.
    explicit FakeDaemon(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
    ~FakeDaemon();

    std::uint16_t port() const { return port_; }
    std::string base_url() const;

    // The answer for "METHOD /path" (for example "POST /connect").
    void answer(const std::string& route, Answer a);
    std::vector<RecordedRequest> requests() const;
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::string address_;
};

}  // namespace tarnwick_cli::testing
