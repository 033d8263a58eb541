#pragma once
// SnapshotPtr<T>: a shared pointer that is replaced whole while readers keep using
// the value they read, built for the packet paths. It replaces ArcSwap (same load,
// store and swap) where many threads read per packet or batch.
//
// Why not std::atomic<std::shared_ptr>: libstdc++ 12 guards it with a spin lock bit
// taken by every load (0.5 us per load at 1 thread, 5 us at 8 under contention), a
// lock that ThreadSanitizer cannot see.
//
// How it reads: every store gives the pointer a new version number, unique in the
// process. Each thread keeps a small cache of (version, shared_ptr) copies; a read
// loads the version once (acquire) and, when the thread's cache holds that version,
// uses the cached copy without touching any shared cache line. Only the first read
// after a store takes the writer's mutex to copy the new value. Writers take the
// mutex. Every access is a mutex, an atomic or thread-local, so ThreadSanitizer
// checks it all.
//
// Two ways to read:
//   - load(): a std::shared_ptr<T> copy (one reference-count increment), valid
//     anywhere for as long as it is held; the drop-in for ArcSwap::load.
//   - read(): a Snapshot guard without reference counting, valid while the guard
//     lives. It is bound to the reading thread: never hold it across a co_await or
//     hand it to another thread (checked by assert).
//
// Lifetime: a replaced value is freed once no shared_ptr copy, no guard and no
// thread's cache holds it. A thread's cache drops a stale copy when that thread next
// reads the same SnapshotPtr (unless a guard of its own pins it), when the cache slot
// is reused, or when the thread exits; until then an idle thread can keep a replaced
// value alive. When a SnapshotPtr goes, its copies leave every thread's cache at
// once (except one that a guard still pins): a cache would otherwise keep the last
// values of dead instances for as long as its thread runs, and with them whatever
// they hold (a network's member table, and through it the peers, their agents and
// packet keys, of a login that ended long ago).

#include <array>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnwick_core {

namespace detail {

// One thread's cached copies: 64 sets of 2 slots, a SnapshotPtr's set chosen by its
// address. A slot is current when it belongs to the instance and has its version;
// versions are unique in the process, so an instance made where a dead one lived
// never takes the dead one's copy. A refill takes the instance's own stale slot
// first, then the slot of the oldest version, never a slot a Snapshot guard pins.
//
// Only the owning thread reads and refills its slots, except that a dying
// SnapshotPtr empties its own slots in every cache (forget). Owner and version
// are atomics for that, read relaxed (plain loads here); `pins` is written by the
// owning thread only. A refill and a forget of the same cache take its mutex; a
// dying instance's slots can never match a live instance's read, so the reads
// that hit take no lock.
struct SnapshotSlot {
    std::atomic<const void*> owner{nullptr};
    std::atomic<std::uint64_t> version{0};
    std::shared_ptr<void> value;
    std::atomic<std::uint32_t> pins{0};  // live Snapshot guards reading this slot

