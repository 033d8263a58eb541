/*
 * Gives the machine's host name as valid UTF-8, or "Unknown" when the system call fails.
 */
#include "tarnwick_config/consts.hpp"

#include <unistd.h>

#include <array>

#include "tarnwick_identity/utf8.hpp"

namespace tarnwick_config::consts {

std::string hostname() {
    std::array<char, 256> buf{};
    // The last byte of the zeroed buffer is held back, so the text is terminated even if the name
    // was cut.
    if (::gethostname(buf.data(), buf.size() - 1) != 0)
        return "Unknown";
    std::string_view raw(buf.data());
    std::string out;
    while (!raw.empty()) {
        std::size_t n = tarnwick_identity::utf8::sequence_length(raw);
        if (n == 0) {
            // Replaces one byte and tries again at the next.
            out += "\xEF\xBF\xBD";  // U+FFFD
            raw.remove_prefix(1);
        } else {
            out.append(raw.substr(0, n));
            raw.remove_prefix(n);
        }
    }
    return out;
}

}  // namespace tarnwick_config::consts
