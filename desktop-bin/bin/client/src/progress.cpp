/*
 * Draws progress lines on a terminal and redraws them in place. MultiProgress and its Bars share
 * one Core; a Bar is a pointer to it plus the index of its line, which stays valid because lines
 * are only ever appended. The Bar's setters go through `Core::change`, which locks, alters the
 * State and redraws all lines. `render` turns a Style's template and a State into text without any
 * output of its own.
 */
#include "tarnwick_cli/progress.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <mutex>
#include <vector>

namespace tarnwick_cli::progress {

namespace {

using Clock = std::chrono::steady_clock;

// The spinner cycles through the first eight entries; the last, a blank, is shown once the bar has
// finished.
constexpr std::array<std::string_view, 9> kTicks{"⠁", "⠂", "⠄", "⡀", "⢀", "⠠", "⠐", "⠈", " "};

// An unknown or empty name gives an empty code, and `paint` then leaves the text uncoloured.
std::string_view ansi(std::string_view colour) {
    if (colour == "black") return "30";
    if (colour == "red") return "31";
    if (colour == "green") return "32";
    if (colour == "yellow") return "33";
    if (colour == "blue") return "34";
    if (colour == "magenta") return "35";
    if (colour == "cyan") return "36";
    if (colour == "white") return "37";
    return "";
}

std::string paint(std::string_view text, std::string_view colour, bool on) {
    const auto code = ansi(colour);
    if (!on || code.empty() || text.empty())
        return std::string(text);
    return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

// UTF-8 code points, each as its text (the bar's characters may be wider than a byte).
std::vector<std::string> code_points(std::string_view s) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.size();) {
        // The lead byte tells the length, so "█░" splits into two entries of three bytes each. A
        // sequence cut off at the end is taken as it is, since `substr` stops at the end of the
        // text.
        std::size_t n = 1;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0xf0) n = 4;
        else if (c >= 0xe0) n = 3;
        else if (c >= 0xc0) n = 2;
        out.emplace_back(s.substr(i, n));
        i += n;
    }
    return out;
}

std::string human_duration(double seconds) {
    // Rounded to whole seconds first, then cut down to the largest unit that fits: 59.6 gives 1m,
    // and 3599 gives 59m.
    const auto s = static_cast<std::uint64_t>(std::llround(std::max(0.0, seconds)));
    if (s < 60)
        return fmt::format("{}s", s);
    if (s < 3600)
        return fmt::format("{}m", s / 60);
    if (s < 86400)
        return fmt::format("{}h", s / 3600);
    return fmt::format("{}d", s / 86400);
}

std::string bar(const Style& style, const State& st, std::size_t width, std::string_view colour,
                std::string_view alt, bool on) {
    auto chars = code_points(style.chars.empty() ? "█░" : style.chars);
    const std::string fill = chars.front();
    const std::string head = chars.size() >= 3 ? chars[1] : "";
    const std::string rest = chars.back();
    // A length of 0 counts as full, which also avoids dividing by zero. The cap at 1.0 is needed
    // because `inc` can push `pos` past `len`, and `width - filled` would then wrap around.
    const double fraction =
        st.finished || st.len == 0 ? 1.0 : std::min(1.0, static_cast<double>(st.pos) / static_cast<double>(st.len));
    const auto filled = static_cast<std::size_t>(fraction * static_cast<double>(width));
    std::string done;
    for (std::size_t i = 0; i < filled; ++i)
        done += fill;
    std::string todo;
    std::size_t left = width - filled;
    // The head takes one of the unfilled cells, so the total stays at `width`. With the characters
    // "=> ", position 5 of 20 and width 20, this gives five "=", one ">" and 14 spaces. A full bar
    // has no head.
    if (left > 0 && !head.empty()) {
        done += head;
        --left;
    }
    for (std::size_t i = 0; i < left; ++i)
        todo += rest;
    return paint(done, colour, on) + paint(todo, alt, on);
}

}  // namespace