    const void* owner_now() const { return owner.load(std::memory_order_relaxed); }
    std::uint64_t version_now() const { return version.load(std::memory_order_relaxed); }
    void set(const void* o, std::uint64_t v) {
        owner.store(o, std::memory_order_relaxed);
        version.store(v, std::memory_order_relaxed);
    }
    // Owning thread only (a plain load and store, no read-modify-write).
    void pin() { pins.store(pins.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    void unpin() { pins.store(pins.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed); }
};

struct SnapshotCache;

// Every thread's cache, so that a dying SnapshotPtr can empty its slots in each.
// Never destroyed: threads may end while the process exits.
struct SnapshotCaches {
    std::mutex mutex;
    SnapshotCache* first = nullptr;  // an intrusive list: joining never allocates

    static SnapshotCaches& instance() {
        static auto* caches = new SnapshotCaches;
        return *caches;
    }
};

struct SnapshotCache {
    static constexpr std::size_t kSets = 64;
    static constexpr std::size_t kWays = 2;
    std::array<SnapshotSlot, kSets * kWays> slots;
    std::mutex refill;              // a refill by the owning thread, or a forget by a dying instance
    SnapshotCache* prev = nullptr;  // in SnapshotCaches, under its mutex
    SnapshotCache* next = nullptr;

    SnapshotCache() {
        auto& all = SnapshotCaches::instance();
        std::lock_guard lock(all.mutex);
        next = all.first;
        if (next)
            next->prev = this;
        all.first = this;
    }
    // The thread ends: the cache leaves the list before its copies go.
    ~SnapshotCache() {
        auto& all = SnapshotCaches::instance();
        std::lock_guard lock(all.mutex);
        (prev ? prev->next : all.first) = next;
        if (next)
            next->prev = prev;
    }
    SnapshotCache(const SnapshotCache&) = delete;
    SnapshotCache& operator=(const SnapshotCache&) = delete;

    SnapshotSlot* set_of(const void* owner) {
        const auto h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(owner)) * 0x9e3779b97f4a7c15ULL;
        return &slots[(h >> 58) * kWays];  // top 6 bits: 64 sets
    }
    SnapshotSlot* find(const void* owner, std::uint64_t version) {
        SnapshotSlot* set = set_of(owner);
        for (std::size_t i = 0; i < kWays; ++i) {
            if (set[i].version_now() == version && set[i].owner_now() == owner)
                return &set[i];
        }
        return nullptr;
    }
    using Released = std::array<std::shared_ptr<void>, kWays>;

    // The slot to refill for `owner`, or none when every slot of its set is pinned.
    // The owner's other stale copies are emptied into `released`, and so is what the
    // chosen slot held. Under `refill`.
    SnapshotSlot* victim(const void* owner, Released& released) {
        SnapshotSlot* set = set_of(owner);
        SnapshotSlot* best = nullptr;
        for (std::size_t i = 0; i < kWays; ++i) {
            SnapshotSlot& slot = set[i];
            if (slot.pins.load(std::memory_order_relaxed) != 0)
                continue;
            if (slot.owner_now() == owner) {
                // This instance's stale copies go first; only one slot is refilled.
                if (best && best->owner_now() == owner) {
                    released[i] = std::move(slot.value);
                    slot.set(nullptr, 0);
                    continue;
                }
                best = &slot;
                continue;
            }
            if (!best || (best->owner_now() != owner && slot.version_now() < best->version_now()))
                best = &slot;
        }
        if (best)
            released[static_cast<std::size_t>(best - set)] = std::move(best->value);
        return best;
    }

    // Empties the slots of `owner`, a SnapshotPtr that is going, into `released`
    // (a slot a guard still pins keeps its copy until it is reused).
    void forget(const void* owner, Released& released) {
        std::lock_guard lock(refill);
        SnapshotSlot* set = set_of(owner);
        for (std::size_t i = 0; i < kWays; ++i) {
            SnapshotSlot& slot = set[i];
            if (slot.owner_now() != owner || slot.pins.load(std::memory_order_acquire) != 0)
                continue;
            released[i] = std::move(slot.value);
            slot.set(nullptr, 0);
        }
    }
};

inline thread_local SnapshotCache snapshot_cache;

inline std::atomic<std::uint64_t> snapshot_next_version{1};

inline std::uint64_t new_snapshot_version() {
    return snapshot_next_version.fetch_add(1, std::memory_order_relaxed);
}

// Takes the copies of `owner`, a SnapshotPtr that is going, out of every thread's
// cache and lets them go once no lock is held: their destructors may end other
// SnapshotPtrs.
inline void forget_snapshot_owner(const void* owner) noexcept {
    std::vector<std::shared_ptr<void>> gone;
    {
        auto& all = SnapshotCaches::instance();
        std::lock_guard lock(all.mutex);
        std::size_t count = 0;
        for (SnapshotCache* c = all.first; c; c = c->next)
            ++count;
        try {
            gone.reserve(count * SnapshotCache::kWays);
        } catch (...) {
            return;  // no memory to hold them: they stay until their slots are reused
        }
        for (SnapshotCache* c = all.first; c; c = c->next) {
            SnapshotCache::Released released;
            c->forget(owner, released);
            for (auto& value : released)
                if (value)
                    gone.push_back(std::move(value));
        }
    }
}

}  // namespace detail

// What SnapshotPtr::read gives: the value in force when it was read (possibly null).
template <class T>
class Snapshot {
public:
    Snapshot(Snapshot&& other) noexcept
        : ptr_(other.ptr_), slot_(std::exchange(other.slot_, nullptr)), owned_(std::move(other.owned_)) {}
    Snapshot& operator=(Snapshot&&) = delete;
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    ~Snapshot() {
        if (slot_) {
            // A guard that moved to another thread would unpin a slot it does not own.
            assert(slot_ >= detail::snapshot_cache.slots.data() &&
                   slot_ < detail::snapshot_cache.slots.data() + detail::snapshot_cache.slots.size());
            slot_->unpin();
        }
    }

