// The TLS channel and device registration against the stand-in control server:
// what travels, what is refused before anything is sent, and every way a login
// fails. Loopback only; the trust roots come from TARNWICK_CA_FILE (a test CA made
// for this run).

#include "tarnwick_testing/build_tree.hpp"
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "api/client/auth.pb.h"
#include "api/client/network.pb.h"
#include "auth_api.hpp"
#include "call.hpp"
#include "channel.hpp"
#include "logger/logger.hpp"
#include "runtime/runtime.hpp"
#include "silent_resolver.hpp"
#include "tarnwick_config/config.hpp"
#include "tarnwick_identity/hex.hpp"
#include "tarnwick_testing/control_server.hpp"
#include "tarnwick_testing/control_server_process.hpp"
#include "tarnwick_testing/eventually.hpp"

namespace {

namespace auth_pb = api::client::auth;
using tarnwick_config::CallSettings;
using tarnwick_config::Config;
using tarnwick_config::Credential;
using tarnwick_config::Error;
using tarnwick_testing::ControlServer;
using tarnwick_testing::Reply;
namespace methods = tarnwick_testing::control_methods;

// A connector that answers every name with fixed addresses, and counts the asks.
class FixedConnector final : public tarnwick_config::Connector {
public:
    explicit FixedConnector(std::expected<std::vector<boost::asio::ip::address>, std::string> answer)
        : answer_(std::move(answer)) {}
    runtime::Task<std::expected<std::vector<boost::asio::ip::address>, std::string>> resolve(
        std::string host) override {
        std::lock_guard lock(mu_);
        asked_.push_back(host);
        co_return answer_;
    }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mu_);
        return asked_;
    }

private:
    std::expected<std::vector<boost::asio::ip::address>, std::string> answer_;
    mutable std::mutex mu_;
    std::vector<std::string> asked_;
};

// A TLS server on loopback that completes handshakes without offering HTTP/2
// through ALPN, and counts them.
class TlsWithoutH2 {
public:
    TlsWithoutH2(const std::string& cert_pem, const std::string& key_pem) {
        ::signal(SIGPIPE, SIG_IGN);  // the client hangs up while the server writes
        ctx_ = SSL_CTX_new(TLS_server_method());
        BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
        BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
        X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
        SSL_CTX_use_certificate(ctx_, cert);
        SSL_CTX_use_PrivateKey(ctx_, key);
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(cert_bio);
        BIO_free(key_bio);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsWithoutH2() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    std::uint16_t port() const { return port_; }
    int handshakes() const { return handshakes_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0)
                continue;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, conn);
            if (SSL_accept(ssl) == 1) {
                ++handshakes_;
                char buf[256];
                while (!stop_ && SSL_read(ssl, buf, sizeof buf) > 0) {
                }
            }
            SSL_free(ssl);
            ::close(conn);
        }
    }

    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> handshakes_{0};
    std::thread thread_;
};

class ControlChannel : public ::testing::Test {
protected:
    void SetUp() override {
        auto pki = tarnwick_testing::TestPki::create();
        ASSERT_TRUE(pki) << pki.error();
        pki_ = *pki;
        dir_ = std::filesystem::temp_directory_path() / ("tarnwick-cp-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ASSERT_TRUE(pki_.write(dir_));
        ::setenv("TARNWICK_CA_FILE", (dir_ / "ca.pem").c_str(), 1);
        auto server = ControlServer::start({"127.0.0.1:0", pki_.server_cert_pem, pki_.server_key_pem});
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        auto identity = tarnwick_identity::Identity::generate();
        ASSERT_TRUE(identity);
        identity_ = std::move(*identity).share();
    }
    void TearDown() override {
        if (server_)
            server_->stop();
        ::unsetenv("TARNWICK_CA_FILE");
        std::filesystem::remove_all(dir_);
    }

    std::string url() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }

    std::expected<Config, Error> login(std::string url, Credential credential, CallSettings settings = {},
                                       std::shared_ptr<tarnwick_config::Connector> connector = nullptr) {
        return rt_.block_on(Config::init_with_connector(std::move(url), std::move(credential), identity_,
                                                        tarnwick_config::ClientMetadata::collect(),
                                                        std::move(connector), settings));
    }

    // Nothing of a finished login stays open on the server.
    void expect_no_open_calls() {
        EXPECT_TRUE(tarnwick_testing::eventually([&] { return server_->open_calls() == 0; }));
    }

