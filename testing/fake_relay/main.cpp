// fake-relay: answers kind-2 handshakes with a kind-3 reply {orb id, seq,
// status} and forwards data: a kind-1 packet to the device named by its
// destination (learned from handshakes: source id -> source address), a kind-7
// packet to the relay named by its relay id (or, when that is this relay's own
// id, to the destination device). Handshake signatures are checked with
// OpenSSL; invalid ones are counted and not answered.
//
// Prints "ready <address>" once listening and a line of counters when it ends
// (after --run-for seconds, which bounds every run, or on SIGTERM).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace {

using Clock = std::chrono::steady_clock;
using Id = std::array<std::uint8_t, 5>;

// Header layout used below, in bytes: 0-7 packet id, 8 kind, 9-13 source id, 14-18 destination id.
// A handshake adds an 8-byte seq at 19, a 32-byte public key at 27 and a 64-byte signature at 59,
// so 19 + 8 + 32 + 64 = 123.
constexpr std::size_t kHeader = 19;
constexpr std::size_t kHandshake = 123;

// Splits at the last colon and takes only a numeric IPv4 address, as inet_pton resolves no host
// names. Empty on failure.
std::optional<sockaddr_in> parse_endpoint(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1)
        return std::nullopt;
    // std::stoi throws when the port text is empty, not a number or too large for an int; the
    // catch turns that into the same empty result.
    try {
        const int port = std::stoi(text.substr(colon + 1));
        if (port < 0 || port > 65535)
            return std::nullopt;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
    } catch (...) {
        return std::nullopt;
    }
    return a;
}

std::string to_text(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(a.sin_port));
}

// The handler only sets this flag, as little else is allowed in a signal handler. The signal also
// interrupts poll, so the main loop gets back to its check of the flag.
volatile std::sig_atomic_t g_stop = 0;
void on_term(int) {
    g_stop = 1;
}

// Writes the low n bytes of v, highest first: v = 10 with n = 4 gives 0, 0, 0, 10.
void put_be(std::uint8_t* p, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
}

// Signature over public key ‖ seq (big-endian), the handshake's signed bytes.
bool handshake_signature_valid(const std::uint8_t* packet) {
    // The signed message has the key first and seq second, the reverse of their order in the
    // packet, so it is put together here. The function reads up to byte 122; the caller must have
    // checked the length.
    std::array<std::uint8_t, 40> message{};
    std::memcpy(message.data(), packet + 27, 32);
    std::memcpy(message.data() + 32, packet + 19, 8);
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, packet + 27, 32);
    if (key == nullptr)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so no digest is named and the message is verified in a single
    // call.
    const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, packet + 59, 64, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

int bind_udp(const sockaddr_in& at) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A datagram waiting for its due time. It owns its bytes, because the receive buffer is
// overwritten before a delayed packet leaves.
struct Outgoing {
    Clock::time_point due;
    std::uint64_t order = 0;
    int fd = -1;
    sockaddr_in to{};
    std::vector<std::uint8_t> bytes;
    // With std::greater this puts the earliest due time on top of the queue. Equal times fall back
    // to order, so of two packets due together, numbers 4 and 5, number 4 leaves first.
    bool operator>(const Outgoing& o) const { return due != o.due ? due > o.due : order > o.order; }
};

