// The control channel when its host has addresses of both families, one of them
// dead: in a private network namespace, an IPv4 address whose packets vanish
// (its neighbour entry names a station that is not there) comes first in the
// answer, and the control server listens on ::1; the answer comes from a fixed
// connector, or from the daemon's resolver asking a stand-in DNS server for
// both families. Root only.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "dial.hpp"
#include "resolver/resolver.hpp"
#include "runtime/runtime.hpp"
#include "tarnwick_config/config.hpp"
#include "tarnwick_identity/identity.hpp"
#include "tarnwick_testing/control_server.hpp"
#include "tarnwick_testing/netns.hpp"
#include "tarnwick_testing/silent_dns.hpp"
#include "tarnwick_testing/test_pki.hpp"

namespace {

using boost::asio::ip::make_address;
namespace fs = std::filesystem;

class FixedAnswer final : public tarnwick_config::Connector {
public:
    explicit FixedAnswer(std::vector<boost::asio::ip::address> answer) : answer_(std::move(answer)) {}
    runtime::Task<std::expected<std::vector<boost::asio::ip::address>, std::string>> resolve(std::string) override {
        co_return answer_;
    }

private:
    std::vector<boost::asio::ip::address> answer_;
};

bool sh(const std::vector<std::string>& argv) {
    const auto r = tarnwick_testing::run_command(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << ' ' << argv[1] << ": " << r.output;
    return r.status == 0;
}

class Families : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tarnwick_testing::is_root())
            GTEST_SKIP() << "needs root for a private network namespace";
        auto entered = tarnwick_testing::enter_private_netns();
        ASSERT_TRUE(entered.has_value()) << entered.error();
        // 198.18.0.2 leads into a veth pair whose far end drops what is not its own.
        ASSERT_TRUE(sh({"ip", "link", "add", "tw-near", "type", "veth", "peer", "name", "tw-far"}));
        ASSERT_TRUE(sh({"ip", "addr", "add", "198.18.0.1/24", "dev", "tw-near"}));
        ASSERT_TRUE(sh({"ip", "link", "set", "tw-near", "up"}));
        ASSERT_TRUE(sh({"ip", "link", "set", "tw-far", "up"}));
        ASSERT_TRUE(sh({"ip", "neigh", "replace", "198.18.0.2", "lladdr", "02:00:00:00:00:02", "dev", "tw-near",
                        "nud", "permanent"}));

        dir_ = fs::temp_directory_path() / ("tarnwick-dial-" + std::to_string(::getpid()));
        auto server = tarnwick_testing::ControlServer::start_trusted(dir_, "[::1]:0");
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        auto identity = tarnwick_identity::Identity::generate();
        ASSERT_TRUE(identity);
        identity_ = std::move(*identity).share();
        // Made here, so that its threads are in the namespace too.
        rt_ = std::make_unique<runtime::Runtime>(2);
    }
    void TearDown() override {
        rt_.reset();
        if (server_)
            server_->stop();
        ::unsetenv("TARNWICK_CA_FILE");
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    std::unique_ptr<runtime::Runtime> rt_;
    fs::path dir_;
    std::unique_ptr<tarnwick_testing::ControlServer> server_;
    std::shared_ptr<const tarnwick_identity::Identity> identity_;
};