    std::string device_token_for_identity() const {
        return "device-token-" + tarnwick_identity::hex::encode(identity_->id().bytes);
    }

    runtime::Runtime rt_{2};
    tarnwick_testing::TestPki pki_;
    std::filesystem::path dir_;
    std::unique_ptr<ControlServer> server_;
    std::shared_ptr<const tarnwick_identity::Identity> identity_;
};

TEST_F(ControlChannel, RegistersWithEitherCredential) {
    struct Case {
        Credential credential;
        const char* key;
        const char* other_key;
    };
    const Case cases[] = {
        {Credential::UserToken("user token ~!"), "x-user-token", "x-config-key"},
        {Credential::ConfigKey("config-key-1"), "x-config-key", "x-user-token"},
    };
    // The registration's calls (the long poll that a login starts is not one).
    const auto registration = [&] {
        auto all = server_->requests();
        std::erase_if(all, [](const auto& r) { return r.method == "/api.client.network.NetworkApi/Sync"; });
        return all;
    };
    for (const auto& c : cases) {
        std::size_t before = registration().size();
        auto config = login(url(), c.credential);
        ASSERT_TRUE(config) << config.error().debug();
        EXPECT_EQ(config->device_token(), device_token_for_identity());

        auto requests = registration();
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_EQ(requests[before].method, methods::kPrepare);
        EXPECT_EQ(requests[before + 1].method, methods::kRegister);
        for (std::size_t i = before; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].values(c.key), std::vector<std::string>{c.credential.text()});
            EXPECT_TRUE(requests[i].values(c.other_key).empty());
            EXPECT_TRUE(requests[i].values("x-client-token").empty());
        }
        auto prepare = requests[before].as<auth_pb::PrepareRequest>();
        ASSERT_TRUE(prepare);
        EXPECT_EQ(prepare->device_id().size(), 5u);

        auto reg = requests[before + 1].as<auth_pb::RegisterRequest>();
        ASSERT_TRUE(reg);
        EXPECT_EQ(reg->device_id(), prepare->device_id());
        EXPECT_EQ(reg->public_key().size(), 32u);
        EXPECT_EQ(reg->signature().size(), 64u);
        EXPECT_EQ(reg->challenge().size(), 16u);
        EXPECT_EQ(reg->os(), "linux");
        EXPECT_EQ(reg->version(), "0.5.0-dev");
        EXPECT_EQ(reg->hostname(), tarnwick_config::ClientMetadata::collect().hostname);
        EXPECT_FALSE(reg->flag());
        // Canonical encoding: fields in tag order, defaults (flag) left out.
        EXPECT_EQ(reg->SerializeAsString(), requests[before + 1].body);
    }
    expect_no_open_calls();
}

TEST_F(ControlChannel, EmptyChallengeSignsThirtySevenBytes) {
    server_->script(std::string(methods::kPrepare), Reply::of(auth_pb::PrepareReply()));
    auto config = login(url(), Credential::UserToken("t"));
    // The fixture verified the signature over device id and public key alone.
    ASSERT_TRUE(config) << config.error().debug();
    auto reg = server_->requests(methods::kRegister);
    ASSERT_EQ(reg.size(), 1u);
    auto msg = reg[0].as<auth_pb::RegisterRequest>();
    ASSERT_TRUE(msg);
    EXPECT_TRUE(msg->challenge().empty());
    // No tag 3 on the wire: the body is device id (7 bytes with key and length),
    // then tag 2 directly.
    ASSERT_GE(reg[0].body.size(), 9u);
    EXPECT_EQ(static_cast<unsigned char>(reg[0].body[7]), 0x12);       // public key
    EXPECT_EQ(static_cast<unsigned char>(reg[0].body[7 + 34]), 0x22);  // signature
}