std::string human_bytes(std::uint64_t n) {
    static constexpr std::array<std::string_view, 6> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (n < 1024)
        return fmt::format("{} B", n);
    double v = static_cast<double>(n);
    std::size_t u = 0;
    v /= 1024;
    // Stops at EiB, the last unit; the largest 64-bit value is about 16 of those. As an example,
    // 1536 gives 1.50 KiB.
    while (v >= 1024 && u + 1 < kUnits.size()) {
        v /= 1024;
        ++u;
    }
    return fmt::format("{:.2f} {}", v, kUnits[u]);
}

// A placeholder has the form {key:width.colour/alt}, where all but the key may be left out, and
// doubled braces stand for single ones. An unknown key yields empty text, padded to its width.
std::string render(const Style& style, const State& st, bool colour) {
    std::string out;
    std::string_view t = style.tmpl;
    std::size_t i = 0;
    while (i < t.size()) {
        const char c = t[i];
        if (c == '{' && i + 1 < t.size() && t[i + 1] == '{') {
            out += '{';
            i += 2;
            continue;
        }
        if (c == '}' && i + 1 < t.size() && t[i + 1] == '}') {
            out += '}';
            i += 2;
            continue;
        }
        if (c != '{') {
            out += c;
            ++i;
            continue;
        }
        const auto close = t.find('}', i);
        // A brace that is never closed is copied as plain text together with all that follows it.
        if (close == std::string_view::npos) {
            out += t.substr(i);
            break;
        }
        std::string_view spec = t.substr(i + 1, close - i - 1);
        i = close + 1;
        std::string_view key = spec;
        std::size_t width = 0;
        std::string_view colour_name;
        std::string_view alt;
        // For {bar:40.cyan/blue} the key is bar, the width 40, the colour cyan and the second
        // colour blue. Without a slash the whole rest is the colour.
        if (const auto colon = spec.find(':'); colon != std::string_view::npos) {
            key = spec.substr(0, colon);
            std::string_view rest = spec.substr(colon + 1);
            while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
                width = width * 10 + static_cast<std::size_t>(rest.front() - '0');
                rest.remove_prefix(1);
            }
            if (!rest.empty() && rest.front() == '.') {
                rest.remove_prefix(1);
                const auto slash = rest.find('/');
                colour_name = rest.substr(0, slash);
                if (slash != std::string_view::npos)
                    alt = rest.substr(slash + 1);
            }
        }
        if (key == "bar") {
            out += bar(style, st, width == 0 ? 20 : width, colour_name, alt, colour);
            continue;
        }
        std::string value;
        if (key == "prefix")
            value = st.prefix;
        else if (key == "msg")
            value = st.msg;
        else if (key == "spinner")
            value = st.finished ? std::string(kTicks.back()) : std::string(kTicks[st.tick % (kTicks.size() - 1)]);
        else if (key == "pos")
            value = std::to_string(st.pos);
        else if (key == "len")
            value = std::to_string(st.len);
        else if (key == "bytes")
            value = human_bytes(st.pos);
        else if (key == "total_bytes")
            value = human_bytes(st.len);
        else if (key == "eta") {
            double eta = 0;
            // Assumes that the rest goes at the average speed so far: 25 of 100 after 10 s leaves
            // 10 * 75 / 25 = 30 s. Before the first progress, and once finished, it shows 0s.
            if (st.pos > 0 && st.len > st.pos && !st.finished)
                eta = st.elapsed.count() * static_cast<double>(st.len - st.pos) / static_cast<double>(st.pos);
            value = human_duration(eta);
        }
        // Pads on the right and never cuts. This happens before painting, so the escape codes do
        // not count as width.
        if (width > value.size())
            value += std::string(width - value.size(), ' ');
        out += paint(value, colour_name, colour);
    }
    return out;
}

// Held by shared_ptr, so a Bar keeps working after its MultiProgress is gone. `mu` guards the
// lines and the drawing state; `snapshot`, `text` and `draw` expect the caller to hold it and must
// not lock it themselves, as std::mutex is not recursive.
struct Bar::Core {
    struct Line {
        Style style;
        State state;
        Clock::time_point started;
    };
    int fd;
    bool shown;
    bool colour;
    mutable std::mutex mu;
    std::vector<Line> lines;
    // Lines now on the screen, which is how far the next redraw must move the cursor up.
    std::size_t drawn = 0;
    Clock::time_point last_draw{};