TEST_F(Families, ADeadFirstFamilyGivesWayToTheOther) {
    const auto dead = make_address("198.18.0.2");
    const auto alive = make_address("::1");
    // The race alone: the dead family starts, the other one wins.
    auto winner = rt_->block_on(tarnwick_config::detail::race_families({dead, alive}, server_->port()));
    ASSERT_TRUE(winner) << winner.error();
    EXPECT_EQ(*winner, alive);

    // A login through a connector that answers the dead address first.
    auto connector = std::make_shared<FixedAnswer>(std::vector{dead, alive});
    auto config = rt_->block_on(tarnwick_config::Config::init_with_connector(
        "https://localhost:" + std::to_string(server_->port()), tarnwick_config::Credential::UserToken("t"),
        identity_, tarnwick_config::ClientMetadata::collect(), connector,
        tarnwick_config::CallSettings{std::chrono::seconds(20)}));
    ASSERT_TRUE(config) << config.error().debug();
    EXPECT_FALSE(server_->requests(tarnwick_testing::control_methods::kRegister).empty());

    // Nothing connects: a failure, with what was tried last.
    auto none = rt_->block_on(
        tarnwick_config::detail::race_families({make_address("127.0.0.1"), make_address("::1")}, 1));
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().find(":1: "), std::string::npos) << none.error();
}

// The same path with the name resolved by the daemon's own resolver, asked for
// both families as the daemon's connector asks for the control server: a
// resolver that asked for IPv6 only when IPv4 had nothing would leave the race
// the dead address alone.
class BothFamilies final : public tarnwick_config::Connector {
public:
    BothFamilies(std::shared_ptr<resolver::Resolver> plain, std::shared_ptr<resolver::Resolver> doh)
        : plain_(std::move(plain)), doh_(std::move(doh)) {}
    runtime::Task<std::expected<std::vector<boost::asio::ip::address>, std::string>> resolve(std::string) override {
        co_return std::unexpected(std::string("not asked"));
    }
    runtime::Task<std::expected<std::vector<boost::asio::ip::address>, std::string>> resolve_server(
        std::string host) override {
        auto doh = doh_;
        auto doh_ref = [doh]() -> resolver::Resolver& {
            return *doh;
        };
        auto found = co_await resolver::lookup_ip(*plain_, doh_ref, std::move(host), resolver::Family::Both);
        if (!found)
            co_return std::unexpected(std::string(resolver::message(found.error())));
        co_return std::move(*found);
    }

private:
    std::shared_ptr<resolver::Resolver> plain_;
    std::shared_ptr<resolver::Resolver> doh_;
};

TEST_F(Families, ANameAnsweredWithBothFamiliesIsRacedTheSameWay) {
    // A server whose certificate names the host that the stand-in DNS server knows.
    server_->stop();
    auto pki = tarnwick_testing::TestPki::create({}, {"control.test"});
    ASSERT_TRUE(pki) << pki.error();
    ASSERT_TRUE(pki->write(dir_));
    auto server = tarnwick_testing::ControlServer::start({"[::1]:0", pki->server_cert_pem, pki->server_key_pem});
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);

    tarnwick_testing::ZoneDns dns({{"control.test", {0, {"198.18.0.2"}, {"::1"}}}});
    ASSERT_TRUE(dns.bound());
    resolver::DnsSettings plain;
    plain.servers = {{make_address("127.0.0.1"), dns.port()}};
    plain.timeout = std::chrono::seconds(2);
    plain.retries = 1;
    // The answer is not globally routable, so DNS over HTTPS is asked too; nothing
    // serves it here and the plain answer stands.
    resolver::DohSettings doh;
    doh.servers = {{"localhost", {make_address("127.0.0.1")}, 1}};
    doh.timeout = std::chrono::seconds(2);
    doh.retries = 0;
    auto connector = std::make_shared<BothFamilies>(resolver::resolver(plain), resolver::doh_resolver(doh));

    const auto started = std::chrono::steady_clock::now();
    auto config = rt_->block_on(tarnwick_config::Config::init_with_connector(
        "https://control.test:" + std::to_string(server_->port()), tarnwick_config::Credential::UserToken("t"),
        identity_, tarnwick_config::ClientMetadata::collect(), connector,
        tarnwick_config::CallSettings{std::chrono::seconds(20)}));
    ASSERT_TRUE(config) << config.error().debug();
    EXPECT_FALSE(server_->requests(tarnwick_testing::control_methods::kRegister).empty());
    // IPv6 gets its turn 300 ms after the dead IPv4 address started.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