TEST_F(ControlChannel, DeviceTokenSendsNothing) {
    server_->stop();  // not even a server
    for (const char* token : {"saved-device-token", ""}) {
        auto config = login(url(), Credential::DeviceToken(token));
        ASSERT_TRUE(config) << config.error().debug();
        EXPECT_EQ(config->device_token(), token);
    }
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ControlChannel, CallsCarryTheDeviceToken) {
    auto endpoint = tarnwick_config::detail::parse_endpoint(url());
    ASSERT_TRUE(endpoint);
    auto channel = tarnwick_config::detail::Channel::create(*endpoint, nullptr, {});
    ASSERT_TRUE(channel);
    tarnwick_config::utils::AuthInterceptor auth("device-token-xyz");
    tarnwick_config::utils::Metadata md;
    ASSERT_TRUE(auth.intercept(md));
    api::client::network::GetNetworkRequest request;
    request.set_network_id("\x01\x02\x03\x04");
    auto reply = rt_.block_on(tarnwick_config::detail::unary_call<api::client::network::Network>(
        *channel, "/api.client.network.NetworkApi/GetNetwork", request, md));
    ASSERT_TRUE(reply) << reply.error().error_message();
    auto recorded = server_->requests("/api.client.network.NetworkApi/GetNetwork");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].values("x-client-token"), std::vector<std::string>{"device-token-xyz"});
    EXPECT_EQ(recorded[0].body, request.SerializeAsString());

    // A value that may not travel is refused before anything is sent.
    tarnwick_config::utils::Metadata bad{{"x-client-token", "a\nb"}};
    auto refused = rt_.block_on(tarnwick_config::detail::unary_call<api::client::network::Network>(
        *channel, "/api.client.network.NetworkApi/GetNetwork", request, bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(refused.error().error_message(), "invalid credential");
    EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(ControlChannel, ServerWithoutHttp2IsRefused) {
    TlsWithoutH2 server(pki_.server_cert_pem, pki_.server_key_pem);
    auto config = login("https://127.0.0.1:" + std::to_string(server.port()), Credential::UserToken("t"));
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), Error::Kind::Rpc);
    EXPECT_EQ(config.error().status()->code, 14);  // Unavailable
    // Trusted, but refused for its protocol. The server counts on its own
    // thread once the client's last handshake message is read, which may come
    // after the client has already given up on the connection.
    EXPECT_TRUE(tarnwick_testing::eventually([&server] { return server.handshakes() >= 1; }));
}

TEST_F(ControlChannel, RefusedBeforeAnythingIsSent) {
    logger::Capture capture(logger::Level::Debug);
    struct Case {
        const char* name;
        std::string url;
        Credential credential;
        Error::Kind kind;
    };
    const Case cases[] = {
        {"not a URI", "https://exa mple.com", Credential::UserToken("t"), Error::Kind::Other},
        {"no host", "https://:443", Credential::UserToken("t"), Error::Kind::Transport},
        {"line feed in the credential", url(), Credential::UserToken("a\nb"), Error::Kind::InvalidCredential},
        {"tab in the credential", url(), Credential::ConfigKey("a\tb"), Error::Kind::InvalidCredential},
        {"non-ASCII credential", url(), Credential::UserToken("caf\xc3\xa9"), Error::Kind::InvalidCredential},
    };
    for (const auto& c : cases) {
        auto config = login(c.url, c.credential);
        ASSERT_FALSE(config) << c.name;
        EXPECT_EQ(config.error().kind(), c.kind) << c.name << ": " << config.error().debug();
    }
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_FALSE(capture.contains("caf"));
}

TEST_F(ControlChannel, DeviceTokenCannotRegister) {
    logger::Capture capture(logger::Level::Debug);
    auto endpoint = tarnwick_config::detail::parse_endpoint(url());
    auto channel = tarnwick_config::detail::Channel::create(*endpoint, nullptr, {});
    ASSERT_TRUE(channel);
    tarnwick_config::auth::AuthApi api(*channel, identity_, tarnwick_config::ClientMetadata::collect());
    auto result = rt_.block_on(api.register_device(Credential::DeviceToken("tok")));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Error::Kind::InvalidCredential);
    EXPECT_TRUE(capture.contains("only user token and config key are supported"));
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ControlChannel, LogsNeitherSecretsNorUrlDetails) {
    logger::Capture capture(logger::Level::Debug);
    const std::string secret_url =
        "https://user:pw-secret@127.0.0.1:" + std::to_string(server_->port()) + "/path-secret?q=query-secret";
    auto config = login(secret_url, Credential::UserToken("user-token-secret"));
    ASSERT_TRUE(config) << config.error().debug();
    EXPECT_TRUE(capture.contains("connecting to config server: " + url()));
    EXPECT_TRUE(capture.contains("device token acquired"));
    for (const char* secret : {"pw-secret", "path-secret", "query-secret", "user-token-secret", "device-token-"})
        EXPECT_FALSE(capture.contains(secret)) << secret;
}

