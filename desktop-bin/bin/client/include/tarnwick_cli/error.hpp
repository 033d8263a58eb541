#pragma once
// The client's error: a message with an ordered chain of causes. Adding a
// context makes the context the message and the previous message the first
// cause. The program's entry reports it as
//   Error: <message>
//
//   Caused by:
//       <cause>                  (one cause)
//       0: <cause>               (several, numbered from 0, right-aligned in 5 columns)
// and, after the report and a blank line, its hint when it has one: a line
// that tells where to look or what to do next ("hint: ...").

#include <expected>
#include <string>
#include <vector>

namespace tarnwick_cli {

class Error {
public:
    // What a caller may need to tell apart; the texts say the rest.
    enum class Kind : unsigned char {
        Other,
        NotListening,  // nothing accepted the connection (the daemon does not run)
        OutputClosed,  // standard output's reader went away: end quietly
        NoTerminal,    // a prompt was refused: standard error is not a terminal
    };

    explicit Error(std::string message) { chain_.push_back(std::move(message)); }
    Error(std::string message, std::vector<std::string> causes, Kind kind = Kind::Other);

    Kind kind() const { return kind_; }

    // This error with `context` as its new outer message (the hint is kept).
    [[nodiscard]] Error context(std::string context) &&;

    // This error with `hint` (a whole line, "hint: ...") to show after its report.
    [[nodiscard]] Error with_hint(std::string hint) &&;
    // Empty when there is none.
    const std::string& hint() const { return hint_; }

    const std::string& message() const { return chain_.front(); }
    // The causes, outermost first (the chain without the message).
    std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }

    // The report with control characters escaped and a final line end.
    std::string report() const;

private:
    std::vector<std::string> chain_;  // message first, then the causes
    Kind kind_ = Kind::Other;
    std::string hint_;
};

template <class T = void>
using Result = std::expected<T, Error>;

}  // namespace tarnwick_cli
