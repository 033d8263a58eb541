// The search wait holds however the answers come: a responder on loopback
// that keeps answering must not keep the search open.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ssdp.hpp"

namespace upnp = tarnwick_core::p2p::upnp;
using namespace std::chrono_literals;

namespace {

// Answers the first search it gets with a stream of answers whose location
// names another host (so none is ever kept), until told to stop or 5 s pass.
class StreamingResponder {
public:
    StreamingResponder() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval wait{3, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            socklen_t len = sizeof a;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~StreamingResponder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    bool answered() const { return sent_ > 0; }

private:
    void run() {
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        if (::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) <= 0)
            return;
        const std::string answer = "HTTP/1.1 200 OK\r\nLOCATION: http://192.0.2.1:80/rootDesc.xml\r\n\r\n";
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            if (::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len) > 0)
                ++sent_;
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

}  // namespace

TEST(SsdpSearch, EndsAtItsWaitWhileAnswersKeepComing) {
    StreamingResponder responder;
    ASSERT_NE(responder.port(), 0);
    upnp::UpnpSettings settings;
    settings.multicast = {boost::asio::ip::make_address_v4("127.0.0.1"), responder.port()};
    settings.search_wait = 200ms;

    boost::asio::io_context io;
    std::optional<std::expected<std::vector<upnp::detail::SsdpAnswer>, upnp::UpnpError>> out;
    boost::asio::co_spawn(io, upnp::detail::ssdp_search(settings), [&](std::exception_ptr e, auto result) {
        if (e)
            std::rethrow_exception(e);
        out.emplace(std::move(result));
    });
    // The responder streams for up to 5 s; a search bound to its wait ends
    // long before that.
    const auto limit = std::chrono::steady_clock::now() + 3s;
    while (!out && std::chrono::steady_clock::now() < limit)
        io.run_one_until(limit);
    ASSERT_TRUE(out) << "the search outlived its wait";
    EXPECT_TRUE(responder.answered());
    ASSERT_TRUE(*out);
    EXPECT_TRUE((*out)->empty());
}
