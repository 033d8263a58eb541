// Who may do what: the decision table, the per-account connection quota, and
// both through serve() with the kernel's answers replaced.
#include "http_client.hpp"
#include "test_server.hpp"

#include "tarnwick/api/access.hpp"

#include "logger/logger.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

using namespace tarnwick::api;
using namespace std::chrono_literals;

namespace {

// Alice stands for the owner and Bob for any other account. Their numbers must differ from root's
// 0 and from the range 2000 to 2009 that the quota test uses.
constexpr Uid kAlice = 1000;
constexpr Uid kBob = 1001;

// Each row goes straight through may_call, without a server. Root and the owner may do everything
// tried. Others may read, except for the available networks. With no login standing, a named
// account may also log in or out.
TEST(Access, DecisionTable) {
    // The last two names get no value, so both are empty optionals: one serves as the caller, the
    // other as the owner. The final row needs both at once, because two empty optionals compare
    // equal and a plain caller == owner would let an unnamed account through.
    const std::optional<Uid> root = 0, alice = kAlice, bob = kBob, unknown, no_login;
    struct Case {
        const char* label;
        std::optional<Uid> caller;
        std::optional<Uid> owner;
        const char* method;
        const char* path;
        bool allowed;
    };
    // Rows differ from a neighbour in one respect where possible, so a failing label points at the
    // rule that changed. GET and HEAD of /available-network both appear because a HEAD must not
    // slip past a rule written for GET.
    const Case cases[] = {
        {"root changes another's login", root, alice, "POST", "/set-exit-node", true},
        {"root logs in over a login", root, alice, "POST", "/login", true},
        {"owner changes its login", alice, alice, "POST", "/logout", true},
        {"owner restarts a peer's agent", alice, alice, "PATCH", "/debug/p2p/0102030405", true},
        {"other reads health", bob, alice, "GET", "/healthz", true},
        {"other reads a status view", bob, alice, "GET", "/status/0102030405", true},
        {"other reads metrics headers", bob, alice, "HEAD", "/metrics", true},
        {"owner lists the available networks", alice, alice, "GET", "/available-network", true},
        {"root lists the available networks", root, alice, "GET", "/available-network", true},
        {"other lists the available networks", bob, alice, "GET", "/available-network", false},
        {"other asks the available networks' headers", bob, alice, "HEAD", "/available-network", false},
        {"unnamed account lists the available networks", unknown, alice, "GET", "/available-network", false},
        {"other logs out", bob, alice, "POST", "/logout", false},
        {"other sets an exit node", bob, alice, "POST", "/set-exit-node", false},
        {"other offers an exit node", bob, alice, "POST", "/setting/capabilities", false},
        {"other forces a login", bob, alice, "POST", "/login", false},
        {"other restarts a peer's agent", bob, alice, "PATCH", "/debug/p2p/0102030405", false},
        {"other logs in while none stands", bob, no_login, "POST", "/login", true},
        {"other logs out while none stands (its own login under way only)", bob, no_login, "POST", "/logout", true},
        {"unnamed account logs out while none stands", unknown, no_login, "POST", "/logout", false},
        {"other changes auto connect while none stands", bob, no_login, "POST", "/setting/auto-connect", false},
        {"unnamed account reads", unknown, alice, "GET", "/healthz", true},
        {"unnamed account logs in while none stands", unknown, no_login, "POST", "/login", false},
        {"unnamed account is nobody's owner", unknown, no_login, "POST", "/disconnect-all", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(may_call(c.caller, c.owner, c.method, c.path), c.allowed) << c.label;
}

// The steps build on each other: every place taken stays taken until held is cleared, so their
// order matters.
TEST(Access, QuotaLeavesRoomForRootAndTheOwner) {
    ConnectionQuota quota;
    // A ticket occupies its place for as long as it lives. Declared after the quota, the vector is
    // destroyed before it.
    std::vector<ConnectionQuota::Ticket> held;
    // Asks n times and keeps going after a refusal, so the result is the number of places actually
    // granted.
    auto fill = [&](std::optional<Uid> account, std::optional<Uid> owner, std::size_t n) {
        std::size_t got = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (auto t = quota.admit(account, owner)) {
                held.push_back(std::move(*t));
                ++got;
            }
        }
        return got;
    };
    // One account gets its share and no more; an unnamed one counts as one account.
    EXPECT_EQ(fill(kBob, kAlice, 100), ConnectionQuota::kPerAccount);
    // Bob's places are still held here, so a full share for the unnamed account shows that it is
    // counted apart from his.
    EXPECT_EQ(fill(std::nullopt, kAlice, 100), ConnectionQuota::kPerAccount);
    // Many accounts together stop at the others' share ...
    std::size_t others = 2 * ConnectionQuota::kPerAccount;
    // Ten new accounts ask for a full share each on top of the two already taken. The sum can only
    // equal kOthers if that lies between 2 and 12 shares, so changing either constant may call for
    // more accounts here.
    for (Uid u = 2000; u < 2010; ++u)
        others += fill(u, kAlice, ConnectionQuota::kPerAccount);
    EXPECT_EQ(others, ConnectionQuota::kOthers);
    // ... while the owner and root still get in.
    EXPECT_EQ(fill(kAlice, kAlice, 1), 1u);
    // Root is admitted 300 times while the others' part is full, so neither that limit nor a
    // per-account share holds it back.
    EXPECT_EQ(fill(0, kAlice, 300), 300u);
    // A connection that ends gives its place back.
    EXPECT_FALSE(quota.admit(kBob, kAlice));
    // Destroying the tickets is the only release. Just before, Bob is refused both by his own
    // share and by the full common part; afterwards one request succeeds.
    held.clear();
    EXPECT_TRUE(quota.admit(kBob, kAlice));
}

// The kernel's answer, as a test sets it.
class FixedAccounts final : public os::sock_diag::Lookup {
public:
    // Names every connection with the same account, whatever its endpoints, so a test picks its
    // caller without needing privileges.
    explicit FixedAccounts(Uid uid) : uid_(uid) {}
    std::expected<Uid, std::error_code> tcp_owner(const boost::asio::ip::tcp::endpoint&,
                                                  const boost::asio::ip::tcp::endpoint&) override {
        return uid_.load();
    }
    // The remaining lookups answer with empty lists, which count as success and not as a failed
    // question.
    std::expected<std::vector<os::sock_diag::Listener>, std::error_code> tcp_listeners(std::uint16_t) override {
        return std::vector<os::sock_diag::Listener>{};
    }
    std::expected<std::vector<os::sock_diag::Listener>, std::error_code> tcp_bound_inactive(std::uint16_t) override {
        return std::vector<os::sock_diag::Listener>{};
    }
    std::expected<std::vector<os::sock_diag::UdpSocket>, std::error_code> udp_sockets(std::uint16_t) override {
        return std::vector<os::sock_diag::UdpSocket>{};
    }
    // Atomic because the test thread changes it while the running server may be reading it.
    std::atomic<Uid> uid_;
};

// A kernel without socket diagnostics: every question fails.
class NoDiagnostics final : public os::sock_diag::Lookup {
public:
    // The error code matters: the test of the refusal's wording expects this code's message at the
    // end of the reply.
    std::expected<Uid, std::error_code> tcp_owner(const boost::asio::ip::tcp::endpoint&,
                                                  const boost::asio::ip::tcp::endpoint&) override {
        return std::unexpected(std::make_error_code(std::errc::protocol_not_supported));
    }
    std::expected<std::vector<os::sock_diag::Listener>, std::error_code> tcp_listeners(std::uint16_t) override {
        return std::unexpected(std::make_error_code(std::errc::protocol_not_supported));
    }
    std::expected<std::vector<os::sock_diag::Listener>, std::error_code> tcp_bound_inactive(std::uint16_t) override {
        return std::unexpected(std::make_error_code(std::errc::protocol_not_supported));
    }
    std::expected<std::vector<os::sock_diag::UdpSocket>, std::error_code> udp_sockets(std::uint16_t) override {
        return std::unexpected(std::make_error_code(std::errc::protocol_not_supported));
    }
};

// How many of `fds` the server closed, waiting (bounded) until `want` are.
std::size_t closed_by_server(const std::vector<int>& fds, std::size_t want, std::chrono::seconds limit) {
    // Flags go by position in fds, so a socket is counted once even though later polls keep
    // reporting it as readable.
    std::vector<bool> closed(fds.size(), false);
    std::size_t count = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (count < want && std::chrono::steady_clock::now() < end) {
        std::vector<pollfd> polls;
        // Rebuilt on each pass in the order of fds, so polls[i] belongs to fds[i]. A failed
        // connect leaves -1 in the list; poll ignores negative descriptors and returns no events
        // for them, so they never count as closed.
        for (int fd : fds)
            polls.push_back(pollfd{fd, POLLIN, 0});
        // The short wait lets the loop look at its deadline again even when nothing happens.
        if (::poll(polls.data(), polls.size(), 20) <= 0)
            continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            char buf[64];
            if (closed[i] || (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            // Must not block: one socket with nothing to read would otherwise hold up the check of
            // all the others.
            const ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
            // Zero bytes is an orderly close, and an error such as a reset counts as closed too.
            // EAGAIN means still open, and data that arrives is dropped.
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                closed[i] = true;
                ++count;
            }
        }
    }
    // Less than `want` after a timeout, but possibly more, since a pass finishes all sockets
    // before the loop tests the count. Callers compare for equality and so can notice extra
    // closures as well.
    return count;
}

// Offers one read and one change, and counts only the change. The handler keeps a reference to
// `calls`, so the counter must outlive the server; the tests declare it first for that reason.
std::shared_ptr<Router> counting_router(std::atomic<int>& calls) {
    auto r = std::make_shared<Router>();
    r->route("GET", "/healthz", Router::Body::None, [](Request, PathParams) { return ready(Response::json("{}")); });
    r->route("POST", "/logout", Router::Body::None, [&calls](Request, PathParams) {
        ++calls;
        return ready(Response::json("{}"));
    });
    return r;
}

// The caller is Bob and the login is Alice's, so reads pass and changes do not.
TEST(Access, ServeRefusesOtherAccountsBeforeTheHandler) {
    FixedAccounts accounts(kBob);
    std::atomic<int> calls{0};
    ServeOptions options;
    // Only a pointer is handed over, so the lookup is declared before the server and outlives it.
    options.access.accounts = &accounts;
    options.access.owner = [] { return std::optional<Uid>(kAlice); };
    api_test::TestServer server(counting_router(calls), options);
    // Both protocols are tried, since a check made for only one of them would leave the other
    // open.
    for (bool http2 : {false, true}) {
        const auto read = api_test::fetch(server.port(), {"GET", "/healthz", {}, {}, http2});
        EXPECT_EQ(read.status, 200);
        const auto change = api_test::fetch(server.port(), {"POST", "/logout", {}, {}, http2});
        EXPECT_EQ(change.status, 403);
        EXPECT_EQ(change.body, kForbiddenText);
    }
    // The status alone would not show whether the handler had run first; the untouched counter
    // does.
    EXPECT_EQ(calls.load(), 0);
    // Each fetch uses a fresh curl handle and thus a new connection, which is then looked up under
    // the new uid.
    accounts.uid_ = kAlice;  // the owner's connections
    EXPECT_EQ(api_test::fetch(server.port(), {"POST", "/logout"}).status, 200);
    EXPECT_EQ(calls.load(), 1);
}

// Without socket diagnostics nobody is named, root included: changes stay
// refused, but the refusal and one ERROR in the log say why.
TEST(Access, WithoutDiagnosticsTheRefusalSaysWhy) {
    // Set up before the server starts, so that nothing it logs is missed.
    logger::Capture log(logger::Level::Info);
    NoDiagnostics accounts;
    std::atomic<int> calls{0};
    ServeOptions options;
    options.access.accounts = &accounts;
    // No login stands, a state in which a named account may log out by the decision table. The
    // refusal below therefore comes only from the caller being unnamed.
    options.access.owner = [] {
        return std::optional<Uid>();
    };
    api_test::TestServer server(counting_router(calls), options);
    // The reason is put together from the same error code the lookup returns, so the system's
    // wording of the message does not matter.
    const std::string why = std::string(kForbiddenText) +
                            "; the daemon cannot tell which local account is calling, since the kernel's socket "
                            "diagnostics failed: " +
                            std::make_error_code(std::errc::protocol_not_supported).message();
    // The third round repeats HTTP/1.1. With two requests a round, six lookups fail in all, which
    // gives a repeated log entry ample chance to show.
    for (bool http2 : {false, true, false}) {
        EXPECT_EQ(api_test::fetch(server.port(), {"GET", "/healthz", {}, {}, http2}).status, 200);
        const auto change = api_test::fetch(server.port(), {"POST", "/logout", {}, {}, http2});
        EXPECT_EQ(change.status, 403);
        EXPECT_EQ(change.body, why);
    }
    EXPECT_EQ(calls.load(), 0);
    std::size_t errors = 0;
    for (const auto& line : log.lines())
        errors += line.starts_with("ERROR tarnwick::api: socket diagnostics failed: the local API cannot name its callers") ? 1 : 0;
    EXPECT_EQ(errors, 1u) << "logged once, not per connection";
}

TEST(Access, OneAccountsConnectionsCannotCrowdOutTheOwner) {
    FixedAccounts accounts(kBob);
    ServeOptions options;
    options.access.accounts = &accounts;
    options.access.owner = [] { return std::optional<Uid>(kAlice); };
    std::atomic<int> calls{0};
    api_test::TestServer server(counting_router(calls), options);
    // More idle connections than the server serves at once.
    std::vector<int> idle;
    // Goes past the server's own connection limit as well, so without the per-account share Bob
    // alone could fill it.
    for (std::size_t i = 0; i < options.limits.max_connections + 8; ++i)
        idle.push_back(api_test::connect_to(server.port()));
    // All but the account's share are closed at once.
    const std::size_t beyond = idle.size() - ConnectionQuota::kPerAccount;
    // Were the limit 100 and the share 16, 108 sockets would be opened and 92 of them would have
    // to be closed.
    EXPECT_EQ(closed_by_server(idle, beyond, 20s), beyond);
    // Bob's share is still open and idle at this point; the owner's new connection must be served
    // beside it.
    accounts.uid_ = kAlice;
    EXPECT_EQ(api_test::fetch(server.port(), {"GET", "/healthz"}).status, 200);
    for (int fd : idle)
        ::close(fd);
}

// A connected socket to 127.0.0.1:port from an IPv6 socket, as
// ::ffff:127.0.0.1 (v4-mapped).
int connect_mapped(std::uint16_t port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    // Ten zero bytes, two of 0xff, then the IPv4 address: the v4-mapped form, already in network
    // order. The kernel carries such a connection over IPv4 although the client's socket is an
    // IPv6 one.
    const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    std::memcpy(&addr.sin6_addr, mapped, sizeof mapped);
    // A failed socket() ends up here too, as connect refuses the descriptor -1.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sockets made while it lives belong to `uid` (the kernel names a socket's
// account by the file-system uid of the thread that made it).
class AsAccount {
public:
    // setfsuid returns the former value, which is kept for the destructor. It changes the calling
    // thread only, so the server's own threads keep their account.
    explicit AsAccount(Uid uid) : previous_(static_cast<Uid>(::setfsuid(uid))) {}
    ~AsAccount() { (void)::setfsuid(previous_); }
    // A copy would put the old account back a second time, possibly in the middle of another
    // scope.
    AsAccount(const AsAccount&) = delete;
    AsAccount& operator=(const AsAccount&) = delete;

private:
    Uid previous_;
};

// A client over an IPv6 socket (::ffff:127.0.0.1) is named like one over
// IPv4: root may change the daemon, and another account gets no second
// share of connections through the unnamed ones.
TEST(Access, V4MappedClientsAreNamed) {
    // Without privileges setfsuid leaves the account as it is and reports no error, so the test
    // would measure the wrong caller.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make sockets of another account";
    std::atomic<int> calls{0};
    ServeOptions options;  // the kernel's answers
    options.access.owner = [] {
        return std::optional<Uid>(kAlice);
    };
    api_test::TestServer server(counting_router(calls), options);

    const int root = connect_mapped(server.port());
    ASSERT_GE(root, 0);
    // "Connection: close" makes the server end the connection after its reply; otherwise the read
    // below would wait for the server to give up or for its 20 seconds.
    api_test::send_all(root, "POST /logout HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const std::string reply = api_test::read_until_close(root, 20s);
    ::close(root);
    // The login belongs to Alice, so this change goes through only if the mapped connection was
    // recognised as root's.
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
    EXPECT_EQ(calls.load(), 1);

    constexpr Uid kNobody = 65534;
    // Either kind of socket alone already exceeds the share.
    constexpr std::size_t kEach = ConnectionQuota::kPerAccount + 8;
    std::vector<int> held;
    {
        // The scope ends right after the sockets are made, since the account matters only at their
        // creation.
        const AsAccount nobody(kNobody);
        for (std::size_t i = 0; i < kEach; ++i)
            held.push_back(api_test::connect_to(server.port()));
        for (std::size_t i = 0; i < kEach; ++i)
            held.push_back(connect_mapped(server.port()));
    }
    // With a share of 16, 48 sockets are opened and 32 must be closed. If the mapped ones counted
    // as a separate, unnamed account, only 16 would be.
    const std::size_t beyond = held.size() - ConnectionQuota::kPerAccount;
    EXPECT_EQ(closed_by_server(held, beyond, 10s), beyond) << "one account holds at most its share";
    for (int fd : held)
        ::close(fd);
}

}  // namespace
