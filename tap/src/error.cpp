/*
 * Turns the library's error into text. The stream operator goes through to_string(), as the
 * header's fmt formatter does, so both print the same words.
 */
#include "unitap/error.hpp"

#include <ostream>

namespace unitap::error {

std::string Error::to_string() const {
    switch (kind) {
        case Kind::IOError:
            return fmt::format("IOError: {}", os.message());
        case Kind::NulError:
            return fmt::format("NulError: zero byte at position {}", nul_position);
    }
    return "IOError";
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
    return os << e.to_string();
}

}  // namespace unitap::error
