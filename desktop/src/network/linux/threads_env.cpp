// PROCESS_BUFF_THREADS: how many sealing threads a network's pipeline runs.
// The messages keep the wording of the number parser the variable was first
// read with ("invalid digit found in string", ...), which operators know.

#include <sched.h>

#include <cstdlib>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "tarnwick_desktop/network/linux.hpp"
#include "tarnwick_identity/utf8.hpp"

namespace tarnwick_desktop::network::linux {

namespace {

SpawnError invalid(std::string message) {
    return SpawnError{SpawnError::Kind::InvalidThreads, std::move(message)};
}

// The value in double quotes, bytes outside printable ASCII as \xNN.
std::string escaped(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c >= 0x20 && c < 0x7F) {
            out += ch;
        } else {
            out += fmt::format("\\x{:02X}", c);
        }
    }
    out += '"';
    return out;
}

// An unsigned decimal with an optional "+"; the parser's message on failure.
std::expected<std::uint64_t, std::string_view> parse_unsigned(std::string_view text) {
    if (text.empty())
        return std::unexpected("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty())
        return std::unexpected("invalid digit found in string");
    std::uint64_t value = 0;
    bool overflow = false;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::unexpected("invalid digit found in string");
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            overflow = true;  // keep looking: a bad digit later still says "invalid digit"
        else
            value = value * 10 + d;
    }
    if (overflow)
        return std::unexpected("number too large to fit in target type");
    return value;
}

}  // namespace

std::expected<std::size_t, SpawnError> threads_from(std::optional<std::string_view> value, std::size_t processors) {
    if (!value)
        return processors == 0 ? std::size_t{1} : processors;
    if (!tarnwick_identity::utf8::valid(*value))
        return std::unexpected(
            invalid(fmt::format("\"{}\" must be valid unicode, error: {}", kThreadsVar, escaped(*value))));
    const auto parsed = parse_unsigned(*value);
    if (!parsed) {
        return std::unexpected(
            invalid(fmt::format("\"{}\" must be usize, error: {}, value: {}", kThreadsVar, parsed.error(), *value)));
    }
    if (*parsed == 0)
        return std::unexpected(invalid(fmt::format("\"{}\" cannot be set to 0", kThreadsVar)));
    if (*parsed > kMaxThreads) {
        return std::unexpected(
            invalid(fmt::format("\"{}\" cannot be more than {}, value: {}", kThreadsVar, kMaxThreads, *value)));
    }
    return static_cast<std::size_t>(*parsed);
}

std::size_t available_processors() {
    // The processors this process may run on (its affinity, as taskset or a
    // container's cpuset leaves it), not every processor of the machine.
    constexpr int kMaxCpus = 4096;
    cpu_set_t* set = CPU_ALLOC(kMaxCpus);
    if (set == nullptr)
        return 0;
    const std::size_t size = CPU_ALLOC_SIZE(kMaxCpus);
    CPU_ZERO_S(size, set);
    std::size_t count = 0;
    if (::sched_getaffinity(0, size, set) == 0)
        count = static_cast<std::size_t>(CPU_COUNT_S(size, set));
    CPU_FREE(set);
    return count;
}

std::expected<std::size_t, SpawnError> threads_from_env() {
    const char* raw = std::getenv(kThreadsVar);
    return threads_from(raw ? std::optional<std::string_view>(raw) : std::nullopt, available_processors());
}

}  // namespace tarnwick_desktop::network::linux
