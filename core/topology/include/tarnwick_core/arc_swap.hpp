#pragma once
// ArcSwap<T>: a shared pointer that is replaced whole while readers keep using
// the value they loaded. Read-mostly tables (peer tables, path tables, a
// network's listener) live behind one: writers build a new value and store it,
// readers load() a snapshot once per batch or operation and never lock.
//
// A snapshot stays valid as long as the reader holds it, even after a store.
// Use ArcSwap<const Map> for immutable tables.

#include <atomic>
#include <memory>
#include <utility>

namespace tarnwick_core {

template <class T>
class ArcSwap {
public:
    ArcSwap() = default;
    explicit ArcSwap(std::shared_ptr<T> initial) : ptr_(std::move(initial)) {}
    ArcSwap(const ArcSwap&) = delete;
    ArcSwap& operator=(const ArcSwap&) = delete;

    // The current value (may be null only when never set).
    std::shared_ptr<T> load() const { return ptr_.load(std::memory_order_acquire); }
    // Publishes a new value; readers holding the old one keep it.
    void store(std::shared_ptr<T> next) { ptr_.store(std::move(next), std::memory_order_release); }
    // Publishes a new value and gives the previous one.
    std::shared_ptr<T> swap(std::shared_ptr<T> next) {
        return ptr_.exchange(std::move(next), std::memory_order_acq_rel);
    }

private:
    std::atomic<std::shared_ptr<T>> ptr_;
};

}  // namespace tarnwick_core
