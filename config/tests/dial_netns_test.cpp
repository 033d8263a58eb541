// The control channel when its host has addresses of both families, one of them
// dead: in a private network namespace, an IPv4 address whose packets vanish
// (its neighbour entry names a station that is not there) comes first in the
// answer, and the control server listens on ::1. Root only.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "dial.hpp"
#include "runtime/runtime.hpp"
#include "tarnwick_config/config.hpp"
#include "tarnwick_identity/identity.hpp"
#include "tarnwick_testing/control_server.hpp"
#include "tarnwick_testing/netns.hpp"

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

}  // namespace
