/*
 * Keeps an error as a chain of messages, outermost context first and deepest cause last, and
 * renders it as text with control characters escaped.
 */
#include "tarnwick_cli/error.hpp"

#include <fmt/format.h>

#include "tarnwick_cli/terminal.hpp"

namespace tarnwick_cli {

Error::Error(std::string message, std::vector<std::string> causes, Kind kind) : kind_(kind) {
    chain_.push_back(std::move(message));
    for (auto& c : causes)
        chain_.push_back(std::move(c));
}

// Callable only on an rvalue, since it moves the error out; the new text becomes the headline and
// the former headline the first cause.
Error Error::context(std::string context) && {
    chain_.insert(chain_.begin(), std::move(context));
    return std::move(*this);
}

Error Error::with_hint(std::string hint) && {
    hint_ = std::move(hint);
    return std::move(*this);
}

namespace {
// `text` with its later lines indented by `indent` spaces; control characters
// other than the line ends escaped.
std::string indented(const std::string& text, std::size_t indent) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const auto nl = text.find('\n', start);
        out += escape_control(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos)
            break;
        out += '\n';
        out += std::string(indent, ' ');
        start = nl + 1;
    }
    return out;
}
}  // namespace

std::string Error::report() const {
    std::string out = "Error: " + indented(chain_.front(), 0) + "\n";
    if (chain_.size() == 1)
        return out;
    out += "\nCaused by:\n";
    if (chain_.size() == 2)
        return out + "    " + indented(chain_[1], 4) + "\n";
    // Numbering starts at 0 for chain_[1]. The width of 5 plus ": " makes a 7-column prefix, so
    // later lines of a cause, indented by 7, line up with its first.
    for (std::size_t i = 1; i < chain_.size(); ++i)
        out += fmt::format("{:>5}: {}\n", i - 1, indented(chain_[i], 7));
    return out;
}

}  // namespace tarnwick_cli
