#pragma once
// Bytes: a shared immutable byte string. Copies share one heap block, so packet
// bodies can be passed around and re-encoded without copying their contents.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tarnwick_protocol {

class Bytes {
public:
    Bytes() = default;
    Bytes(std::vector<std::uint8_t> v)  // NOLINT(google-explicit-constructor): a byte vector is a byte string
        : data_(v.empty() ? nullptr : std::make_shared<const std::vector<std::uint8_t>>(std::move(v))) {}
    static Bytes copy_from(std::span<const std::uint8_t> s) {
        return Bytes(std::vector<std::uint8_t>(s.begin(), s.end()));
    }

    std::span<const std::uint8_t> span() const {
        return data_ ? std::span<const std::uint8_t>(*data_) : std::span<const std::uint8_t>{};
    }
    operator std::span<const std::uint8_t>() const { return span(); }  // NOLINT(google-explicit-constructor)
    const std::uint8_t* data() const { return span().data(); }
    std::size_t size() const { return data_ ? data_->size() : 0; }
    bool empty() const { return size() == 0; }
    auto begin() const { return span().begin(); }
    auto end() const { return span().end(); }
    std::vector<std::uint8_t> to_vec() const { return {begin(), end()}; }

    friend bool operator==(const Bytes& a, const Bytes& b) { return std::ranges::equal(a.span(), b.span()); }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> data_;
};

}  // namespace tarnwick_protocol
