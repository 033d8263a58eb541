#include "buff_pool.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "tarnwick_protocol/buff.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define TARNWICK_RECYCLE_BUFFS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNWICK_RECYCLE_BUFFS 0
#endif
#endif
#ifndef TARNWICK_RECYCLE_BUFFS
#define TARNWICK_RECYCLE_BUFFS 1
#endif

namespace tarnwick_protocol::buff_storage {

namespace {

// The header in front of every block; 16 bytes keep the block as aligned as
// the allocation, so the payload behind 128 bytes of headroom stays aligned for
// the readers that cast headers in place.
constexpr std::size_t kHeader = 16;
constexpr std::align_val_t kAlign{16};
constexpr std::uint32_t kRecycled = 0x52454359;  // "RECY"
constexpr std::uint32_t kPlain = 0;

// Blocks a thread keeps, blocks moved to or from the shared list at a time,
// and blocks the shared list keeps at most (32 MiB of 2 KiB blocks).
constexpr std::size_t kLocalMax = 128;
constexpr std::size_t kTrade = 64;
constexpr std::size_t kSharedMax = 16384;

std::uint8_t* raw_allocate(std::size_t capacity, std::uint32_t tag) {
    auto* raw = static_cast<std::uint8_t*>(::operator new(capacity + kHeader, kAlign));
    std::memcpy(raw, &tag, sizeof tag);
    return raw + kHeader;
}

void raw_release(std::uint8_t* block) noexcept {
    ::operator delete(block - kHeader, kAlign);
}

class SharedList {
public:
    // Moves up to kTrade blocks into `to`.
    void take(std::vector<std::uint8_t*>& to) {
        std::lock_guard lock(mutex_);
        const std::size_t n = std::min(kTrade, blocks_.size());
        to.insert(to.end(), blocks_.end() - static_cast<std::ptrdiff_t>(n), blocks_.end());
        blocks_.resize(blocks_.size() - n);
    }
    // Takes the last `n` blocks of `from`; those beyond its room are freed.
    void give(std::vector<std::uint8_t*>& from, std::size_t n) {
        std::lock_guard lock(mutex_);
        for (; n > 0 && !from.empty(); --n) {
            std::uint8_t* b = from.back();
            from.pop_back();
            if (blocks_.size() < kSharedMax)
                blocks_.push_back(b);
            else
                raw_release(b);
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::uint8_t*> blocks_;
};

// Never destroyed: threads may return blocks while the process exits.
SharedList& shared() {
    static auto* list = new SharedList;
    return *list;
}

struct LocalCache {
    LocalCache() { blocks.reserve(kLocalMax + kTrade); }
    std::vector<std::uint8_t*> blocks;
    ~LocalCache() {
        if (!blocks.empty())
            shared().give(blocks, blocks.size());
    }
};

LocalCache& local() {
    thread_local LocalCache cache;
    return cache;
}

}  // namespace

std::uint8_t* allocate(std::size_t capacity) {
    // Frames of a full-size packet (a received datagram, a segment split from a
    // TAP read) share the receive-size block; smaller requests are not rounded
    // up, so that a block never holds less than half its size.
    if (TARNWICK_RECYCLE_BUFFS && capacity > kRecvBuffSize / 2 && capacity <= kRecvBuffSize) {
        auto& mine = local().blocks;
        if (mine.empty())
            shared().take(mine);
        if (!mine.empty()) {
            std::uint8_t* b = mine.back();
            mine.pop_back();
            return b;
        }
        return raw_allocate(kRecvBuffSize, kRecycled);
    }
    return raw_allocate(capacity, kPlain);
}

void release(std::uint8_t* block) noexcept {
    std::uint32_t tag = kPlain;
    std::memcpy(&tag, block - kHeader, sizeof tag);
    if (tag != kRecycled) {
        raw_release(block);
        return;
    }
    try {
        auto& mine = local().blocks;
        if (mine.size() >= kLocalMax)
            shared().give(mine, kTrade);
        mine.push_back(block);
    } catch (...) {
        raw_release(block);  // no room to keep it: give it back to the system
    }
}

}  // namespace tarnwick_protocol::buff_storage
