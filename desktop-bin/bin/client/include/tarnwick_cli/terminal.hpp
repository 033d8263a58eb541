#pragma once
// What the client shows on the terminal: escaping of outside text, the spinner
// of connect and disconnect, the multi-select picker, and standard output that
// ends quietly when its reader went away.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarnwick_cli/error.hpp"

namespace tarnwick_cli {

// `text` with control characters made visible, so that text from outside
// (daemon records, names, addresses, arguments echoed in errors) cannot steer
// the terminal: \t \r \n as such, other C0 and C1 controls and DEL as \u{..},
// bytes that are not UTF-8 as \xNN.
std::string escape_control(std::string_view text);

// Writes all of `text` to standard output. False when the reader has gone
// (a closed pipe): the caller ends quietly.
[[nodiscard]] bool write_stdout(std::string_view text);

// A spinner on standard error, redrawn every 100 ms by its own thread, with
// lines printed above it. When standard error is not a terminal nothing at all
// is shown (neither the spinner nor its lines).
class Spinner {
public:
    Spinner();                    // shown when standard error is a terminal
    explicit Spinner(int fd, bool shown);
    ~Spinner();                   // clears the spinner line
    Spinner(const Spinner&) = delete;
    Spinner& operator=(const Spinner&) = delete;

    void println(std::string_view line);
    // Hides the spinner (and stops its redraws) while something else, such as
    // the picker, draws on the terminal; resume() shows it again.
    void pause();
    void resume();
    // Stops the spinner leaving `message` on its line.
    void finish_with_message(std::string_view message);

private:
    int fd_;
    bool shown_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool finished_ = false;
    bool paused_ = false;
    std::size_t frame_ = 0;
    std::thread ticker_;

    void draw_locked();
    void stop();
};

// A multi-select prompt on the terminal of standard error: the prompt line,
// then one line per item with its box; arrows (or j/k) move, space toggles,
// enter confirms, Esc or q leaves. After confirmation the list is cleared and
// the chosen items are shown on the prompt line. Gives the chosen positions in
// ascending order. Fails when standard error is not a terminal, when `items`
// is empty, when the user leaves (Esc, q, Ctrl-C), or on a terminal error. The
// terminal's mode is restored however it ends, also on SIGINT, SIGTERM and
// SIGHUP.
[[nodiscard]] Result<std::vector<std::size_t>> multi_select(std::string_view prompt,
                                                            const std::vector<std::string>& items);

}  // namespace tarnwick_cli
