/*
 * Turns an optional text setting and a CPU count into a parallelism number, and that number into
 * one or two workers.
 */
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <thread>

#include <sched.h>

#include "tarnwick_core/tarnwick.hpp"

namespace tarnwick_core::utils {

namespace {
// CPUs this process may run on (its affinity mask), else the online count, else 0.
std::size_t available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Fails when the kernel's CPU mask is larger than cpu_set_t; the online count then serves.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0)
            return static_cast<std::size_t>(n);
    }
    return std::thread::hardware_concurrency();
}
}  // namespace

std::size_t parallel_num_from(std::optional<std::string_view> value, std::size_t processors) {
    const std::size_t fallback = processors == 0 ? 1 : processors;
    if (!value)
        return fallback;
    std::string_view text = *value;
    // from_chars accepts no plus sign; "++1" still fails the digit check below.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return fallback;
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Only digits are left here, so this catches overflow, which gives the fallback and not a
    // clamped maximum.
    if (ec != std::errc{} || end != text.data() + text.size())
        return fallback;
    // An explicit "0" stays 0, and worker_count still makes one worker of it.
    return n;
}

std::size_t parallel_num() {
    const char* raw = std::getenv(kParallelNumEnvVar);
    return parallel_num_from(raw ? std::optional<std::string_view>(raw) : std::nullopt, available_processors());
}

std::size_t worker_count(std::size_t parallel) {
    return parallel >= 2 ? 2 : 1;
}

}  // namespace tarnwick_core::utils
