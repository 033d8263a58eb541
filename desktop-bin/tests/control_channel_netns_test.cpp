// The daemon's control channel in a private network namespace (root), against
// the stand-in control server over TLS: a connection cut while the relay-status
// stream keeps writing is given up, and the configuration long poll recovers
// once the path heals; where only packets with the overlay socket's mark get
// through, the channel and the daemon's lookups still do.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.hpp"
#include "resolver/resolver.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "tarnwick/config/connector.hpp"
#include "tarnwick_config/config.hpp"
#include "tarnwick_identity/identity.hpp"
#include "tarnwick_testing/control_server.hpp"
#include "tarnwick_testing/eventually.hpp"
#include "tarnwick_testing/netns.hpp"
#include "tarnwick_testing/silent_dns.hpp"
#include "tarnwick_testing/test_pki.hpp"

namespace tarnwick {
namespace {

namespace core = tarnwick_core::config;
namespace fs = std::filesystem;
using std::chrono::seconds;
using tarnwick_testing::eventually;

bool sh(const std::vector<std::string>& argv) {
    const auto r = tarnwick_testing::run_command(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << ' ' << argv[1] << ": " << r.output;
    return r.status == 0;
}

std::string scenario(const std::string& acl_destination) {
    return R"({"networks": [{"id": "0a0b0c0d", "name": "lab", "subnet": "198.18.4.0/24", "dns": [],
                 "acl": [{"source": "*", "destination": ")" +
           acl_destination + R"(", "protocol": 6, "source_ports": [],
                          "destination_ports": [[22, 22]], "action": true}]}],
               "relay_groups": [], "credentials": [{"config_key": "key-a", "user": "alice"}]})";
}

tarnwick_protocol::NetId lab() {
    const std::array<std::uint8_t, 4> raw{0x0a, 0x0b, 0x0c, 0x0d};
    return *tarnwick_protocol::NetId::try_from(raw);
}

bool acl_is(const core::NetworkConfigItem& item, const std::string& destination) {
    return item && item->acl.size() == 1 && item->acl[0].destination == destination;
}

// Takes items of `rx` until one satisfies `pred` (bounded by `limit`).
bool receive_until(runtime::Receiver<core::NetworkConfigItem>& rx, const std::string& destination,
                   std::chrono::milliseconds limit) {
    return eventually(
        [&] {
            while (auto item = rx.try_recv())
                if (acl_is(*item, destination))
                    return true;
            return false;
        },
        limit);
}

// The relay-status sync writes its report on the control connection every 15 s;
// once a second here, so that sent data is always waiting for its
// acknowledgement once the path is cut.
runtime::Task<void> report_every_second(runtime::Sender<core::OwnOrbStatus> out) {
    for (int i = 0; i < 300; ++i) {
        (void)out.try_send({core::orb::OrbGroupStatus{1, {{11, 20, true}}, 20}});
        co_await runtime::sleep(seconds(1));
    }
}

runtime::Task<config::LookupResult> no_lookup(std::string, resolver::Family) {
    co_return std::unexpected(std::string("no names here"));
}

runtime::Task<config::LookupResult> ask(std::shared_ptr<resolver::Resolver> plain, std::string host,
                                        resolver::Family family) {
    auto found = co_await plain->lookup(std::move(host), family);
    if (!found)
        co_return std::unexpected(std::string(resolver::message(found.error())));
    co_return std::move(*found);
}

// Marked packets (the overlay socket's mark, as the overlay's policy rules
// match it) are routed ahead of every other rule, IPv4 and IPv6; the local
// table, which routes loopback, moves behind the rules that refuse_unmarked adds.
bool route_marked_packets_first() {
    for (const char* family : {"-4", "-6"})
        if (!sh({"ip", family, "rule", "add", "pref", "10", "fwmark", "38200", "lookup", "local"}) ||
            !sh({"ip", family, "rule", "add", "pref", "30", "lookup", "local"}) ||
            !sh({"ip", family, "rule", "del", "pref", "0"}))
            return false;
    return true;
}

// Unmarked packets of `proto` to `port` are refused, as an exit node's default
// route would take them away from their server.
bool refuse_unmarked(const std::string& proto, std::uint16_t port) {
    for (const char* family : {"-4", "-6"})
        if (!sh({"ip", family, "rule", "add", "pref", "20", "ipproto", proto, "dport", std::to_string(port),
                 "prohibit"}))
            return false;
    return true;
}

class ControlChannel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tarnwick_testing::is_root())
            GTEST_SKIP() << "needs root for a private network namespace";
        auto entered = tarnwick_testing::enter_private_netns();
        ASSERT_TRUE(entered.has_value()) << entered.error();
        dir_ = fs::temp_directory_path() / ("tarnwick-control-channel-" + std::to_string(::getpid()));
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

    std::expected<tarnwick_config::Config, tarnwick_config::Error> login(
        const std::string& url, std::shared_ptr<tarnwick_config::Connector> connector,
        tarnwick_config::CallSettings settings = {}) {
        return rt_->block_on(tarnwick_config::Config::init_with_connector(
            url, tarnwick_config::Credential::ConfigKey("key-a"), identity_, tarnwick_config::ClientMetadata::collect(),
            std::move(connector), settings));
    }

    std::unique_ptr<runtime::Runtime> rt_;
    fs::path dir_;
    std::unique_ptr<tarnwick_testing::ControlServer> server_;
    std::shared_ptr<const tarnwick_identity::Identity> identity_;
};

