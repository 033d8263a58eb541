// Two overlay-node processes in two network namespaces joined by a veth pair:
// a broadcast from A reaches B, B's unicast reply reaches A once B learned A's
// MAC, B's ACL stops one TCP SYN and admits another, and every frame arrives
// byte-exact.

#include "tarnwick_testing/build_tree.hpp"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarnwick_identity/hex.hpp"
#include "tarnwick_testing/eventually.hpp"
#include "tarnwick_testing/frames.hpp"
#include "tarnwick_testing/netns.hpp"
#include "tarnwick_testing/overlay_node_process.hpp"


namespace {

namespace frames = tarnwick_testing::frames;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick_testing::NetNs;

#define SKIP_UNLESS_ROOT()            \
    if (!tarnwick_testing::is_root()) \
    GTEST_SKIP() << "needs root for network namespaces"

const std::string kNode = tarnwick_testing::build_file(OVERLAY_NODE);

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tw-e2e-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// One overlay-node inside a namespace; write_line fails the test when the pipe breaks.
class Node : public tarnwick_testing::OverlayNodeProcess {
public:
    Node(const NetNs& ns, const std::vector<std::string>& args, fs::path log)
        : OverlayNodeProcess(ns, kNode, args, std::move(log)) {}
    void write_line(const std::string& line) { ASSERT_TRUE(OverlayNodeProcess::write_line(line)); }
};

nlohmann::json print_id(const fs::path& identity) {
    auto r = tarnwick_testing::run_command({kNode, "--identity", identity.string(), "--print-id"});
    EXPECT_EQ(r.status, 0) << r.output;
    return nlohmann::json::parse(r.output);
}

void write_config(const fs::path& path, const nlohmann::json& peer, const std::string& endpoint,
                  std::optional<nlohmann::json> acl, std::optional<nlohmann::json> routes = std::nullopt) {
    nlohmann::json cfg{
        {"network", "0a0b0c0d"},
        {"peers",
         {{{"public_key", peer["public_key"]}, {"encryption_key", peer["encryption_key"]}, {"endpoint", endpoint}}}}};
    if (acl)
        cfg["acl"] = *acl;
    if (routes)
        cfg["routes"] = *routes;
    std::ofstream(path) << cfg.dump();
}

std::string hex(const frames::Bytes& b) {
    return tarnwick_identity::hex::encode(b);
}

constexpr frames::MacBytes kMacA{0x02, 0xaa, 0x00, 0x00, 0x00, 0x01};
constexpr frames::MacBytes kMacB{0x02, 0xbb, 0x00, 0x00, 0x00, 0x02};
constexpr frames::MacBytes kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr frames::Ipv4Bytes kIpA{10, 77, 0, 1};
constexpr frames::Ipv4Bytes kIpB{10, 77, 0, 2};

frames::Ipv4Frame a_to_b() {
    frames::Ipv4Frame ip;
    ip.src_mac = kMacA;
    ip.dst_mac = kMacB;
    ip.src = kIpA;
    ip.dst = kIpB;
    return ip;
}

TEST(OverlayNodeE2E, FramesCrossTheVethPairSealedFilteredAndByteExact) {
    SKIP_UNLESS_ROOT();
    TempDir dir;
    auto ns_a = NetNs::create();
    auto ns_b = NetNs::create();
    ASSERT_TRUE(ns_a && ns_b);
    ASSERT_TRUE(ns_a->link(*ns_b, "198.18.0.1/24", "198.18.0.2/24").has_value());

    const auto id_a = print_id(dir.path / "a.secret");
    const auto id_b = print_id(dir.path / "b.secret");
    // B admits TCP to port 80 and any UDP; TCP to port 23 is refused.
    const nlohmann::json acl_b = nlohmann::json::parse(R"([
        {"source": "*", "destination": "*", "protocol": 6, "destination_ports": [{"start": 80, "end": 80}], "action": "Allow"},
        {"source": "*", "destination": "*", "protocol": 6, "destination_ports": [{"start": 23, "end": 23}], "action": "Deny"},
        {"source": "*", "destination": "*", "protocol": 17, "action": "Allow"}])");
    // B advertises a subnet of its own (198.19.5.0/24 on its loopback);
    // A's configuration routes it through B's overlay address.
    write_config(dir.path / "a.json", id_b, "198.18.0.2:41641", std::nullopt,
                 nlohmann::json::parse(R"([{"destination": "198.19.5.0/24", "next_hop": "10.77.0.2"}])"));
    write_config(dir.path / "b.json", id_a, "198.18.0.1:41641", acl_b);
    const auto subnet = ns_b->exec({"ip", "addr", "add", "198.19.5.1/24", "dev", "lo"});
    ASSERT_EQ(subnet.status, 0) << subnet.output;

