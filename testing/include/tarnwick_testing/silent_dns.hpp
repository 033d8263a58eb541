#pragma once
// LoopbackDns: a DNS server on a loopback UDP port that counts every query it
// reads and answers it with what its reply function gives.
// SilentDns: one that answers none (a server whose replies are lost).
// ZoneDns: one that answers from a fixed table of A and AAAA records.
// threads_named(name): how many threads of this process carry `name` now.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tarnwick_testing {

class LoopbackDns {
public:
    // What to send back for a query; nothing is sent when it is empty.
    using Reply = std::function<std::string(std::string_view query)>;

    explicit LoopbackDns(Reply reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        socklen_t len = sizeof sa;
        (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    LoopbackDns(const LoopbackDns&) = delete;
    LoopbackDns& operator=(const LoopbackDns&) = delete;
    ~LoopbackDns() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool bound() const { return bound_; }
    std::uint16_t port() const { return port_; }
    int queries() const { return queries_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            char buf[1500];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0)
                continue;
            ++queries_;
            const std::string out = reply_(std::string_view(buf, static_cast<std::size_t>(n)));
            if (!out.empty())
                (void)::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    Reply reply_;
    int fd_ = -1;
    bool bound_ = false;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

class SilentDns : public LoopbackDns {
public:
    SilentDns() : LoopbackDns([](std::string_view) { return std::string(); }) {}
};

// What a zone server answers: name -> (rcode, A records, AAAA records).
struct Zone {
    int rcode = 0;
    std::vector<std::string> a;
    std::vector<std::string> aaaa;
};
using Zones = std::map<std::string, Zone>;

// A DNS answer to `query` from `zones` (empty when the query is not understood);
// a name that is not there is rcode 3 (no such name).
inline std::string dns_answer(const std::string& query, const Zones& zones) {
    if (query.size() < 17)
        return {};
    std::size_t pos = 12;
    std::string name;
    while (pos < query.size() && query[pos] != 0) {
        const auto len = static_cast<unsigned char>(query[pos]);
        if (!name.empty())
            name += '.';
        name += query.substr(pos + 1, len);
        pos += 1 + len;
    }
    pos += 1;
    if (pos + 4 > query.size())
        return {};
    const int type = (static_cast<unsigned char>(query[pos]) << 8) | static_cast<unsigned char>(query[pos + 1]);
    const std::string question = query.substr(12, pos + 4 - 12);
    Zone zone{3, {}, {}};
    if (auto it = zones.find(name); it != zones.end())
        zone = it->second;
    std::vector<std::string> rdata;
    for (const auto& text : type == 1 ? zone.a : type == 28 ? zone.aaaa : std::vector<std::string>{}) {
        const auto a = boost::asio::ip::make_address(text);
        if (a.is_v4()) {
            const auto b = a.to_v4().to_bytes();
            rdata.emplace_back(b.begin(), b.end());
        } else {
            const auto b = a.to_v6().to_bytes();
            rdata.emplace_back(b.begin(), b.end());
        }
    }
    std::string out = query.substr(0, 2);
    out += static_cast<char>(0x81);
    out += static_cast<char>(0x80 | zone.rcode);
    out += std::string{"\x00\x01", 2};
    out += static_cast<char>(0);
    out += static_cast<char>(rdata.size());
    out += std::string(4, '\0');
    out += question;
    for (const auto& r : rdata) {
        out += std::string{"\xc0\x0c", 2};
        out += static_cast<char>(0);
        out += static_cast<char>(type);
        out += std::string{"\x00\x01\x00\x00\x00\x3c", 6};
        out += static_cast<char>(0);
        out += static_cast<char>(r.size());
        out += r;
    }
    return out;
}

class ZoneDns : public LoopbackDns {
public:
    explicit ZoneDns(Zones zones)
        : LoopbackDns(
              [zones = std::move(zones)](std::string_view query) { return dns_answer(std::string(query), zones); }) {}
};

inline int threads_named(std::string_view name) {
    int n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ++n;
    }
    return n;
}

}  // namespace tarnwick_testing
