// The system name lookup of P2P server probing against a name server that never
// answers: the process enters a fresh network namespace and a private mount
// namespace whose /etc/resolv.conf names a silent server on the namespace's own
// loopback, before it starts any thread (CTest runs each case as a process).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "tarnwick_core/p2p/server_gather.hpp"
#include "tarnwick_testing/eventually.hpp"
#include "tarnwick_testing/netns.hpp"

namespace {

using namespace std::chrono_literals;

// A UDP socket on 127.0.0.1:53 that takes queries and answers none.
class SilentPort53 {
public:
    SilentPort53() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(53);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~SilentPort53() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool bound() const { return bound_; }
    // True once a query has come in (within `limit`).
    bool queried(std::chrono::milliseconds limit) const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

// Private namespaces in which the system resolver asks only the silent server,
// once, for 60 s.
std::optional<std::string> enter_silent_dns(const std::filesystem::path& conf) {
    if (auto entered = tarnwick_testing::enter_private_netns(); !entered)
        return entered.error();
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("no private mount namespace");
    std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:60 attempts:1\n";
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return std::string("cannot bind a resolv.conf");
    return std::nullopt;
}

runtime::Task<void> resolve(std::string name) {
    (void)co_await tarnwick_core::p2p::server::system_resolve(std::move(name), 3478);
}

// A lookup that the name server keeps waiting ends with its task when the task
// is aborted, and the runtime's stop does not wait for it either (the lookup's
// own thread finishes on its own, later, and hands nothing back).
TEST(SystemResolve, AnAbortedLookupEndsWithItsTask) {
    if (!tarnwick_testing::is_root())
        GTEST_SKIP() << "needs root for private namespaces";
    const auto conf = std::filesystem::temp_directory_path() / ("tw-resolv-" + std::to_string(::getpid()));
    const auto failed = enter_silent_dns(conf);
    std::filesystem::remove(conf);
    ASSERT_FALSE(failed) << *failed;
    SilentPort53 dns;
    ASSERT_TRUE(dns.bound());

    std::optional<runtime::Runtime> rt(std::in_place, 2);
    const runtime::TaskHandle task = runtime::spawn(rt->executor(), resolve("p2p.tarnwick.test"));
    ASSERT_TRUE(dns.queried(10s));
    task.abort();
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return task.is_finished(); }, 2s));
    const auto stopping = std::chrono::steady_clock::now();
    rt.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
}

}  // namespace
