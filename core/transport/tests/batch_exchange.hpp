#pragma once
// Shared by the batched-transport tests: a plan of datagrams for two receivers,
// interleaved, of one size with shorter last ones, sent either one by one or
// with send_many, and read back until every planned datagram is in.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarnwick_core/transport/datagram.hpp"
#include "tarnwick_core/transport/udp.hpp"

namespace batch_exchange {

using Bytes = std::vector<std::uint8_t>;
using tarnwick_core::SocketAddr;
using tarnwick_core::UdpTransport;
using tarnwick_protocol::Buff;

// One way of sending and receiving the plan: single sends or send_many, with
// or without segmentation offload on the sender and the receive split on the
// receivers.
struct SendCase {
    const char* name;
    bool batched;
    bool send_offload;
    bool receive_offload;
};

inline constexpr SendCase kSendCases[] = {
    {"single sends", false, false, false},
    {"single sends, offloads on", false, true, true},
    {"sendmmsg, plain receive", true, false, false},
    {"UDP_SEGMENT, plain receive", true, true, false},
    {"sendmmsg, split receive", true, false, true},
    {"UDP_SEGMENT, split receive", true, true, true},
};

struct Planned {
    std::size_t to;  // receiver 0 or 1
    Bytes bytes;
};

// Receiver 0: 10 of 1200 bytes; receiver 1: 4 of 1200 and one of 500;
// receiver 0 again: 11 of 1200 and one of 700. Every datagram's bytes differ.
inline std::vector<Planned> interleaved_plan() {
    std::vector<Planned> plan;
    std::uint8_t seed = 1;
    auto add = [&](std::size_t to, std::size_t count, std::size_t size) {
        for (std::size_t i = 0; i < count; ++i, ++seed) {
            Bytes b(size);
            for (std::size_t k = 0; k < size; ++k)
                b[k] = static_cast<std::uint8_t>(seed * 31 + k);
            plan.push_back({to, std::move(b)});
        }
    };
    add(0, 10, 1200);
    add(1, 4, 1200);
    add(1, 1, 500);
    add(0, 11, 1200);
    add(0, 1, 700);
    return plan;
}

// What receiver `to` must read, in order.
inline std::vector<Bytes> expected_at(const std::vector<Planned>& plan, std::size_t to) {
    std::vector<Bytes> out;
    for (const Planned& p : plan) {
        if (p.to == to)
            out.push_back(p.bytes);
    }
    return out;
}

// Sends the plan with one send_many call (batched) or one send per datagram;
// gives the datagrams sent.
inline boost::asio::awaitable<std::size_t> send_plan(UdpTransport& tx, const std::vector<Planned>& plan,
                                                     std::vector<SocketAddr> to, bool batched) {
    if (batched) {
        std::vector<tarnwick_core::transport::OutDatagram> out;
        for (const Planned& p : plan)
            out.push_back({p.bytes, to[p.to]});
        const tarnwick_core::transport::SendManyResult r = co_await tx.send_many(out);
        co_return r.error ? 0 : r.sent;
    }
    std::size_t sent = 0;
    for (const Planned& p : plan) {
        auto one = co_await tx.send(p.bytes, to[p.to]);
        if (!one)
            co_return sent;
        ++sent;
    }
    co_return sent;
}

// Reads until `count` datagrams are in (the caller bounds the time).
inline boost::asio::awaitable<std::vector<Bytes>> receive(UdpTransport& rx, std::size_t count) {
    std::vector<Bytes> got;
    std::vector<Buff> buffs(tarnwick_core::kRecvBatch);
    std::vector<std::size_t> lens(tarnwick_core::kRecvBatch);
    std::vector<SocketAddr> sources;
    while (got.size() < count) {
        for (Buff& b : buffs) {
            if (b.capacity() == 0)
                b = Buff::with_capacity(tarnwick_protocol::kRecvBuffSize);
            b.set_len(0);
        }
        sources.clear();
        auto n = co_await rx.recv_many(buffs, lens, sources);
        if (!n)
            co_return got;
        for (std::size_t i = 0; i < *n; ++i) {
            if (lens[i] != buffs[i].len() || sources.size() != *n)
                co_return got;  // shows as a mismatch
            got.emplace_back(buffs[i].bytes().begin(), buffs[i].bytes().end());
        }
    }
    co_return got;
}

}  // namespace batch_exchange
