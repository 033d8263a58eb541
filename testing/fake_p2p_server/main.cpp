// fake-p2p-server: a stand-in P2P server for namespace tests and the demo.
//
//   fake-p2p-server [--listen ADDR:PORT] [--delay-ms N] [--silent] [--error N]
//                   [--max-seconds N]
//
// Listens on UDP (0.0.0.0:3479 by default). Every probe, a Binding packet (kind
// 6) to the zero DeviceID carrying a BindMessage request, is answered after
// --delay-ms with a Binding packet from the zero DeviceID whose response has the
// probe's transaction id, `error` = --error (0) and the probe's source address
// as mapped address. --silent reads probes but answers none. Anything else is
// ignored. The program ends by itself after --max-seconds (status 0).
//
// Standard output, one line each, flushed at once:
//   "fake p2p server listening on <address>"
//   "probe from <source> transaction <id>"
//   "answered <source>"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarnwick_core/p2p/binding.hpp"
#include "tarnwick_core/p2p/candidate.hpp"
#include "tarnwick_core/p2p/message.hpp"
#include "tarnwick_protocol/packet.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Endpoint = boost::asio::ip::udp::endpoint;
using tarnwick_core::p2p::message::BindMessage;
using tarnwick_core::p2p::message::BindRequest;
using tarnwick_core::p2p::message::BindResponse;

struct Pending {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
    Endpoint to;
};

bool parse_endpoint(const std::string& text, Endpoint& out) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(host, ec);
    unsigned long port = 0;
    try {
        port = std::stoul(text.substr(colon + 1));
    } catch (...) {
        return false;
    }
    if (ec || port > 65535)
        return false;
    out = Endpoint(ip, static_cast<std::uint16_t>(port));
    return true;
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The answer to a probe, or nothing when the datagram is no probe.
std::optional<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> datagram, const Endpoint& source,
                                                std::uint32_t error) {
    using namespace tarnwick_protocol;
    Buff buf = Buff::with_capacity(datagram.size());
    if (!buf.append(datagram))
        return std::nullopt;
    auto header = decode_header(buf);
    if (!header || header->kind != PacketKind::Binding || !header->dst.is_zero())
        return std::nullopt;
    auto body = Binding::decode(buf);
    if (!body)
        return std::nullopt;
    auto msg = BindMessage::decode(body->message.span());
    if (!msg || !std::holds_alternative<BindRequest>(msg->body))
        return std::nullopt;
    say(fmt::format("probe from {} transaction {}", tarnwick_core::config::to_string(source),
                    msg->transaction_id));

    const BindMessage reply{msg->transaction_id, BindResponse{error, source}};
    Packet p;
    p.body = Binding{DeviceID{}, reply.to_bytes(),
                     std::vector<std::uint8_t>(tarnwick_core::p2p::binding::kProbeSignatureSize, 0)};
    p.packet_id = next_packet_id();
    p.src = DeviceID{};
    p.dst = header->src;
    p.kind = PacketKind::Binding;
    std::vector<std::uint8_t> out;
    p.encode(out);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"fake-p2p-server: answers P2P server probes with their source address"};
    std::string listen = "0.0.0.0:3479";
    unsigned delay_ms = 0;
    bool silent = false;
    std::uint32_t error = 0;
    unsigned max_seconds = 60;
    app.add_option("--listen", listen, "UDP address to listen on");
    app.add_option("--delay-ms", delay_ms, "delay before each answer");
    app.add_flag("--silent", silent, "answer no probe");
    app.add_option("--error", error, "the error value of the answers");
    app.add_option("--max-seconds", max_seconds, "end after this many seconds")->check(CLI::Range(1u, 3600u));
    CLI11_PARSE(app, argc, argv);

    Endpoint local;
    if (!parse_endpoint(listen, local)) {
        std::fprintf(stderr, "invalid --listen %s\n", listen.c_str());
        return 2;
    }
    const int fd = ::socket(local.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
        std::fprintf(stderr, "bind %s: %s\n", listen.c_str(), std::strerror(errno));
        return 1;
    }
    socklen_t local_len = static_cast<socklen_t>(local.capacity());
    if (::getsockname(fd, local.data(), &local_len) == 0)
        local.resize(local_len);  // the port the system chose for port 0
    say(fmt::format("fake p2p server listening on {}", tarnwick_core::config::to_string(local)));

    const auto end = Clock::now() + std::chrono::seconds(max_seconds);
    std::deque<Pending> pending;  // due times are non-decreasing: one fixed delay
    std::vector<std::uint8_t> datagram(65536);
    for (;;) {
        const auto now = Clock::now();
        while (!pending.empty() && pending.front().due <= now) {
            const auto& p = pending.front();
            if (::sendto(fd, p.bytes.data(), p.bytes.size(), 0, p.to.data(), static_cast<socklen_t>(p.to.size())) >= 0)
                say("answered " + tarnwick_core::config::to_string(p.to));
            pending.pop_front();
        }
        if (now >= end)
            break;
        auto wake = end;
        if (!pending.empty())
            wake = std::min(wake, pending.front().due);
        const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(std::max<long>(wait_ms, 0))) <= 0)
            continue;
        Endpoint source;
        socklen_t source_len = static_cast<socklen_t>(source.capacity());
        const ssize_t n = ::recvfrom(fd, datagram.data(), datagram.size(), 0, source.data(), &source_len);
        if (n < 0)
            continue;
        source.resize(source_len);
        auto reply = answer({datagram.data(), static_cast<std::size_t>(n)}, source, error);
        if (reply && !silent)
            pending.push_back(Pending{Clock::now() + std::chrono::milliseconds(delay_ms), std::move(*reply), source});
    }
    ::close(fd);
    return 0;
}
