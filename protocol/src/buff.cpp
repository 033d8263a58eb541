/*
 * Keeps a window of valid bytes, start_ to start_ + len_, inside one block taken from and returned
 * to buff_storage. Reading moves the front forward, prepending moves it back, and appending
 * extends the tail. Bounds are checked before a field changes, which keeps start_ + len_ within
 * capacity_ and leaves a refused buffer as it was.
 */
#include "tarnwick_protocol/buff.hpp"

#include <cstring>
#include <new>

#include "buff_pool.hpp"

namespace tarnwick_protocol {

void Buff::FreeStorage::operator()(std::uint8_t* p) const noexcept {
    buff_storage::release(p);
}

// A zero capacity still gets a one-byte block, but capacity_ stays 0, so that byte is never handed
// out as room.
Buff::Buff(std::size_t capacity, std::size_t start)
    : storage_(buff_storage::allocate(capacity == 0 ? 1 : capacity)), capacity_(capacity), start_(start) {}

Buff::Buff(Buff&& other) noexcept
    : storage_(std::move(other.storage_)), capacity_(other.capacity_), start_(other.start_), len_(other.len_) {
    // Moving storage_ nulls only the pointer; stale sizes would let a later append write through
    // null.
    other.capacity_ = other.start_ = other.len_ = 0;
}

Buff& Buff::operator=(Buff&& other) noexcept {
    if (this != &other) {
        storage_ = std::move(other.storage_);
        capacity_ = other.capacity_;
        start_ = other.start_;
        len_ = other.len_;
        other.capacity_ = other.start_ = other.len_ = 0;
    }
    return *this;
}

Buff Buff::with_capacity(std::size_t n) {
    return Buff(n, 0);
}

Buff Buff::with_capacity_and_headroom(std::size_t n) {
    return Buff(n + kHeadroom, kHeadroom);
}

Buff Buff::copy_from_slice_with_headroom(std::span<const std::uint8_t> bytes) {
    Buff b(bytes.size() + kHeadroom, kHeadroom);
    if (!bytes.empty())
        std::memcpy(b.data(), bytes.data(), bytes.size());
    b.len_ = bytes.size();
    return b;
}

bool Buff::advance(std::size_t n) {
    if (n > len_)
        return false;
    // Consumed bytes become headroom: advancing 19 from start 0 lets a 19-byte prepend overwrite
    // them.
    start_ += n;
    len_ -= n;
    return true;
}

std::optional<std::vector<std::uint8_t>> Buff::take(std::size_t n) {
    if (n > len_)
        return std::nullopt;
    std::vector<std::uint8_t> out(data(), data() + n);
    start_ += n;
    len_ -= n;
    return out;
}

bool Buff::prepend(std::span<const std::uint8_t> bytes) {
    auto room = prepend_uninit(bytes.size());
    // Comparing sizes, not testing for an empty span, lets an empty prepend succeed.
    if (room.size() != bytes.size())
        return false;
    if (!bytes.empty())
        std::memcpy(room.data(), bytes.data(), bytes.size());
    return true;
}

std::span<std::uint8_t> Buff::prepend_uninit(std::size_t k) {
    if (k > start_)
        return {};
    start_ -= k;
    len_ += k;
    return {data(), k};
}

bool Buff::append(std::span<const std::uint8_t> bytes) {
    // Subtracting cannot wrap, whereas adding a huge size to len_ could. With capacity 228, start
    // 128 and length 40, 60 bytes fit.
    if (bytes.size() > capacity_ - start_ - len_)
        return false;
    if (!bytes.empty())
        std::memcpy(data() + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
    return true;
}

bool Buff::set_len(std::size_t n) {
    if (n > capacity_ - start_)
        return false;
    len_ = n;
    return true;
}

bool Buff::truncate(std::size_t n) {
    if (n > len_)
        return false;
    len_ = n;
    return true;
}

}  // namespace tarnwick_protocol