    Node b(*ns_b,
           {"--identity", (dir.path / "b.secret").string(), "--listen", "198.18.0.2:41641", "--config",
            (dir.path / "b.json").string(), "--max-seconds", "60"},
           dir.path / "b.log");
    Node a(*ns_a,
           {"--identity", (dir.path / "a.secret").string(), "--listen", "198.18.0.1:41641", "--config",
            (dir.path / "a.json").string(), "--max-seconds", "60"},
           dir.path / "a.log");
    ASSERT_TRUE(a.started() && b.started());
    ASSERT_TRUE(b.wait_ready()) << b.log();
    ASSERT_TRUE(a.wait_ready()) << a.log();
    const std::string a_id = id_a["id"];
    const std::string b_id = id_b["id"];

    // 1. A broadcast from A (an ARP request) reaches B.
    const auto request = frames::arp(kMacA, kIpA, kIpB, 1);
    ASSERT_TRUE(std::equal(kBroadcast.begin(), kBroadcast.end(), request.begin()));
    a.write_line(hex(request));
    EXPECT_EQ(b.read_line(), a_id + " " + hex(request)) << b.log();

    // 2. B learned A's MAC from it: B's unicast reply goes straight to A.
    auto reply = frames::ethernet(kMacA, kMacB, frames::kEtherTypeArp, std::vector<std::uint8_t>(28, 0x11));
    b.write_line(hex(reply));
    EXPECT_EQ(a.read_line(), b_id + " " + hex(reply)) << a.log();

    // 3. B's ACL: the SYN to port 23 is dropped, the one to port 80 delivered.
    //    Both travel the same ordered path, so the first line B prints after
    //    them shows whether the refused one got through.
    const auto denied = frames::tcp(a_to_b(), 40001, 23, frames::kSyn);
    const auto allowed = frames::tcp(a_to_b(), 40002, 80, frames::kSyn);
    a.write_line(hex(denied));
    a.write_line(hex(allowed));
    EXPECT_EQ(b.read_line(), a_id + " " + hex(allowed)) << b.log();

    // 4. Full-size frames both ways, byte for byte.
    std::vector<std::uint8_t> payload(1400);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i * 131 + 7);
    const auto big_ab = frames::udp(a_to_b(), 5000, 6000, payload);
    frames::Ipv4Frame b_to_a = a_to_b();
    std::swap(b_to_a.src_mac, b_to_a.dst_mac);
    std::swap(b_to_a.src, b_to_a.dst);
    const auto big_ba = frames::udp(b_to_a, 6000, 5000, payload);
    a.write_line(hex(big_ab));
    b.write_line(hex(big_ba));
    EXPECT_EQ(b.read_line(), a_id + " " + hex(big_ab)) << b.log();
    EXPECT_EQ(a.read_line(), b_id + " " + hex(big_ba)) << a.log();

    // The end of input ends both nodes cleanly; nothing else was delivered.
    a.close_stdin();
    b.close_stdin();
    EXPECT_EQ(a.wait_exit(), 0) << a.log();
    EXPECT_EQ(b.wait_exit(), 0) << b.log();
    EXPECT_EQ(a.read_line(1s), std::nullopt);
    EXPECT_EQ(b.read_line(1s), std::nullopt);
}

// --- TAP mode: ordinary programs through the overlay ----------------------------------

// A TCP socket bound to `port` on every address, listening (made inside a namespace).
int listen_tcp(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A TCP socket to ip:port whose connect has been started (non-blocking).
int start_connect(const char* ip, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &to.sin_addr);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return fd;
}

// Waits (bounded) for a started connect; true once it is established.
bool connected(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        return false;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err == 0;
}

std::uint64_t fnv1a(const std::uint8_t* data, std::size_t n, std::uint64_t h = 1469598103934665603ull) {
    for (std::size_t i = 0; i < n; ++i) {
        h ^= data[i];
        h *= 1099511628211ull;
    }
    return h;
}

