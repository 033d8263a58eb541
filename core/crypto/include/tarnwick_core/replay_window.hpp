#pragma once
// ReplayGuard (tarnwick_core::peer): one per peer, it refuses datagrams whose nonce
// was already accepted or is too old, so a captured datagram cannot be delivered
// again.
//
// A nonce is 4 bytes of the sealing thread's counter (big-endian) and 8 bytes of
// that thread's random value, redrawn whenever the counter wraps. Each random value
// is one sender stream with a counter that only grows, so the guard keeps a sliding
// window of the last kWindow counters per random value: a counter above the highest
// seen slides the window, one inside it is accepted once, one below it is refused.
//
// Windows are made only for datagrams that authenticated (call accept after opening),
// and a peer has at most `max_windows` of them; making one more evicts the one used
// least recently. All windows are allocated with the guard, so accepting never
// allocates. Thread-safe: the receive workers may call it for one peer at once.
//
// What it cannot do without a change of the wire: the key is the same in every run
// of both devices, so a window that was never made or was evicted (a restart of this
// device, or more sender streams than windows) accepts a datagram of that stream once
// more.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <tbb/spin_mutex.h>

namespace tarnwick_core::peer {

class ReplayGuard {
public:
    static constexpr std::uint32_t kWindow = 2048;         // counters remembered per stream
    static constexpr std::size_t kDefaultMaxWindows = 16;  // streams remembered per peer

    explicit ReplayGuard(std::size_t max_windows = kDefaultMaxWindows);
    ReplayGuard(const ReplayGuard&) = delete;
    ReplayGuard& operator=(const ReplayGuard&) = delete;

    // True when (random_part, counter) was not accepted before and is not older than
    // the stream's window; it is then recorded. False: drop the datagram.
    bool accept(std::uint64_t random_part, std::uint32_t counter);
    // The same for a 12-byte nonce as it travels: counter in bytes 0-3 (big-endian),
    // random part in bytes 4-11.
    bool accept(std::span<const std::uint8_t, 12> nonce);

    // Streams currently remembered.
    std::size_t windows() const;

private:
    // 33 words: a window of 2048 counters spans at most 33 aligned 64-bit words, so
    // clearing whole words as the window slides never touches a counter inside it.
    static constexpr std::size_t kWords = kWindow / 64 + 1;

    struct Window {
        std::uint64_t random_part = 0;
        std::uint64_t last_used = 0;  // guard-wide tick; 0: unused
        std::uint32_t top = 0;        // highest counter accepted
        std::uint64_t bits[kWords] = {};
    };

    static bool slide_and_mark(Window& w, std::uint32_t counter);
    Window& window_for(std::uint64_t random_part, bool& fresh);

    mutable tbb::spin_mutex mutex_;
    std::vector<Window> windows_;
    std::uint64_t tick_ = 0;
};

}  // namespace tarnwick_core::peer
