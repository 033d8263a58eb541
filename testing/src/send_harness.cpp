/*
 * Chooses the number of sealing threads: a positive number in the environment variable wins,
 * otherwise the processor count, or 1 if that is unknown.
 */
#include "tarnwick_testing/send_harness.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace tarnwick_testing::send {

std::size_t sealing_threads() {
    if (const char* raw = std::getenv(kThreadsEnvVar)) {
        const std::string_view text(raw);
        std::size_t n = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        // The whole text must be a number, so "8" counts, while "8x", " 8" and "0" fall back to
        // the processor count.
        if (ec == std::errc{} && end == text.data() + text.size() && n > 0)
            return n;
    }
    const unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? 1 : processors;
}

}  // namespace tarnwick_testing::send
