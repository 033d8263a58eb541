#pragma once
// Hashing for the core's packet-path tables (ARP table, connection tracking): a
// fast 64-bit mix keyed once per process with random bytes, so the bucket of a
// given address cannot be predicted by a peer that chooses addresses or ports.

#include <cstdint>

namespace tarnwick_core::detail {

struct HashKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

// Drawn from the kernel's random source on first use; the same for the whole process.
const HashKey& process_hash_key();

inline std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

inline std::uint64_t keyed_hash(std::uint64_t word, const HashKey& key) {
    return mix64(mix64(word ^ key.k0) + key.k1);
}

inline std::uint64_t keyed_hash(std::uint64_t word0, std::uint64_t word1, const HashKey& key) {
    return mix64(mix64(word0 ^ key.k0) ^ word1 ^ key.k1);
}

}  // namespace tarnwick_core::detail