TEST_F(ControlChannel, RegistrationFailures) {
    struct Case {
        const char* name;
        std::string method;
        Reply reply;
        Error::Kind kind;
        int code;  // the Rpc status code
    };
    auto reply_bytes = [](std::string token, std::string tail) {
        return Reply::bytes(std::string("\x0a", 1) + static_cast<char>(token.size()) + token + tail);
    };
    const Case cases[] = {
        {"credential refused", std::string(methods::kPrepare), Reply::status(16, "unknown user"), Error::Kind::Rpc, 16},
        {"Register refused", std::string(methods::kRegister), Reply::status(7, "denied"), Error::Kind::Rpc, 7},
        {"Prepare without a message", std::string(methods::kPrepare), Reply::missing(), Error::Kind::Rpc, 13},
        {"Register without a message", std::string(methods::kRegister), Reply::missing(), Error::Kind::Rpc, 13},
        {"expire length-delimited", std::string(methods::kRegister), reply_bytes("tok", std::string("\x12\x01\x05", 3)),
         Error::Kind::Rpc, 13},
        {"challenge as a varint", std::string(methods::kPrepare), Reply::bytes(std::string("\x08\x01", 2)),
         Error::Kind::Rpc, 13},
        {"token absent", std::string(methods::kRegister), Reply::bytes(std::string("\x10\x05", 2)),
         Error::Kind::InvalidCredential, 0},
        {"token not UTF-8", std::string(methods::kRegister), reply_bytes("\xc3\x28", ""),
         Error::Kind::InvalidCredential, 0},
        {"token that cannot travel", std::string(methods::kRegister), reply_bytes("a\nb", ""),
         Error::Kind::InvalidCredential, 0},
    };
    for (const auto& c : cases) {
        server_->script(c.method, c.reply);
        auto config = login(url(), Credential::UserToken("t"));
        ASSERT_FALSE(config) << c.name;
        EXPECT_EQ(config.error().kind(), c.kind) << c.name << ": " << config.error().debug();
        if (c.kind == Error::Kind::Rpc) {
            ASSERT_NE(config.error().status(), nullptr);
            EXPECT_EQ(config.error().status()->code, c.code) << c.name << ": " << config.error().debug();
        }
    }
    auto missing = login(url(), Credential::UserToken("t"));
    ASSERT_TRUE(missing);  // the script is used up: the defaults answer again
    missing = std::unexpected(Error::InvalidID());  // its long poll goes with it
    expect_no_open_calls();
}

TEST_F(ControlChannel, RegisterReplyExtras) {
    // An unknown field is skipped; an absent expire counts as 0.
    server_->script(std::string(methods::kRegister), Reply::bytes(std::string("\x0a\x03tok\x48\x01", 7)));
    auto config = login(url(), Credential::UserToken("t"));
    ASSERT_TRUE(config) << config.error().debug();
    EXPECT_EQ(config->device_token(), "tok");
}

TEST_F(ControlChannel, ScriptedDelayAndHold) {
    // A delay within the deadline is waited for; one beyond it is not.
    Reply slow = Reply::of(auth_pb::PrepareReply());
    slow.delay = std::chrono::milliseconds(200);
    server_->script(std::string(methods::kPrepare), slow);
    ASSERT_TRUE(login(url(), Credential::UserToken("t"), CallSettings{std::chrono::seconds(10)}));
    slow.delay = std::chrono::seconds(5);
    server_->script(std::string(methods::kPrepare), slow);
    auto late = login(url(), Credential::UserToken("t"), CallSettings{std::chrono::milliseconds(200)});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().status()->code, 4);  // DeadlineExceeded

    // A held call waits until the test releases it (as an empty message).
    server_->script(std::string(methods::kPrepare), Reply::held());
    std::atomic<bool> done{false};
    std::optional<std::expected<Config, Error>> result;
    std::thread login_thread([&] {
        result = login(url(), Credential::UserToken("t"));
        done = true;
    });
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return server_->requests(methods::kPrepare).size() == 3; }));
    EXPECT_FALSE(done);
    server_->release_held();
    login_thread.join();
    ASSERT_TRUE(result && *result) << (result ? result->error().debug() : "no result");
    auto reg = server_->requests(methods::kRegister);
    ASSERT_FALSE(reg.empty());
    EXPECT_TRUE(reg.back().as<auth_pb::RegisterRequest>()->challenge().empty());
    result.reset();  // its long poll goes with it
    expect_no_open_calls();
}

