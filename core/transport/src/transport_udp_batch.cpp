// The batched side of UdpTransport: send_many (UDP_SEGMENT or sendmmsg) and the
// receive that splits coalesced (UDP_GRO) messages back into datagrams.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "udp_shared.hpp"

namespace tarnwick_core {

namespace asio = boost::asio;
using tarnwick_protocol::Buff;

namespace {

// A full device queue (ENOBUFS) does not show in the socket's writability, so
// send_many waits on a timer instead: short at first, longer while it lasts,
// and gives up when nothing moved for kNoBufsGiveUp.
constexpr auto kNoBufsFirstWait = std::chrono::microseconds(50);
// Doubling from 50 microseconds gives 100, 200, 400, 800, 1600 and 3200, after which 6400 is cut
// to this limit.
constexpr auto kNoBufsLongestWait = std::chrono::milliseconds(5);
// Counted from the first ENOBUFS after the last datagram that went out, not from the start of the
// call.
constexpr auto kNoBufsGiveUp = std::chrono::seconds(2);

// A sender from the socket's pool for the length of one call.
class SenderLease {
public:
    // Takes an idle sender if there is one, else makes a new one. The pool thus grows to the
    // highest number of calls that ran at the same time and is reused from then on.
    SenderLease(std::mutex& mutex, std::vector<std::unique_ptr<udp_detail::PooledSender>>& idle,
                os::SegmentOffload& offload, os::Syscalls& sys)
        : mutex_(mutex), idle_(idle) {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                sender_ = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        // Built after the lock is released, so that allocating the large translation array does
        // not hold up other senders.
        if (!sender_)
            sender_ = std::make_unique<udp_detail::PooledSender>(offload, sys);
    }
    // Runs on each way out of the call, including early co_return, so the sender goes back to the
    // pool on errors too.
    ~SenderLease() {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(sender_));
    }
    SenderLease(const SenderLease&) = delete;
    SenderLease& operator=(const SenderLease&) = delete;
    udp_detail::PooledSender& operator*() { return *sender_; }

private:
    // These refer to members of Shared, so the lease must end before the last reference to Shared
    // does; send_many declares its reference first for that reason.
    std::mutex& mutex_;
    std::vector<std::unique_ptr<udp_detail::PooledSender>>& idle_;
    std::unique_ptr<udp_detail::PooledSender> sender_;
};

// The same rules as for plain receives: family and length must both fit before the address is
// read, the scope id is 0, and anything else gives an unspecified address.
SocketAddr to_socket_addr(const os::SourceAddr& a, socklen_t len) {
    if (a.sa.sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &a.v4.sin_addr, b.size());
        return {asio::ip::address_v4(b), ntohs(a.v4.sin_port)};
    }
    if (a.sa.sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &a.v6.sin6_addr, b.size());
        return {asio::ip::address_v6(b, 0), ntohs(a.v6.sin6_port)};
    }
    return {};
}

// One system call's worth of `datagrams` (from the front) handed to the kernel.
os::BatchSendResult send_chunk(udp_detail::PooledSender& pooled, int fd,
                               std::span<const transport::OutDatagram> datagrams) {
    // A longer batch is cut here; the callers' loops send the rest in further rounds.
    const std::size_t n = std::min(datagrams.size(), os::kMaxBatchDatagrams);
    for (std::size_t i = 0; i < n; ++i) {
        const transport::OutDatagram& d = datagrams[i];
        // The entry points into d.dst, so d has to stay a reference to the caller's datagram: a
        // copy would be gone before the send below reads the address.
        pooled.out[i] = os::OutDatagram{d.bytes, d.dst.data(), static_cast<socklen_t>(d.dst.size())};
    }
    // Only the first n entries are passed on, as later ones may be left over from an earlier call.
    return pooled.sender.send(fd, std::span<const os::OutDatagram>(pooled.out.data(), n));
}

}  // namespace