// Keep-alive probes wait while data is unacknowledged: without a bound on that,
// the kernel keeps retransmitting into a cut path for many minutes and the long
// poll waits on the dead connection the whole time.
TEST_F(ControlChannel, ACutConnectionFailsTheLongPollWhileTheRelayStatusStreamWrites) {
    auto server = tarnwick_testing::ControlServer::start_trusted(dir_);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->load_scenario(scenario("198.18.4.0/24")));
    logger::Capture capture;
    const std::string url = "https://127.0.0.1:" + std::to_string(server_->port());
    auto config = login(url, config::connector(&no_lookup));
    ASSERT_TRUE(config) << config.error().to_string();
    auto net = rt_->block_on(config->network());
    auto stream = rt_->block_on(net->config(lab()));
    // A bound only: a loaded machine may take a while to answer the first time.
    ASSERT_TRUE(receive_until(stream, "198.18.4.0/24", seconds(30)));
    auto client = rt_->block_on(config->client());
    auto [out, out_rx] = runtime::channel<core::OwnOrbStatus>(4);
    auto in = rt_->block_on(client->orb_status(std::move(out_rx)));
    runtime::ScopedTask writer = runtime::spawn(rt_->executor(), report_every_second(std::move(out)));
    // The long poll is held and the stream is open, on the one connection.
    ASSERT_TRUE(eventually([&] { return server_->open_calls() >= 2; }));
    ASSERT_TRUE(
        eventually([&] { return server_->requests(tarnwick_testing::control_methods::kSyncOrbStatus).size() >= 2; }));

    // Everything to and from the server's port is dropped for 40 s.
    const std::string port = std::to_string(server_->port());
    ASSERT_TRUE(sh({"nft", "add", "table", "inet", "tw_cut"}));
    ASSERT_TRUE(sh({"nft", "add", "chain", "inet", "tw_cut", "input", "{ type filter hook input priority 0 ; }"}));
    ASSERT_TRUE(sh({"nft", "add", "rule", "inet", "tw_cut", "input", "tcp", "dport", port, "drop"}));
    ASSERT_TRUE(sh({"nft", "add", "rule", "inet", "tw_cut", "input", "tcp", "sport", port, "drop"}));
    const auto cut_at = std::chrono::steady_clock::now();
    // A change made while the path is cut: the held poll's answer is lost on the way.
    ASSERT_TRUE(server_->load_scenario(scenario("198.18.4.2/32")));

    // Given up about 15 s after the last acknowledged write, not after minutes.
    EXPECT_TRUE(eventually([&] { return capture.contains("sync config failed"); }, seconds(35)));
    EXPECT_LE(std::chrono::steady_clock::now() - cut_at, seconds(32));

    std::this_thread::sleep_until(cut_at + seconds(40));  // the cut's length, not a wait for an outcome
    ASSERT_TRUE(sh({"nft", "delete", "table", "inet", "tw_cut"}));
    const auto healed_at = std::chrono::steady_clock::now();
    // The poll backs off, polls again and gets the change soon after the path is back.
    EXPECT_TRUE(receive_until(stream, "198.18.4.2/32", seconds(15)));
    EXPECT_LE(std::chrono::steady_clock::now() - healed_at, seconds(10));
}

// The channel's connections, the test connections of its race between the
// families and its plain DNS queries all carry the mark: with unmarked packets
// to the server and the DNS server refused, a login still gets through, by
// address and by a name that resolves to both families.
TEST_F(ControlChannel, TheDaemonsOwnConnectionsGetThroughWhereOnlyMarkedPacketsGo) {
    // A name that no hosts file knows, so that it is asked of the DNS server.
    auto pki = tarnwick_testing::TestPki::create({}, {"control.test"});
    ASSERT_TRUE(pki) << pki.error();
    fs::create_directories(dir_);
    ASSERT_TRUE(pki->write(dir_).has_value());
    ::setenv("TARNWICK_CA_FILE", (dir_ / "ca.pem").c_str(), 1);
    auto server = tarnwick_testing::ControlServer::start({"[::]:0", pki->server_cert_pem, pki->server_key_pem});
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->load_scenario(scenario("198.18.4.0/24")));
    const std::string port = std::to_string(server_->port());
    tarnwick_testing::ZoneDns dns({{"control.test", {0, {"127.0.0.1"}, {"::1"}}}});
    ASSERT_TRUE(dns.bound());
    resolver::DnsSettings settings;
    settings.servers = {{boost::asio::ip::make_address("127.0.0.1"), dns.port()}};
    settings.retries = 0;
    settings.timeout = std::chrono::seconds(2);
    settings.socket_hook = &config::bypass_overlay;
    auto plain = resolver::resolver(settings);

    ASSERT_TRUE(route_marked_packets_first());
    ASSERT_TRUE(refuse_unmarked("tcp", server_->port()));
    ASSERT_TRUE(refuse_unmarked("udp", dns.port()));
    // The rules hold: an unmarked connection to the server is refused.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server_->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(probe, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    ::close(probe);

    struct Case {
        const char* label;
        std::string url;
        std::shared_ptr<tarnwick_config::Connector> connector;
    };
    const std::vector<Case> cases = {
        {"by address", "https://127.0.0.1:" + port, config::connector(&no_lookup)},
        {"by name, both families raced", "https://control.test:" + port,
         config::connector([plain](std::string host, resolver::Family family) {
             return ask(plain, std::move(host), family);
         })},
    };
    for (const auto& c : cases) {
        auto config = login(c.url, c.connector, tarnwick_config::CallSettings{seconds(20)});
        EXPECT_TRUE(config) << c.label << ": " << config.error().to_string();
    }
    EXPECT_GE(dns.queries(), 1);
}

}  // namespace
}  // namespace tarnwick
