// The control server's URL and the trust roots.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "channel.hpp"

namespace {

using tarnwick_config::Error;
using tarnwick_config::detail::parse_endpoint;

TEST(Endpoint, Table) {
    struct Case {
        const char* url;
        std::optional<Error::Kind> error;
        const char* uri;  // the logged form
        bool ip = false;
    };
    const Case cases[] = {
        {"https://control.example.com", std::nullopt, "https://control.example.com:443"},
        {"https://control.example.com:8443/some/path?q=1#f", std::nullopt, "https://control.example.com:8443"},
        {"https://user:secret@127.0.0.1:5000/p?token=x", std::nullopt, "https://127.0.0.1:5000", true},
        {"https://[::1]:7000", std::nullopt, "https://[::1]:7000", true},
        {"https://host:", std::nullopt, "https://host:443"},
        {"https://exa mple.com", Error::Kind::Other, ""},
        {"not a uri at all", Error::Kind::Other, ""},
        {"https://host:99999", Error::Kind::Other, ""},
        {"https://:443", Error::Kind::Transport, ""},
        {"unix:/run/socket", Error::Kind::Transport, ""},
        {"https://under_score.example", Error::Kind::Transport, ""},
        {"https://-bad.example", Error::Kind::Transport, ""},
        {"https://bad%2fname", Error::Kind::Transport, ""},
    };
    for (const auto& c : cases) {
        auto ep = parse_endpoint(c.url);
        if (c.error) {
            ASSERT_FALSE(ep) << c.url;
            EXPECT_EQ(ep.error().kind(), *c.error) << c.url;
            continue;
        }
        ASSERT_TRUE(ep) << c.url << ": " << ep.error().debug();
        EXPECT_EQ(ep->uri(), c.uri);
        EXPECT_EQ(ep->host_is_ip, c.ip) << c.url;
    }
}

TEST(TrustRoots, BuiltInUnlessTheFileIsNamed) {
    ::unsetenv("TARNWICK_CA_FILE");
    auto builtin = tarnwick_config::detail::trust_roots();
    ASSERT_TRUE(builtin);
    std::size_t count = 0;
    for (std::size_t at = 0; (at = builtin->find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at)
        ++count;
    EXPECT_GT(count, 100u);

    auto dir = std::filesystem::temp_directory_path() / ("tarnwick-roots-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    std::ofstream(dir / "ca.pem") << pem;
    std::ofstream(dir / "empty.pem") << "";

    ::setenv("TARNWICK_CA_FILE", (dir / "ca.pem").c_str(), 1);
    EXPECT_EQ(tarnwick_config::detail::trust_roots(), pem);  // replaces the built-in list whole
    ::setenv("TARNWICK_CA_FILE", (dir / "empty.pem").c_str(), 1);
    EXPECT_FALSE(tarnwick_config::detail::trust_roots());
    ::setenv("TARNWICK_CA_FILE", (dir / "missing.pem").c_str(), 1);
    EXPECT_FALSE(tarnwick_config::detail::trust_roots());
    ::unsetenv("TARNWICK_CA_FILE");
    std::filesystem::remove_all(dir);
}

}  // namespace
