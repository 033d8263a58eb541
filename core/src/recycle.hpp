#pragma once
// Reuse of the receive pipeline's per-batch storage. Each batch used to cost
// about 17 heap allocations (its packet vector, the result maps, the result's
// oneshot state, channel waits); at a few hundred thousand datagrams per second
// that is measurable, and an object freed on another thread than the one that
// made it also defeats the allocator's per-thread caches. The objects travel
// receive loop -> worker -> dispatch task and come back here instead.

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace tarnwick_core::tarnwick {

// A bounded thread-safe stack of reusable objects. give() keeps at most `keep`
// of them (the rest are destroyed), so a burst does not pin its peak forever.
template <class T>
class Recycler {
public:
    explicit Recycler(std::size_t keep) : keep_(keep) { items_.reserve(keep); }

    std::optional<T> take() {
        std::lock_guard lock(mutex_);
        if (items_.empty())
            return std::nullopt;
        std::optional<T> out(std::move(items_.back()));
        items_.pop_back();
        return out;
    }

    void give(T item) {
        {
            std::lock_guard lock(mutex_);
            if (items_.size() < keep_) {
                items_.push_back(std::move(item));
                return;
            }
        }
        // `item` is destroyed here, outside the lock.
    }

private:
    std::mutex mutex_;
    std::vector<T> items_;  // never grows past keep_ (reserved)
    std::size_t keep_;
};

// A thread-safe free list of equal-size blocks for std::allocate_shared: the
// first block size asked for is the pool's; other sizes go to the heap.
class BlockPool {
public:
    explicit BlockPool(std::size_t keep) : keep_(keep) { free_.reserve(keep); }
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    ~BlockPool() {
        for (void* p : free_)
            ::operator delete (p, block_, std::align_val_t{kAlign});
    }

    void* allocate(std::size_t bytes) {
        {
            std::lock_guard lock(mutex_);
            if (block_ == 0)
                block_ = bytes;
            if (bytes == block_ && !free_.empty()) {
                void* p = free_.back();
                free_.pop_back();
                return p;
            }
        }
        return ::operator new (bytes, std::align_val_t{kAlign});
    }

    void deallocate(void* p, std::size_t bytes) {
        {
            std::lock_guard lock(mutex_);
            if (bytes == block_ && free_.size() < keep_) {
                free_.push_back(p);
                return;
            }
        }
        ::operator delete (p, bytes, std::align_val_t{kAlign});
    }

    static constexpr std::size_t kAlign = alignof(std::max_align_t) * 2;

private:
    std::mutex mutex_;
    std::vector<void*> free_;
    std::size_t block_ = 0;
    std::size_t keep_;
};

// The allocator that std::allocate_shared keeps in the control block; it holds
// the pool, so a block freed after the core is gone still has somewhere to go.
template <class T>
class PoolAllocator {
public:
    using value_type = T;

    explicit PoolAllocator(std::shared_ptr<BlockPool> pool) : pool_(std::move(pool)) {}
    template <class U>
    PoolAllocator(const PoolAllocator<U>& other) : pool_(other.pool()) {}  // NOLINT(implicit)

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= BlockPool::kAlign);
        return static_cast<T*>(pool_->allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) { pool_->deallocate(p, n * sizeof(T)); }

    const std::shared_ptr<BlockPool>& pool() const { return pool_; }

    template <class U>
    bool operator==(const PoolAllocator<U>& other) const {
        return pool_ == other.pool();
    }

private:
    std::shared_ptr<BlockPool> pool_;
};

}  // namespace tarnwick_core::tarnwick