    State snapshot(std::size_t i) const {
        State s = lines[i].state;
        s.elapsed = Clock::now() - lines[i].started;
        return s;
    }
    std::string text() const {
        std::string out;
        for (std::size_t i = 0; i < lines.size(); ++i)
            out += render(lines[i].style, snapshot(i), colour) + "\n";
        return out;
    }
    // Redraws every line in place; `force` skips the rate limit.
    void draw(bool force) {
        if (!shown)
            return;
        const auto now = Clock::now();
        // At most one unforced redraw in 50 ms. A change that is skipped here stays in the State
        // and shows up in the next draw.
        if (!force && now - last_draw < std::chrono::milliseconds(50))
            return;
        last_draw = now;
        std::string out;
        // Skipped on the first draw, because terminals take a count of 0 as 1 and would move up
        // over foreign output.
        if (drawn > 0)
            out += fmt::format("\x1b[{}A", drawn);
        for (std::size_t i = 0; i < lines.size(); ++i)
            out += "\r\x1b[2K" + render(lines[i].style, snapshot(i), colour) + "\n";
        drawn = lines.size();
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
            // A short write goes on where it stopped; an error gives up the rest of this frame
            // without telling the caller.
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }
    // The tick advances with each change, even when the redraw is skipped, so the spinner moves
    // with the work and not with time.
    template <class F>
    void change(std::size_t i, bool force, F&& f) {
        std::lock_guard lock(mu);
        f(lines[i].state);
        ++lines[i].state.tick;
        draw(force);
    }
};

void Bar::set_length(std::uint64_t len) {
    core_->change(index_, true, [&](State& s) { s.len = len; });
}
// The one setter that does not force a redraw, since it may be called very often.
void Bar::inc(std::uint64_t n) {
    core_->change(index_, false, [&](State& s) { s.pos += n; });
}
void Bar::set_prefix(std::string prefix) {
    core_->change(index_, true, [&](State& s) { s.prefix = std::move(prefix); });
}
void Bar::set_message(std::string msg) {
    core_->change(index_, true, [&](State& s) { s.msg = std::move(msg); });
}
// Raises `pos` to `len` but never lowers it: 120 of 100 stays 120.
void Bar::finish() {
    core_->change(index_, true, [&](State& s) {
        s.pos = std::max(s.pos, s.len);
        s.finished = true;
    });
}
void Bar::finish_with_message(std::string msg) {
    core_->change(index_, true, [&](State& s) {
        s.msg = std::move(msg);
        s.pos = std::max(s.pos, s.len);
        s.finished = true;
    });
}
State Bar::state() const {
    std::lock_guard lock(core_->mu);
    return core_->lines[index_].state;
}

MultiProgress::MultiProgress(int fd, bool shown, bool colour) : core_(std::make_shared<Bar::Core>()) {
    core_->fd = fd;
    core_->shown = shown;
    core_->colour = colour;
}

// Without a terminal on stderr nothing is drawn, so redirected output gets no escape codes.
MultiProgress MultiProgress::on_stderr() {
    const bool tty = ::isatty(STDERR_FILENO) == 1;
    return MultiProgress(STDERR_FILENO, tty, tty);
}

// The descriptor -1 is never written to, because `draw` returns early when not shown; `lines`
// still gives the text.
MultiProgress MultiProgress::hidden() {
    return MultiProgress(-1, false, false);
}

Bar MultiProgress::add(Style style, std::uint64_t len) {
    std::lock_guard lock(core_->mu);
    State st;
    st.len = len;
    // The clock for the ETA starts when the bar is added, not at its first progress.
    core_->lines.push_back(Bar::Core::Line{std::move(style), st, Clock::now()});
    Bar b;
    b.core_ = core_;
    b.index_ = core_->lines.size() - 1;
    core_->draw(true);
    return b;
}

std::string MultiProgress::lines() const {
    std::lock_guard lock(core_->mu);
    return core_->text();
}

}  // namespace tarnwick_cli::progress
