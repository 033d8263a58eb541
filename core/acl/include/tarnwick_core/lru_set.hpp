#pragma once
// LruSet: a fixed-capacity set that forgets its least recently used key when full.
// All storage is inside the object (no allocation ever), so it can be a constant-
// initialised process-wide value. Keys live in a node array threaded on an intrusive
// recency list; an open-addressing index (linear probing, backward-shift deletion,
// twice the capacity rounded up to a power of two) finds them. Not thread-safe:
// the owner supplies the lock.
//
// Key must be trivially copyable, default constructible as a constant expression,
// and equality-comparable; Hasher is a stateless functor Key -> std::uint64_t.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tarnwick_core {

template <typename Key, typename Hasher, std::size_t Capacity>
class LruSet {
    static_assert(Capacity > 0 && Capacity < 0xFFFF, "node links are 16-bit");
    static_assert(std::is_trivially_copyable_v<Key>);

public:
    static constexpr std::size_t kCapacity = Capacity;

    constexpr LruSet() = default;

    std::size_t size() const { return size_; }

    // True when the key is held; its recency is left unchanged.
    bool contains(const Key& key) const { return find(key).found; }

    // Inserts the key as the most recent one, or marks it most recent when present.
    // A full set first forgets its least recently used key. True when newly inserted.
    bool insert(const Key& key) {
        Probe p = find(key);
        if (p.found) {
            move_to_front(index_[p.slot]);
            return false;
        }
        Link node;
        if (size_ < Capacity) {
            node = static_cast<Link>(++size_);
        } else {
            node = tail_;
            erase_slot(find(nodes_[node - 1].key).slot);
            unlink(node);
            p = find(key);  // the shift may have moved entries into our probe path
        }
        nodes_[node - 1].key = key;
        index_[p.slot] = node;
        push_front(node);
        return true;
    }

    // Forgets every key.
    void clear() {
        nodes_ = {};
        index_ = {};
        head_ = tail_ = 0;
        size_ = 0;
    }

private:
    // Node numbers are 1-based so that an all-zero object is the empty set; 0 = none.
    using Link = std::uint16_t;
    static constexpr std::size_t kSlots = std::bit_ceil(2 * Capacity);
    static constexpr std::size_t kMask = kSlots - 1;

    struct Node {
        Key key{};
        Link prev = 0;  // towards the most recent
        Link next = 0;  // towards the least recent
    };
    struct Probe {
        std::size_t slot;
        bool found;
    };

    static std::size_t home(const Key& key) { return static_cast<std::size_t>(Hasher{}(key)) & kMask; }

    Probe find(const Key& key) const {
        for (std::size_t slot = home(key);; slot = (slot + 1) & kMask) {
            const Link node = index_[slot];
            if (node == 0)
                return {slot, false};
            if (nodes_[node - 1].key == key)
                return {slot, true};
        }
    }

    // Empties the slot and shifts later members of its probe run back, so that no
    // lookup ever stops early at a hole.
    void erase_slot(std::size_t hole) {
        for (std::size_t j = (hole + 1) & kMask;; j = (j + 1) & kMask) {
            const Link node = index_[j];
            if (node == 0)
                break;
            const std::size_t h = home(nodes_[node - 1].key);
            // An entry whose home lies cyclically in (hole, j] must stay where it is.
            const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
            if (stays)
                continue;
            index_[hole] = node;
            hole = j;
        }
        index_[hole] = 0;
    }

    void unlink(Link n) {
        Node& node = nodes_[n - 1];
        if (node.prev != 0)
            nodes_[node.prev - 1].next = node.next;
        else
            head_ = node.next;
        if (node.next != 0)
            nodes_[node.next - 1].prev = node.prev;
        else
            tail_ = node.prev;
        node.prev = node.next = 0;
    }

    void push_front(Link n) {
        Node& node = nodes_[n - 1];
        node.prev = 0;
        node.next = head_;
        if (head_ != 0)
            nodes_[head_ - 1].prev = n;
        else
            tail_ = n;
        head_ = n;
    }

    void move_to_front(Link n) {
        if (head_ == n)
            return;
        unlink(n);
        push_front(n);
    }

    std::array<Node, Capacity> nodes_{};
    std::array<Link, kSlots> index_{};
    Link head_ = 0;  // most recently used
    Link tail_ = 0;  // least recently used
    std::size_t size_ = 0;
};

}  // namespace tarnwick_core