TEST_F(ControlChannel, ServerUnreachableOrUntrusted) {
    // An untrusted server certificate.
    auto other = tarnwick_testing::TestPki::unrelated_ca();
    ASSERT_TRUE(other);
    std::ofstream(dir_ / "other.pem") << *other;
    ::setenv("TARNWICK_CA_FILE", (dir_ / "other.pem").c_str(), 1);
    auto untrusted = login(url(), Credential::UserToken("t"));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind(), Error::Kind::Rpc);
    EXPECT_TRUE(server_->requests().empty());

    // Unusable trust roots fail the set-up.
    ::setenv("TARNWICK_CA_FILE", (dir_ / "missing.pem").c_str(), 1);
    auto no_roots = login(url(), Credential::UserToken("t"));
    ASSERT_FALSE(no_roots);
    EXPECT_EQ(no_roots.error().kind(), Error::Kind::Transport);
    ::setenv("TARNWICK_CA_FILE", (dir_ / "ca.pem").c_str(), 1);

    // A stopped server.
    const std::string stopped = url();
    server_->stop();
    auto refused = login(stopped, Credential::UserToken("t"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Error::Kind::Rpc);
    EXPECT_EQ(refused.error().status()->code, 14);  // Unavailable
}

TEST_F(ControlChannel, ServerThatNeverAnswersMeetsTheDeadline) {
    const CallSettings quick{std::chrono::milliseconds(300)};
    // The control server holds the call.
    server_->script(std::string(methods::kPrepare), Reply::held());
    auto held = login(url(), Credential::UserToken("t"), quick);
    ASSERT_FALSE(held);
    ASSERT_EQ(held.error().kind(), Error::Kind::Rpc);
    EXPECT_EQ(held.error().status()->code, 4);  // DeadlineExceeded
    expect_no_open_calls();

    // A listener that accepts TCP connections and never speaks.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    auto silent = login("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), Credential::UserToken("t"), quick);
    ::close(fd);
    ASSERT_FALSE(silent);
    ASSERT_EQ(silent.error().kind(), Error::Kind::Rpc);
    EXPECT_EQ(silent.error().status()->code, 4);  // DeadlineExceeded
}

TEST_F(ControlChannel, NamesResolveThroughTheConnector) {
    auto connector = std::make_shared<FixedConnector>(
        std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")});
    auto config =
        login("https://localhost:" + std::to_string(server_->port()), Credential::UserToken("t"), {}, connector);
    ASSERT_TRUE(config) << config.error().debug();
    EXPECT_EQ(connector->asked(), std::vector<std::string>{"localhost"});

    // An IP literal is not resolved.
    ASSERT_TRUE(login(url(), Credential::UserToken("t"), {}, connector));
    EXPECT_EQ(connector->asked().size(), 1u);

    // A failed resolution fails the call.
    auto failing = std::make_shared<FixedConnector>(std::unexpected(std::string("no such host")));
    auto unresolved =
        login("https://localhost:" + std::to_string(server_->port()), Credential::UserToken("t"), {}, failing);
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().kind(), Error::Kind::Rpc);
    EXPECT_EQ(unresolved.error().status()->code, 14);
}

TEST_F(ControlChannel, ResolvingIsInsideTheCallsDeadline) {
    // A DNS server that never answers: the login fails at its deadline, not after
    // the resolver's attempts, and the lookup stops with it.
    tarnwick_testing::SilentDns dns;
    auto resolver = std::make_shared<tarnwick_config::testing::SilentResolver>(dns);
    auto login_result = login("https://control.test:" + std::to_string(server_->port()), Credential::UserToken("t"),
                              CallSettings{std::chrono::milliseconds(300)}, resolver);
    ASSERT_FALSE(login_result);
    ASSERT_EQ(login_result.error().kind(), Error::Kind::Rpc);
    EXPECT_EQ(login_result.error().status()->code, 4);  // DeadlineExceeded
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return dns.queries() == 1 && resolver->lookups() == 0; }));
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ControlChannel, TheServerProgramRecordsWhatItServed) {
    auto program = tarnwick_testing::ControlServerProcess::start(
        tarnwick_testing::build_file(TARNWICK_CONTROL_SERVER), "",
        {"--listen", "127.0.0.1:0", "--cert", (dir_ / "server.pem").string(), "--key", (dir_ / "server.key").string()},
        dir_ / "record.jsonl");
    ASSERT_NE(program, nullptr);
    auto config = login("https://127.0.0.1:" + std::to_string(program->port()), Credential::ConfigKey("key-1"));
    ASSERT_TRUE(config) << config.error().debug();
    EXPECT_EQ(config->device_token(), device_token_for_identity());
    auto records = program->stop();
    std::erase_if(records, [](const auto& r) { return r["method"] == "/api.client.network.NetworkApi/Sync"; });
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["method"], methods::kPrepare);
    EXPECT_EQ(records[1]["method"], methods::kRegister);
    bool keyed = false;
    for (const auto& kv : records[1]["metadata"])
        keyed = keyed || (kv[0] == "x-config-key" && kv[1] == "key-1");
    EXPECT_TRUE(keyed);
}

