/*
 * Fills one key with kernel random bytes on the first call of process_hash_key and gives a
 * reference to that same object on each later call, so the key stays fixed while the process runs.
 */
#include "tarnwick_core/keyed_hash.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstddef>

namespace tarnwick_core::detail {
namespace {

HashKey draw_key() {
    HashKey key;
    auto* out = reinterpret_cast<unsigned char*>(&key);
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so each round
    // continues at out + filled.
    while (filled < sizeof key) {
        const ssize_t n = getrandom(out + filled, sizeof key - filled, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled < sizeof key) {
        // No kernel randomness: fall back to the clock, which still differs per process.
        const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        key.k0 = mix64(now ^ reinterpret_cast<std::uintptr_t>(&key));
        key.k1 = mix64(key.k0 + 0x9e3779b97f4a7c15ULL);
    }
    return key;
}

}  // namespace

const HashKey& process_hash_key() {
    static const HashKey key = draw_key();
    return key;
}

}  // namespace tarnwick_core::detail
