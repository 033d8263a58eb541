#pragma once
// ShardedMap<K, V>: a concurrent hash map split into shards, each an
// unordered_map behind its own read-write lock. Writers (insert, remove) lock
// one shard; packet paths use try_read, which never waits: when a writer holds
// the shard it reports Locked and the caller drops what it carried.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnwick_core {

enum class TryRead { Found, Absent, Locked };

template <class K, class V, std::size_t Shards = 16, class Hash = std::hash<K>>
class ShardedMap {
public:
    ShardedMap() = default;
    ShardedMap(const ShardedMap&) = delete;
    ShardedMap& operator=(const ShardedMap&) = delete;

    // Inserts or replaces; gives the value that was there.
    std::optional<V> insert(const K& key, V value) {
        std::optional<V> old;
        Shard& s = shard(key);
        std::unique_lock lock(s.mutex);
        auto [it, inserted] = s.map.try_emplace(key, std::move(value));
        if (!inserted) {
            old.emplace(std::move(it->second));
            it->second = std::move(value);
        }
        return old;
    }

    // Removes; gives the value that was there.
    std::optional<V> remove(const K& key) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end())
            return std::nullopt;
        std::optional<V> old(std::move(it->second));
        s.map.erase(it);
        return old;
    }

    // A copy of the value, waiting for the shard's lock (not for packet paths).
    std::optional<V> get(const K& key) const {
        const Shard& s = shard(key);
        std::shared_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end())
            return std::nullopt;
        return it->second;
    }

    // Without waiting: when the shard's read lock is free and the key is present,
    // runs f(const V&) while holding it and gives Found.
    template <class F>
    TryRead try_read(const K& key, F&& f) const {
        const Shard& s = shard(key);
        std::shared_lock lock(s.mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return TryRead::Locked;
        auto it = s.map.find(key);
        if (it == s.map.end())
            return TryRead::Absent;
        std::invoke(std::forward<F>(f), std::as_const(it->second));
        return TryRead::Found;
    }

    std::vector<K> keys() const {
        std::vector<K> out;
        for (const Shard& s : shards_) {
            std::shared_lock lock(s.mutex);
            for (const auto& [k, v] : s.map)
                out.push_back(k);
        }
        return out;
    }

    std::size_t size() const {
        std::size_t n = 0;
        for (const Shard& s : shards_) {
            std::shared_lock lock(s.mutex);
            n += s.map.size();
        }
        return n;
    }

    // For tests: holds a shard's write lock until the returned lock is released.
    std::unique_lock<std::shared_mutex> lock_shard_for(const K& key) { return std::unique_lock(shard(key).mutex); }

private:
    struct alignas(64) Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<K, V, Hash> map;
    };
    Shard& shard(const K& key) { return shards_[Hash{}(key) % Shards]; }
    const Shard& shard(const K& key) const { return shards_[Hash{}(key) % Shards]; }

    std::array<Shard, Shards> shards_;
};

}  // namespace tarnwick_core
