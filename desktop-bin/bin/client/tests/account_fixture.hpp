#pragma once
// An in-process stand-in for the account service's web API over HTTPS on
// 127.0.0.1, with a test CA made when it starts: answers each route
// ("POST /api/auth0/device/token") with its scripted answers in turn (the last
// one repeats) and records every request.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick_cli::testing {

struct AccountRequest {
    std::string method;
    std::string target;
    std::optional<std::string> authorization;
    std::optional<std::string> content_type;
    std::string body;
};

struct AccountAnswer {
    int status = 200;  // 0: close the connection without an answer
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // "transfer-encoding": sent chunked
};

class AccountFixture {
public:
    // Makes the CA and the server certificate, writes the CA to `dir`/ca.pem
    // and listens on 127.0.0.1 (an ephemeral port). Throws on failure.
    explicit AccountFixture(const std::filesystem::path& dir);
    ~AccountFixture();

    std::string base_url() const;  // "https://127.0.0.1:<port>/api"
    std::filesystem::path ca_file() const;

    // The answers for "METHOD /path", in turn; the last repeats.
    void answer(const std::string& route, std::vector<AccountAnswer> answers);
    std::vector<AccountRequest> requests() const;
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick_cli::testing
