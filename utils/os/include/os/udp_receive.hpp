#pragma once
// Batched UDP receiving with receive offload.
//
// With UDP_GRO on, the kernel may hand several datagrams of one source as one
// coalesced message: all of one size (the segment size, given in a control
// message) except a shorter last one. UdpBatchReceiver reads up to N messages
// in one recvmmsg and reports for each its length, source, segment size and
// truncation; GroSegments gives the datagrams of one message as (offset,
// length) views of the caller's buffer, without copying.
//
//   bool gro = os::enable_receive_offload(sys, fd);
//   os::UdpBatchReceiver receiver(32);
//   auto n = receiver.receive(fd, buffers, messages);     // buffers of 64 KiB with GRO
//   for (i < *n) for (auto seg : os::GroSegments(messages[i])) parse(buffers[i].subspan(seg.offset, seg.length));
//
// A coalesced message can be up to 64 KiB: with offload on, give buffers of
// kGroBufferSize or it arrives truncated (and its cut datagrams are dropped).
// No allocation after construction.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <span>
#include <system_error>

#include "os/syscalls.hpp"

namespace os {

// Room for the largest coalesced message.
inline constexpr std::size_t kGroBufferSize = 65536;

// Turns UDP_GRO on for the socket; false when the kernel refuses (the socket
// then receives one datagram per message, as before).
[[nodiscard]] bool enable_receive_offload(Syscalls& sys, int fd) noexcept;

// A source address as the kernel writes it.
union SourceAddr {
    sockaddr sa;
    sockaddr_in v4;
    sockaddr_in6 v6;
};

// One message as received.
struct ReceivedMessage {
    // Bytes placed in the buffer (at most the buffer's size).
    std::size_t len = 0;
    // The size of each coalesced datagram but the last; 0 when the message is a
    // single datagram (no segment-size control message).
    std::size_t segment_size = 0;
    // The message was longer than the buffer (MSG_TRUNC): its end is lost.
    bool truncated = false;
    SourceAddr source{};
    socklen_t source_len = 0;
};

// One datagram inside a received message.
struct Segment {
    std::size_t offset = 0;
    std::size_t length = 0;
    bool operator==(const Segment&) const = default;
};

// The datagrams of a message. A truncated message gives only the datagrams
// that arrived whole: the full-size segments of a coalesced one, none of a
// single one. An untruncated empty message is one empty datagram.
class GroSegments {
public:
    GroSegments(std::size_t len, std::size_t segment_size, bool truncated) noexcept;
    explicit GroSegments(const ReceivedMessage& m) noexcept : GroSegments(m.len, m.segment_size, m.truncated) {}

    std::size_t size() const noexcept { return count_; }
    Segment operator[](std::size_t i) const noexcept;

    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Segment;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Segment;

        Iterator() = default;
        Iterator(const GroSegments* s, std::size_t i) : s_(s), i_(i) {}
        Segment operator*() const { return (*s_)[i_]; }
        Iterator& operator++() {
            ++i_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++i_;
            return old;
        }
        bool operator==(const Iterator& o) const { return i_ == o.i_; }

    private:
        const GroSegments* s_ = nullptr;
        std::size_t i_ = 0;
    };
    Iterator begin() const noexcept { return {this, 0}; }
    Iterator end() const noexcept { return {this, count_}; }

private:
    std::size_t len_;
    std::size_t step_;
    std::size_t count_;
};

class UdpBatchReceiver {
public:
    // Reads at most `capacity` messages per call.
    explicit UdpBatchReceiver(std::size_t capacity, Syscalls& sys = syscalls());
    ~UdpBatchReceiver();
    UdpBatchReceiver(const UdpBatchReceiver&) = delete;
    UdpBatchReceiver& operator=(const UdpBatchReceiver&) = delete;

    // One non-blocking recvmmsg of up to min(capacity, buffers, out) messages:
    // message i fills buffers[i] from its start and is described by out[i].
    // Gives the count; EAGAIN when nothing is queued. Retries EINTR itself.
    [[nodiscard]] std::expected<std::size_t, std::error_code> receive(int fd,
                                                                      std::span<const std::span<std::uint8_t>> buffers,
                                                                      std::span<ReceivedMessage> out);
    // The same with each message in two parts: it fills heads[i] first and goes
    // on in tails[i] (so that a message that fits the head lands where the
    // caller wants it, and a coalesced one still has room). Takes at most
    // min(capacity, heads, tails, out) messages.
    [[nodiscard]] std::expected<std::size_t, std::error_code> receive(int fd,
                                                                      std::span<const std::span<std::uint8_t>> heads,
                                                                      std::span<const std::span<std::uint8_t>> tails,
                                                                      std::span<ReceivedMessage> out);

private:
    std::expected<std::size_t, std::error_code> receive_prepared(int fd, std::size_t want,
                                                                 std::span<ReceivedMessage> out);

    struct Scratch;
    std::size_t capacity_;
    Syscalls& sys_;
    std::unique_ptr<Scratch> scratch_;
};

}  // namespace os
