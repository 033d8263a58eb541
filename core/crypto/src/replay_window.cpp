/*
 * Looks up the window of a nonce's random part, then tests and sets the counter's bit in it. The
 * bits form a ring of words indexed by counter / 64, so sliding clears words instead of shifting
 * them. One lock covers lookup and marking, so of two threads bringing the same nonce just one
 * gets true.
 */
#include "tarnwick_core/replay_window.hpp"

#include <algorithm>

#include "tarnwick_protocol/big_endian.hpp"

namespace tarnwick_core::peer {

// At least one window, since window_for takes windows_.front() unconditionally.
ReplayGuard::ReplayGuard(std::size_t max_windows) : windows_(std::max<std::size_t>(max_windows, 1)) {}

bool ReplayGuard::accept(std::span<const std::uint8_t, 12> nonce) {
    const auto counter = tarnwick_protocol::get_be<std::uint32_t>(nonce.data());
    const auto random_part = tarnwick_protocol::get_be<std::uint64_t>(nonce.data() + 4);
    return accept(random_part, counter);
}

bool ReplayGuard::accept(std::uint64_t random_part, std::uint32_t counter) {
    tbb::spin_mutex::scoped_lock lock(mutex_);
    bool fresh = false;
    Window& w = window_for(random_part, fresh);
    if (fresh) {
        w.top = counter;
        std::fill(std::begin(w.bits), std::end(w.bits), 0);
        w.bits[(counter / 64) % kWords] |= std::uint64_t{1} << (counter % 64);
        return true;
    }
    return slide_and_mark(w, counter);
}

bool ReplayGuard::slide_and_mark(Window& w, std::uint32_t counter) {
    if (counter > w.top) {
        // Clear the words entered by the slide; the ones between are as old as the
        // window is long and no longer in it.
        const std::uint64_t from = w.top / 64;
        const std::uint64_t to = counter / 64;
        // With top 100 and counter 200, from is 1 and to is 3, so words 2 and 3 are cleared and
        // bit 8 of word 3 is set below. A jump of 33 words or more clears the whole ring once.
        const std::uint64_t entered = std::min<std::uint64_t>(to - from, kWords);
        for (std::uint64_t i = 1; i <= entered; ++i)
            w.bits[(from + i) % kWords] = 0;
        w.top = counter;
    } else if (w.top - counter >= kWindow) {
        return false;  // older than the window: cannot tell whether it was seen
    }
    std::uint64_t& word = w.bits[(counter / 64) % kWords];
    const std::uint64_t bit = std::uint64_t{1} << (counter % 64);
    if (word & bit)
        return false;  // seen before
    word |= bit;
    return true;
}

ReplayGuard::Window& ReplayGuard::window_for(std::uint64_t random_part, bool& fresh) {
    ++tick_;
    Window* oldest = &windows_.front();
    for (Window& w : windows_) {
        if (w.last_used != 0 && w.random_part == random_part) {
            w.last_used = tick_;
            return w;
        }
        // Unused windows have tick 0 and tick_ is at least 1 here, so free ones are taken before a
        // used one is evicted.
        if (w.last_used < oldest->last_used)
            oldest = &w;
    }
    fresh = true;
    oldest->random_part = random_part;
    oldest->last_used = tick_;
    return *oldest;
}

std::size_t ReplayGuard::windows() const {
    tbb::spin_mutex::scoped_lock lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(windows_.begin(), windows_.end(), [](const Window& w) { return w.last_used != 0; }));
}

}  // namespace tarnwick_core::peer