struct Received {
    std::size_t bytes = 0;
    std::uint64_t hash = 1469598103934665603ull;
};

// Accepts one connection and reads it to its end (bounded by socket timeouts).
Received receive_all(int listener) {
    Received r;
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0)
        return r;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return r;
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::uint8_t> chunk(1 << 16);
    for (;;) {
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n <= 0)
            break;
        r.hash = fnv1a(chunk.data(), static_cast<std::size_t>(n), r.hash);
        r.bytes += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return r;
}

TEST(OverlayNodeE2E, TapModeCarriesPingAndTcpAndTheReceiversAclRefusesAPort) {
    // Each node is the application object on its TAP device, as the daemon runs it.
    SKIP_UNLESS_ROOT();
    TempDir dir;
    auto ns_a = NetNs::create();
    auto ns_b = NetNs::create();
    ASSERT_TRUE(ns_a && ns_b);
    ASSERT_TRUE(ns_a->link(*ns_b, "198.18.0.1/24", "198.18.0.2/24").has_value());

    const auto id_a = print_id(dir.path / "a.secret");
    const auto id_b = print_id(dir.path / "b.secret");
    // B admits ICMP and TCP to port 5201; nothing else (port 23 among it).
    const nlohmann::json acl_b = nlohmann::json::parse(R"([
        {"source": "*", "destination": "*", "protocol": 1, "action": "Allow"},
        {"source": "*", "destination": "*", "protocol": 6, "destination_ports": [{"start": 5201, "end": 5201}], "action": "Allow"}])");
    // B advertises a subnet of its own (198.19.5.0/24 on its loopback);
    // A's configuration routes it through B's overlay address.
    write_config(dir.path / "a.json", id_b, "198.18.0.2:41641", std::nullopt,
                 nlohmann::json::parse(R"([{"destination": "198.19.5.0/24", "next_hop": "10.77.0.2"}])"));
    write_config(dir.path / "b.json", id_a, "198.18.0.1:41641", acl_b);
    const auto subnet = ns_b->exec({"ip", "addr", "add", "198.19.5.1/24", "dev", "lo"});
    ASSERT_EQ(subnet.status, 0) << subnet.output;

    Node b(*ns_b,
           {"--identity", (dir.path / "b.secret").string(), "--listen", "198.18.0.2:41641", "--config",
            (dir.path / "b.json").string(), "--tap-address", "10.77.0.2/24", "--max-seconds", "120"},
           dir.path / "b.log");
    Node a(*ns_a,
           {"--identity", (dir.path / "a.secret").string(), "--listen", "198.18.0.1:41641", "--config",
            (dir.path / "a.json").string(), "--tap-address", "10.77.0.1/24", "--max-seconds", "120"},
           dir.path / "a.log");
    ASSERT_TRUE(a.started() && b.started());
    ASSERT_TRUE(b.wait_ready()) << b.log();
    ASSERT_TRUE(a.wait_ready()) << a.log();
    ASSERT_TRUE(tarnwick_testing::eventually([&] {
        return a.log().find("tap device up") != std::string::npos && b.log().find("tap device up") != std::string::npos;
    })) << a.log()
        << b.log();

    // 1. ping across the overlay addresses (ARP broadcast first, then unicast).
    const auto ping = ns_a->exec({"ping", "-c", "3", "-i", "0.2", "-W", "5", "10.77.0.2"});
    EXPECT_EQ(ping.status, 0) << ping.output << a.log() << b.log();

    // 1b. The advertised subnet: A's route follower puts the route in the
    //     overlay table, and a ping to B's address in it passes the overlay.
    ASSERT_TRUE(tarnwick_testing::eventually([&] {
        return ns_a->exec({"ip", "route", "show", "table", "95"}).output.find("198.19.5.0/24 via 10.77.0.2") !=
               std::string::npos;
    })) << ns_a->exec({"ip", "route", "show", "table", "95"}).output << a.log();
    const auto subnet_ping = ns_a->exec({"ping", "-c", "2", "-i", "0.2", "-W", "5", "198.19.5.1"});
    EXPECT_EQ(subnet_ping.status, 0) << subnet_ping.output << a.log() << b.log();

    // 2. The refused port: a listener on B's port 23 and a connect from A, left
    //    pending while the transfer below passes the same ordered path.
    const int refused_listener = *ns_b->run([] { return listen_tcp(23); });
    ASSERT_GE(refused_listener, 0);
    const int refused = *ns_a->run([] { return start_connect("10.77.0.2", 23); });
    ASSERT_GE(refused, 0);

    // 3. A few megabytes of TCP from A to B arrive intact.
    const int listener = *ns_b->run([] { return listen_tcp(5201); });
    ASSERT_GE(listener, 0);
    auto receiving = std::async(std::launch::async, [listener] { return receive_all(listener); });
    std::vector<std::uint8_t> data(6 << 20);
    std::uint64_t x = 88172645463325252ull;
    for (auto& byte : data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        byte = static_cast<std::uint8_t>(x);
    }
    const int sender = *ns_a->run([] { return start_connect("10.77.0.2", 5201); });
    ASSERT_TRUE(connected(sender, 10s)) << a.log() << b.log();
    const int flags = ::fcntl(sender, F_GETFL);
    ::fcntl(sender, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{20, 0};
    ::setsockopt(sender, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(sender, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(sender, SHUT_WR);
    const Received got = receiving.get();
    ::close(sender);
    ::close(listener);
    EXPECT_EQ(sent, data.size());
    EXPECT_EQ(got.bytes, data.size());
    EXPECT_EQ(got.hash, fnv1a(data.data(), data.size())) << "the transfer arrived altered";

    // 4. Again with IPv4 options on every packet of the sender (the kernel hands
    //    the TAP offload frames whose TCP header does not start at byte 34).
    const int listener_opt = *ns_b->run([] { return listen_tcp(5201); });
    ASSERT_GE(listener_opt, 0);
    auto receiving_opt = std::async(std::launch::async, [listener_opt] { return receive_all(listener_opt); });
    const int sender_opt = *ns_a->run([] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const std::uint8_t options[8] = {1, 1, 1, 1, 1, 1, 1, 0};  // NOPs, end of list
        if (::setsockopt(fd, IPPROTO_IP, IP_OPTIONS, options, sizeof options) != 0) {
            ::close(fd);
            return -1;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5201);
        ::inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
        timeval wait{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    });
    ASSERT_GE(sender_opt, 0) << a.log() << b.log();
    const std::size_t with_options = 4 << 20;
    std::size_t sent_opt = 0;
    while (sent_opt < with_options) {
        const ssize_t n = ::send(sender_opt, data.data() + sent_opt, with_options - sent_opt, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent_opt += static_cast<std::size_t>(n);
    }
    ::shutdown(sender_opt, SHUT_WR);
    const Received got_opt = receiving_opt.get();
    ::close(sender_opt);
    ::close(listener_opt);
    EXPECT_EQ(sent_opt, with_options) << "the sender stalled";
    EXPECT_EQ(got_opt.bytes, with_options);
    EXPECT_EQ(got_opt.hash, fnv1a(data.data(), with_options)) << "the transfer with IP options arrived altered";

    // Everything the refused SYN could have raced is through: its connect
    // never completed and B's port 23 never saw a connection.
    pollfd pending{refused, POLLOUT, 0};
    EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the connect to a refused port completed";
    pollfd none{refused_listener, POLLIN, 0};
    EXPECT_EQ(::poll(&none, 1, 0), 0) << "port 23 saw a connection";
    ::close(refused);
    ::close(refused_listener);

    a.close_stdin();
    b.close_stdin();
    EXPECT_EQ(a.wait_exit(), 0) << a.log();
    EXPECT_EQ(b.wait_exit(), 0) << b.log();

    // The byte counters moved by at least the transfer's bytes: out of A's
    // device, into B's (the frames carry headers and the ping on top).
    const auto counter = [](const std::string& log, const std::string& field) -> std::uint64_t {
        std::smatch m;
        if (!std::regex_search(log, m, std::regex("tap counters.*" + field + "=([0-9]+)")))
            return 0;
        return std::stoull(m[1].str());
    };
    EXPECT_GE(counter(a.log(), "tx_bytes"), data.size()) << a.log();
    EXPECT_GE(counter(b.log(), "rx_bytes"), data.size()) << b.log();
    EXPECT_LT(counter(a.log(), "tx_bytes"), data.size() * 2) << a.log();
}

}  // namespace
