#pragma once
// What the client shows on the terminal: escaping of outside text, the spinner
// of connect and disconnect, the multi-select picker, and standard output that
// ends quietly when its reader went away.

#include <atomic>
#include <condition_variable>
#include <initializer_list>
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
// write_stdout as a command result: a closed standard output is the
// OutputClosed error.
[[nodiscard]] Result<> print(std::string_view text);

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

// What multi_select_with may do differently from multi_select.
struct PickerOptions {
    bool items_ready = false;          // items are shown as given: already escaped, may carry colour sequences
    std::vector<std::size_t> checked;  // positions checked at the start
    bool leave_keys = true;            // Esc and q leave the prompt; otherwise they do nothing (Ctrl-C always leaves)
};
[[nodiscard]] Result<std::vector<std::size_t>> multi_select_with(std::string_view prompt,
                                                                 const std::vector<std::string>& items,
                                                                 const PickerOptions& options);

// A single-choice prompt on the terminal of standard error, in colour. No item
// is active until the user moves the cursor, and Enter does nothing before
// that; Esc and q do nothing. Gives the chosen position. Fails as multi_select
// does (not a terminal, no items, Ctrl-C, a terminal error).
[[nodiscard]] Result<std::size_t> select_one(std::string_view prompt, const std::vector<std::string>& items);

// Whether styles are written to standard output: it is a terminal whose TERM
// is not "dumb", and NO_COLOR is not set.
bool stdout_colours();

// `text` in the SGR styles `codes` (for example "96" bright cyan, "1" bold),
// or `text` alone when `on` is false.
std::string paint(bool on, std::initializer_list<std::string_view> codes, std::string_view text);

// The terminal columns `text` takes: escape sequences take none, East Asian
// wide characters two, combining marks and other zero-width characters none.
std::size_t display_width(std::string_view text);

// `text` padded on the right with spaces to `columns` visible columns (never cut).
std::string pad_visible(std::string_view text, std::size_t columns);

}  // namespace tarnwick_cli