    T* get() const { return ptr_; }
    T& operator*() const { return *ptr_; }
    T* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    template <class>
    friend class SnapshotPtr;
    Snapshot(T* ptr, detail::SnapshotSlot* slot, std::shared_ptr<T> owned)
        : ptr_(ptr), slot_(slot), owned_(std::move(owned)) {
        if (slot_)
            slot_->pin();
    }

    T* ptr_;
    detail::SnapshotSlot* slot_;  // pinned cache slot, or none when owned_ holds the value
    std::shared_ptr<T> owned_;
};

template <class T>
class SnapshotPtr {
public:
    SnapshotPtr() : version_(detail::new_snapshot_version()) {}
    explicit SnapshotPtr(std::shared_ptr<T> initial)
        : current_(std::move(initial)), version_(detail::new_snapshot_version()) {}
    SnapshotPtr(const SnapshotPtr&) = delete;
    SnapshotPtr& operator=(const SnapshotPtr&) = delete;
    ~SnapshotPtr() { detail::forget_snapshot_owner(this); }

    // The current value (null only when never set or set to null).
    std::shared_ptr<T> load() const {
        detail::SnapshotCache::Released released;
        if (detail::SnapshotSlot* slot = cached(released))
            return std::static_pointer_cast<T>(slot->value);
        std::lock_guard lock(mutex_);
        return current_;
    }

    // The current value behind a guard, without reference counting when the thread's
    // cache holds it (the common case: no store since this thread's last read).
    Snapshot<T> read() const {
        detail::SnapshotCache::Released released;
        if (detail::SnapshotSlot* slot = cached(released))
            return Snapshot<T>(static_cast<T*>(slot->value.get()), slot, nullptr);
        std::shared_ptr<T> value;
        {
            std::lock_guard lock(mutex_);
            value = current_;
        }
        T* raw = value.get();  // before the move: argument order is unspecified
        return Snapshot<T>(raw, nullptr, std::move(value));
    }

    // Publishes a new value; readers holding the old one keep it.
    void store(std::shared_ptr<T> next) { (void)swap(std::move(next)); }

    // Publishes a new value and gives the previous one.
    std::shared_ptr<T> swap(std::shared_ptr<T> next) {
        std::lock_guard lock(mutex_);
        std::swap(current_, next);
        // Under the mutex: a reader that copies the value under the mutex reads the
        // version that belongs to it.
        version_.store(detail::new_snapshot_version(), std::memory_order_release);
        return next;
    }

private:
    // This thread's cached slot for the current version, filled on a miss; none when
    // every slot it could use is pinned. What refilled or emptied slots held goes to
    // `released`, for the caller to let go once it has taken the slot's value: those
    // destructors may read SnapshotPtrs themselves and so reuse slots.
    detail::SnapshotSlot* cached(detail::SnapshotCache::Released& released) const {
        detail::SnapshotCache& cache = detail::snapshot_cache;
        const std::uint64_t version = version_.load(std::memory_order_acquire);
        if (detail::SnapshotSlot* slot = cache.find(this, version))
            return slot;
        std::shared_ptr<T> value;
        std::uint64_t filled = 0;
        {
            std::lock_guard lock(mutex_);
            value = current_;
            filled = version_.load(std::memory_order_relaxed);
        }
        detail::SnapshotSlot* slot = cache.find(this, filled);
        if (!slot) {
            std::lock_guard lock(cache.refill);
            slot = cache.victim(this, released);
            if (!slot)
                return nullptr;
            slot->value = std::const_pointer_cast<std::remove_const_t<T>>(std::move(value));
            slot->set(this, filled);
        }
        return slot;
    }

    mutable std::mutex mutex_;
    std::shared_ptr<T> current_;  // guarded by mutex_
    std::atomic<std::uint64_t> version_;
};

}  // namespace tarnwick_core