TEST_F(ControlChannel, ProvidersShareTheChannelAndToken) {
    auto config = login(url(), Credential::DeviceToken("tok"));
    ASSERT_TRUE(config);
    Config copy = *config;
    EXPECT_EQ(copy.device_token(), "tok");
    auto first = rt_.block_on(copy.network());
    auto second = rt_.block_on(copy.network());
    EXPECT_NE(first, nullptr);
    EXPECT_NE(first.get(), second.get());
    EXPECT_NE(rt_.block_on(copy.client()), nullptr);
    EXPECT_NE(rt_.block_on(copy.orb()), nullptr);
}

TEST_F(ControlChannel, ConfigRunsTheLongPollUntilItsLastCopyGoes) {
    const std::string sync = "/api.client.network.NetworkApi/Sync";
    server_->set_default(sync, Reply::held());
    auto config = login(url(), Credential::DeviceToken("tok"));
    ASSERT_TRUE(config);
    // The worker polls at once, with nothing subscribed.
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return server_->requests(sync).size() == 1; }));
    auto provider = rt_.block_on(config->network());
    const auto id = *tarnwick_protocol::NetId::try_from(std::array<std::uint8_t, 4>{9, 8, 7, 6});
    auto stream = rt_.block_on(provider->config(id));
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return server_->requests(sync).size() == 2; }));
    auto second = server_->requests(sync)[1].as<api::client::network::SyncRequest>();
    ASSERT_TRUE(second);
    ASSERT_EQ(second->network_ids_size(), 1);
    EXPECT_EQ(second->network_ids(0), std::string("\x09\x08\x07\x06"));
    EXPECT_EQ(server_->requests(sync)[1].values("x-client-token"), std::vector<std::string>{"tok"});

    // A reply reaches the stream of the provider that Config handed out.
    api::client::network::SyncReply reply;
    reply.add_config()->set_network_id(std::string("\x09\x08\x07\x06"));
    server_->script(sync, Reply::of(reply));
    server_->release_held();
    auto item = rt_.block_on(stream.recv());
    ASSERT_TRUE(item && item->has_value());
    EXPECT_EQ((*item)->id, id);

    // One copy going leaves the worker; the last one aborts it and its call.
    std::optional<Config> copy = *config;
    config = std::unexpected(Error::InvalidID());
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return server_->open_calls() == 1; }));
    copy.reset();
    expect_no_open_calls();
    // The provider and its stream outlive the worker; nothing polls any more.
    const auto calls = server_->requests(sync).size();
    EXPECT_FALSE(stream.is_ready());
    provider.reset();
    EXPECT_EQ(server_->requests(sync).size(), calls);
}

TEST(Tasks, AbortEveryTaskWhenTheLastCopyGoes) {
    runtime::Runtime rt(1);
    auto forever = []() -> runtime::Task<void> {
        for (;;)
            co_await runtime::yield_now();
    };
    std::vector<runtime::TaskHandle> handles{runtime::spawn(rt.executor(), forever()),
                                             runtime::spawn(rt.executor(), forever())};
    auto tasks = std::make_shared<tarnwick_config::Tasks>();
    for (const auto& h : handles)
        tasks->push(h);
    auto copy = tasks;
    tasks.reset();
    EXPECT_FALSE(handles[0].is_finished());
    copy.reset();
    for (const auto& h : handles)
        EXPECT_TRUE(tarnwick_testing::eventually([&] { return h.is_aborted(); }));
}

}  // namespace