asio::awaitable<transport::SendManyResult> UdpTransport::send_many(std::span<const transport::OutDatagram> datagrams) {
    const std::shared_ptr<Shared> shared = shared_;
    transport::SendManyResult result;
    if (datagrams.empty())
        co_return result;
    const int fd = shared->socket.native_handle();
    // Held for the whole call, waits included, so a concurrent send_many works with a different
    // sender and its own array.
    SenderLease lease(shared->senders_mutex, shared->idle_senders, *shared->offload, shared->sys);
    udp_detail::PooledSender& pooled = *lease;

    auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kNoBufsFirstWait);
    auto stalled_since = std::chrono::steady_clock::time_point{};
    while (result.sent < datagrams.size()) {
        // Starts at the first datagram not yet taken: if 4 of 10 went out, the next round begins
        // with index 4, which keeps the order and sends none twice.
        const os::BatchSendResult r = send_chunk(pooled, fd, datagrams.subspan(result.sent));
        result.sent += r.sent;
        // Any progress ends the stall, so the next full queue starts again with the short wait and
        // a fresh time limit. This comes before the error check because one result can carry both
        // sent datagrams and an error.
        if (r.sent > 0) {
            wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kNoBufsFirstWait);
            stalled_since = {};
        }
        if (r.err == 0)
            continue;
        if (r.err == EAGAIN || r.err == EWOULDBLOCK) {
            std::tuple<boost::system::error_code> waited =
                co_await shared->socket.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
            if (const auto& ec = std::get<0>(waited)) {
                result.error = udp_detail::to_std(ec);
                co_return result;
            }
            continue;
        }
        if (r.err == ENOBUFS) {
            const auto now = std::chrono::steady_clock::now();
            // The zero time point stands for "not stalled"; only the first ENOBUFS of a stall sets
            // the start.
            if (stalled_since == std::chrono::steady_clock::time_point{})
                stalled_since = now;
            if (now - stalled_since < kNoBufsGiveUp) {
                asio::steady_timer timer(shared->socket.get_executor(), wait);
                std::tuple<boost::system::error_code> waited =
                    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                if (const auto& ec = std::get<0>(waited)) {
                    result.error = udp_detail::to_std(ec);
                    co_return result;
                }
                wait = std::min<std::chrono::steady_clock::duration>(wait * 2, kNoBufsLongestWait);
                continue;
            }
        }
        // Reached by other errors and by an ENOBUFS stall that lasted too long. result.sent still
        // counts what went out before, so the caller can tell which datagrams are left.
        result.error = std::error_code(r.err, std::system_category());
        co_return result;
    }
    co_return result;
}

// Goes on through full rounds and stops at the first error of any kind. It does not suspend, so it
// can be called outside a coroutine.
transport::SendManyResult UdpTransport::try_send_many(std::span<const transport::OutDatagram> datagrams) {
    transport::SendManyResult result;
    if (datagrams.empty())
        return result;
    const int fd = shared_->socket.native_handle();
    SenderLease lease(shared_->senders_mutex, shared_->idle_senders, *shared_->offload, shared_->sys);
    udp_detail::PooledSender& pooled = *lease;
    while (result.sent < datagrams.size()) {
        const os::BatchSendResult r = send_chunk(pooled, fd, datagrams.subspan(result.sent));
        result.sent += r.sent;
        if (r.err == 0)
            continue;
        // A full device queue is reported like a full socket buffer, so the caller sees one "try
        // later" code for both.
        if (r.err == EAGAIN || r.err == EWOULDBLOCK || r.err == ENOBUFS)
            result.error = std::make_error_code(std::errc::operation_would_block);
        else
            result.error = std::error_code(r.err, std::system_category());
        break;
    }
    return result;
}

