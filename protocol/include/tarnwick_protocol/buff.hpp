#pragma once
// Buff: a packet buffer with a movable start. Outgoing buffers keep 128 bytes of
// headroom so headers are prepended without copying the payload; receive buffers
// are plain 2048-byte blocks. A Buff has one owner at a time and is moved, never shared.
//
// Every operation that could step outside the storage (advance/take past the
// length, prepend past the headroom, append past the end) refuses and returns
// false / an empty value instead of touching memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tarnwick_protocol {

inline constexpr std::size_t kHeadroom = 128;
inline constexpr std::size_t kRecvBuffSize = 2048;

class Buff {
public:
    Buff() = default;
    // A moved-from Buff is empty (no storage, capacity 0).
    Buff(Buff&& other) noexcept;
    Buff& operator=(Buff&& other) noexcept;
    Buff(const Buff&) = delete;
    Buff& operator=(const Buff&) = delete;

    // Storage of n bytes, start at 0, length 0, no headroom.
    static Buff with_capacity(std::size_t n);
    // Storage of n + 128 bytes, start at 128, length 0.
    static Buff with_capacity_and_headroom(std::size_t n);
    // Storage of len + 128 bytes, bytes copied to offset 128, length len.
    static Buff copy_from_slice_with_headroom(std::span<const std::uint8_t> bytes);

    std::size_t capacity() const { return capacity_; }
    std::size_t headroom() const { return start_; }
    std::size_t len() const { return len_; }
    // Bytes of storage left behind the valid bytes (room for append).
    std::size_t tailroom() const { return capacity_ - start_ - len_; }
    bool empty() const { return len_ == 0; }

    std::uint8_t* data() { return storage_.get() + start_; }
    const std::uint8_t* data() const { return storage_.get() + start_; }
    std::span<std::uint8_t> bytes() { return {data(), len_}; }
    std::span<const std::uint8_t> bytes() const { return {data(), len_}; }
    // The whole storage from the start to its end (for filling from outside).
    std::span<std::uint8_t> spare_from_start() { return {data(), capacity_ - start_}; }

    // Moves the start forward by n; refused (false) when n > len().
    bool advance(std::size_t n);
    // Copies the next n bytes out and advances; nullopt when n > len().
    std::optional<std::vector<std::uint8_t>> take(std::size_t n);
    // Moves the start back by bytes.size() and writes them there; refused when
    // that exceeds the headroom left.
    bool prepend(std::span<const std::uint8_t> bytes);
    // Makes room for k bytes in front and returns them for the caller to fill;
    // empty span (nothing changed) when k exceeds the headroom left.
    std::span<std::uint8_t> prepend_uninit(std::size_t k);
    // Writes bytes behind the last valid byte; refused when past the end of storage.
    bool append(std::span<const std::uint8_t> bytes);
    // Sets the length after the storage was filled from outside; refused when
    // start + n exceeds the capacity.
    bool set_len(std::size_t n);
    // Shortens the valid bytes to n; refused when n > len().
    bool truncate(std::size_t n);

private:
    Buff(std::size_t capacity, std::size_t start);
    struct FreeStorage {
        void operator()(std::uint8_t* p) const noexcept;
    };
    std::unique_ptr<std::uint8_t[], FreeStorage> storage_;
    std::size_t capacity_ = 0;
    std::size_t start_ = 0;
    std::size_t len_ = 0;
};

}  // namespace tarnwick_protocol