// Each counted handshake ends as exactly one of replies, invalid or lost. Replies and forwarded go
// up when a packet is queued, not when it is sent.
struct Counters {
    std::uint64_t handshakes = 0, replies = 0, invalid = 0, lost = 0, forwarded = 0, unroutable = 0;
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"fake orb relay for namespace tests"};
    std::string listen_text;
    std::uint32_t orb_id = 0;
    std::optional<int> reply_port;
    int delay_ms = 0;
    double loss = 0.0;
    unsigned seed = 1;
    int status = 0;
    double run_for = 30.0;
    bool no_verify = false;
    std::vector<std::string> relay_texts;
    app.add_option("--listen", listen_text, "IPv4 address:port to receive on")->required();
    app.add_option("--orb-id", orb_id, "this relay's orb id")->required();
    app.add_option("--reply-port", reply_port, "answer handshakes from this port of the same address");
    app.add_option("--delay-ms", delay_ms, "added delay before anything is sent")->check(CLI::Range(0, 60000));
    app.add_option("--loss", loss, "share of handshakes left unanswered (0..1)")->check(CLI::Range(0.0, 1.0));
    app.add_option("--seed", seed, "seed of the loss draw");
    app.add_option("--status", status, "status byte of the replies")->check(CLI::Range(0, 255));
    app.add_option("--relay", relay_texts, "another relay as ID=ADDRESS:PORT (kind-7 forwarding)");
    app.add_option("--run-for", run_for, "seconds until the program ends")->check(CLI::Range(0.1, 3600.0));
    app.add_flag("--no-verify", no_verify, "answer handshakes without checking their signature");
    CLI11_PARSE(app, argc, argv);

    auto listen = parse_endpoint(listen_text);
    if (!listen) {
        fmt::print(stderr, "bad --listen {}\n", listen_text);
        return 2;
    }
    std::map<std::uint32_t, sockaddr_in> relays;
    for (const auto& t : relay_texts) {
        const auto eq = t.find('=');
        auto at = eq == std::string::npos ? std::nullopt : parse_endpoint(t.substr(eq + 1));
        if (!at) {
            fmt::print(stderr, "bad --relay {}\n", t);
            return 2;
        }
        relays[static_cast<std::uint32_t>(std::stoul(t.substr(0, eq)))] = *at;
    }

    const int fd = bind_udp(*listen);
    if (fd < 0) {
        fmt::print(stderr, "bind {} failed: {}\n", listen_text, std::strerror(errno));
        return 1;
    }
    // Without --reply-port, replies leave from the listening socket. A separate reply socket only
    // sends: the loop polls fd alone.
    int reply_fd = fd;
    if (reply_port) {
        sockaddr_in r = *listen;
        r.sin_port = htons(static_cast<std::uint16_t>(*reply_port));
        reply_fd = bind_udp(r);
        if (reply_fd < 0) {
            fmt::print(stderr, "bind reply port failed: {}\n", std::strerror(errno));
            return 1;
        }
    }
    // SIGTERM ends the run early but still prints the counters.
    struct sigaction sa {};
    sa.sa_handler = on_term;
    ::sigaction(SIGTERM, &sa, nullptr);
    // Printed only after the sockets are bound and the handler is set, so whoever waits for this
    // line can send packets or SIGTERM at once. The flush matters because stdout to a pipe is
    // buffered.
    fmt::print("ready {}\n", to_text(*listen));
    std::fflush(stdout);

    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> draw(0.0, 1.0);
    std::map<Id, sockaddr_in> devices;
    std::priority_queue<Outgoing, std::vector<Outgoing>, std::greater<>> outgoing;
    std::uint64_t order = 0;
    std::uint64_t packet_counter = 0;
    Counters n;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(run_for));
    const auto delay = std::chrono::milliseconds(delay_ms);

    auto queue = [&](int out_fd, const sockaddr_in& to, std::vector<std::uint8_t> bytes) {
        outgoing.push(Outgoing{Clock::now() + delay, order++, out_fd, to, std::move(bytes)});
    };
    // Needs at least kHeader bytes, which the receive loop ensures. The packet goes on unchanged,
    // to the address of the last accepted handshake from the device with that id.
    auto deliver_to_device = [&](const std::uint8_t* data, std::size_t len) {
        Id dst{};
        std::memcpy(dst.data(), data + 14, 5);
        auto it = devices.find(dst);
        if (it == devices.end()) {
            ++n.unroutable;
            return;
        }
        ++n.forwarded;
        queue(fd, it->second, std::vector<std::uint8_t>(data, data + len));
    };

    std::array<std::uint8_t, 65536> buf{};
    for (;;) {
        const auto now = Clock::now();
        while (!outgoing.empty() && outgoing.top().due <= now) {
            // A reference into the queue, so the pop has to come after the send.
            const Outgoing& o = outgoing.top();
            ::sendto(o.fd, o.bytes.data(), o.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&o.to), sizeof o.to);
            outgoing.pop();
        }
        // Checked after the sends above, so packets already due still go out; those due later are
        // dropped.
        if (now >= end || g_stop)
            break;
        auto wake = end;
        if (!outgoing.empty())
            wake = std::min(wake, outgoing.top().due);
        // The cast rounds down, so the extra millisecond stops poll from spinning: with 0.4 ms
        // left it waits 1 ms instead of 0.
        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait_ms)) <= 0 || !(p.revents & POLLIN))
            continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t got = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        // Also covers a failed receive. The cast keeps the comparison signed; otherwise -1 would
        // turn into a huge unsigned value and pass.
        if (got < static_cast<ssize_t>(kHeader))
            continue;
        const auto len = static_cast<std::size_t>(got);
        const std::uint8_t kind = buf[8];
        if (kind == 2) {
            if (len != kHandshake)
                continue;
            ++n.handshakes;
            if (!no_verify && !handshake_signature_valid(buf.data())) {
                ++n.invalid;
                continue;
            }
            Id src{};
            std::memcpy(src.data(), buf.data() + 9, 5);
            // Comes after the signature check, so a rejected handshake can't change a route, and
            // before the loss draw, so a device whose reply is lost can still be reached. A later
            // handshake replaces the address.
            devices[src] = from;
            // Draws lie in [0, 1), so a loss of 1 drops every reply. The same seed repeats the
            // same sequence of draws.
            if (loss > 0 && draw(rng) < loss) {
                ++n.lost;
                continue;
            }
            // 32 bytes: the header, then orb id at 19, seq at 23 and status at 31. The source id
            // stays zero.
            std::vector<std::uint8_t> reply(kHeader + 13, 0);
            put_be(reply.data(), (packet_counter++) | 0xE000000000000000ULL, 8);
            reply[8] = 3;
            std::memcpy(reply.data() + 14, src.data(), 5);
            put_be(reply.data() + 19, orb_id, 4);
            // Seq is copied as raw bytes, already big-endian, so the sender can match the reply to
            // its handshake.
            std::memcpy(reply.data() + 23, buf.data() + 19, 8);
            reply[31] = static_cast<std::uint8_t>(status);
            ++n.replies;
            queue(reply_fd, from, std::move(reply));
        } else if (kind == 1) {
            deliver_to_device(buf.data(), len);
        } else if (kind == 7 && len >= kHeader + 4) {
            const std::uint8_t* r = buf.data() + kHeader;
            // Big-endian: bytes 0, 0, 0, 20 give relay 20.
            const std::uint32_t relay_id = (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) |
                                           (std::uint32_t{r[2]} << 8) | std::uint32_t{r[3]};
            if (relay_id == orb_id) {
                deliver_to_device(buf.data(), len);
            } else if (auto it = relays.find(relay_id); it != relays.end()) {
                // The relay id stays in the packet. If relay 10 passes on a packet for relay 20,
                // relay 20 finds its own id there and delivers it to the device, which must have
                // shaken hands with relay 20. Both relays count it as forwarded.
                ++n.forwarded;
                queue(fd, it->second, std::vector<std::uint8_t>(buf.data(), buf.data() + len));
            } else {
                ++n.unroutable;
            }
        }
    }
    // FakeRelayProcess::stop() returns this line and the test compares it as exact text, so its
    // wording and order must stay in step with both.
    fmt::print("handshakes={} replies={} invalid={} lost={} forwarded={} unroutable={}\n", n.handshakes, n.replies,
               n.invalid, n.lost, n.forwarded, n.unroutable);
    return 0;
}