namespace udp_detail {

// All the receive memory is set up here: one head buffer per message, and a single block that is
// cut into kTailSize pieces for the tails.
GroReceive::GroReceive(os::Syscalls& sys) : receiver(kRecvBatch, sys), tails(kRecvBatch * kTailSize) {
    for (Buff& head : heads)
        head = Buff::with_capacity(tarnwick_protocol::kRecvBuffSize);
}

namespace {

// Copies `length` bytes at `offset` of a message that starts in `head` and goes
// on in `tail` into `to` (cut to its room); gives the bytes copied.
std::size_t copy_out(Buff& head, const std::uint8_t* tail, std::size_t offset, std::size_t length, Buff& to) {
    const std::span<std::uint8_t> room = to.spare_from_start();
    length = std::min(length, room.size());
    const std::span<const std::uint8_t> head_bytes = head.spare_from_start();
    const std::size_t head_size = head_bytes.size();
    std::size_t done = 0;
    // With a head of 2000 bytes, offset 1800 and length 500 take 200 bytes from the head and 300
    // from the start of the tail. An offset of 2500 skips this branch and starts at tail byte 500.
    if (offset < head_size) {
        const std::size_t from_head = std::min(length, head_size - offset);
        std::memcpy(room.data(), head_bytes.data() + offset, from_head);
        done = from_head;
    }
    if (done < length)
        std::memcpy(room.data() + done, tail + (offset + done - head_size), length - done);
    return length;
}

}  // namespace

bool GroReceive::drained() const {
    // A full batch may have left more in the socket's queue, so the next read should not wait
    // first.
    if (count >= kRecvBatch)
        return false;
    // What the last read gave is all out once the next message is past the end,
    // or is the last one with no datagram left in it.
    if (message >= count)
        return true;
    // take stops as soon as the caller's buffers are full, without stepping past a finished
    // message, so this position has to count as the end as well.
    return message + 1 == count && segment >= os::GroSegments(messages[message]).size();
}

IoResult<std::size_t> GroReceive::take(int fd, std::span<Buff> buffs, std::span<std::size_t> lens,
                                       std::vector<SocketAddr>& sources) {
    const std::size_t want = std::min({buffs.size(), lens.size(), kRecvBatch});
    if (want == 0)
        return std::size_t{0};
    // A new read overwrites heads, tails and messages, so it must not happen before the last
    // datagram of the previous one is out.
    if (message >= count) {
        std::array<std::span<std::uint8_t>, kRecvBatch> head_room;
        std::array<std::span<std::uint8_t>, kRecvBatch> tail_room;
        for (std::size_t i = 0; i < kRecvBatch; ++i) {
            // The head may be a buffer swapped in from the caller, so its length is reset before
            // the whole room is offered to the kernel.
            heads[i].set_len(0);
            head_room[i] = heads[i].spare_from_start();
            tail_room[i] = std::span<std::uint8_t>(tails.data() + i * kTailSize, kTailSize);
        }
        auto got = receiver.receive(fd, head_room, tail_room, messages);
        // count and message stay as they were, so the next call tries a new read.
        if (!got)
            return std::unexpected(got.error());
        count = *got;
        message = 0;
        segment = 0;
    }

    std::size_t n = 0;
    // Ends with fewer than `want` when the messages run out; there is no second read to fill up
    // the rest.
    while (n < want && message < count) {
        const os::ReceivedMessage& m = messages[message];
        const os::GroSegments segments(m);
        // Also skips a message that has no datagrams to give. If that holds for the whole read,
        // the result is 0 and recv_many reads again.
        if (segment >= segments.size()) {
            ++message;
            segment = 0;
            continue;
        }
        const SocketAddr source = to_socket_addr(m.source, m.source_len);
        Buff& head = heads[message];
        if (segments.size() == 1) {
            // A single datagram is handed on in the buffer it was read into; the
            // caller's empty buffer takes its place. Longer than the buffer: cut.
            const std::size_t len = std::min(segments[0].length, head.spare_from_start().size());
            // len is worked out before the swap, because afterwards head names the caller's former
            // buffer.
            std::swap(head, buffs[n]);
            buffs[n].set_len(len);
            // A caller may pass a buffer without storage; it is replaced so that the next read has
            // room for this message.
            if (head.capacity() == 0)
                head = Buff::with_capacity(tarnwick_protocol::kRecvBuffSize);
            lens[n] = len;
        } else {
            // A coalesced message stays whole until its last datagram is out.
            const os::Segment seg = segments[segment];
            const std::size_t len =
                copy_out(head, tails.data() + message * kTailSize, seg.offset, seg.length, buffs[n]);
            buffs[n].set_len(len);
            lens[n] = len;
        }
        sources.push_back(source);
        ++n;
        // Moves on only within the message; the check at the top of the loop steps to the next
        // one.
        ++segment;
    }
    return n;
}

}  // namespace udp_detail

}  // namespace tarnwick_core
