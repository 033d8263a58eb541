#pragma once
// A test certificate authority and a server certificate signed by it, made with
// OpenSSL when a test runs (nothing of it is ever committed). The server
// certificate names "localhost" (or the given host names) and the given IP
// addresses.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick_testing {

struct TestPki {
    std::string ca_pem;           // the authority's certificate
    std::string server_cert_pem;  // the server's certificate
    std::string server_key_pem;   // the server's private key

    // Fresh keys (EC P-256) and certificates valid for a day. `ips` defaults to
    // 127.0.0.1 and ::1, `names` to localhost.
    [[nodiscard]] static std::expected<TestPki, std::string> create(std::vector<std::string> ips = {},
                                                                    std::vector<std::string> names = {"localhost"});
    // Another authority's self-made certificate, for trust-failure tests.
    [[nodiscard]] static std::expected<std::string, std::string> unrelated_ca();

    // Writes ca.pem, server.pem and server.key (mode 0600) into `dir`.
    [[nodiscard]] std::expected<void, std::string> write(const std::filesystem::path& dir) const;
};

}  // namespace tarnwick_testing
