#pragma once
// Progress bars and spinners of the update, drawn together on one terminal
// (a multi-progress display). Each line follows a template such as
//   "{prefix:.cyan/blue} {spinner:.green} [{bar:40.cyan/blue}] {bytes}/{total_bytes} ({eta})"
// with the keys prefix, msg, spinner, bar:WIDTH, pos, len, bytes, total_bytes
// and eta; ".style/alt" colours a key (the bar's filled part takes the style,
// the rest the alternative). Colours are written only to a terminal; a display
// that is not shown draws nothing at all. Lines are redrawn when a bar changes,
// at most every 50 ms while it only advances.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick_cli::progress {

struct Style {
    std::string tmpl;
    std::string chars;  // filled, head, empty ("#>-"); empty: "█", "", "░"
};

struct State {
    std::uint64_t pos = 0;
    std::uint64_t len = 0;
    std::string prefix;
    std::string msg;
    std::size_t tick = 0;
    bool finished = false;
    std::chrono::duration<double> elapsed{};
};

// One line as `style` says, with or without colour.
std::string render(const Style& style, const State& state, bool colour);

// "512 B", "1.50 KiB", "2.00 MiB".
std::string human_bytes(std::uint64_t n);

class MultiProgress;

class Bar {
public:
    void set_length(std::uint64_t len);
    void inc(std::uint64_t n);
    void set_prefix(std::string prefix);
    void set_message(std::string msg);
    // Fills the bar (a spinner shows its end glyph) and keeps it visible.
    void finish();
    void finish_with_message(std::string msg);
    State state() const;

private:
    friend class MultiProgress;
    struct Core;
    std::shared_ptr<Core> core_;
    std::size_t index_ = 0;
};

class MultiProgress {
public:
    // Drawn on `fd` when `shown`; colours when `colour`.
    MultiProgress(int fd, bool shown, bool colour);
    // Standard error, shown (with colours) when it is a terminal.
    static MultiProgress on_stderr();
    // Never drawn: for tests, which read the bars' states instead.
    static MultiProgress hidden();

    Bar add(Style style, std::uint64_t len);
    // The lines as they would be drawn now.
    std::string lines() const;

private:
    std::shared_ptr<Bar::Core> core_;
};

}  // namespace tarnwick_cli::progress
