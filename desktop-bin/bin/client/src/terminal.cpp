/*
 * Escapes, measures and colours text for the terminal, draws a spinner line from its own thread,
 * and runs a list picker. The ticker thread and the spinner's callers share its state under one
 * mutex, and each frame replaces the last on the same line. The picker puts the terminal in raw
 * mode, redraws its list in place on standard error, and restores mode and cursor when it returns.
 * The saved mode is kept at file level so that a signal handler can restore it too.
 */
#include "tarnwick_cli/terminal.hpp"

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "tarnwick_identity/utf8.hpp"

namespace tarnwick_cli {

std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto b = static_cast<unsigned char>(text[0]);
        const std::size_t n = tarnwick_identity::utf8::sequence_length(text);
        if (n == 0) {
            out += fmt::format("\\x{:02x}", b);
            text.remove_prefix(1);
            continue;
        }
        if (n == 1) {
            if (b == '\t')
                out += "\\t";
            else if (b == '\r')
                out += "\\r";
            else if (b == '\n')
                out += "\\n";
            else if (b < 0x20 || b == 0x7f)
                out += fmt::format("\\u{{{:x}}}", b);
            else
                out += static_cast<char>(b);
        } else if (n == 2 && b == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[1]));  // C1 control
        } else {
            out.append(text.substr(0, n));
        }
        text.remove_prefix(n);
    }
    return out;
}

namespace {
// A write may take just part of the text, so the loop goes on with the remainder. An interrupted
// write is tried again; another error leaves errno set for the caller's message.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

constexpr std::string_view kFrames[] = {"⠁", "⠂", "⠄", "⡀", "⢀", "⠠", "⠐", "⠈"};
}  // namespace

bool write_stdout(std::string_view text) {
    return write_all(STDOUT_FILENO, text);
}

Result<> print(std::string_view text) {
    if (!write_stdout(text))
        return std::unexpected(Error("standard output closed", {}, Error::Kind::OutputClosed));
    return {};
}

Spinner::Spinner() : Spinner(STDERR_FILENO, ::isatty(STDERR_FILENO) == 1) {}

Spinner::Spinner(int fd, bool shown) : fd_(fd), shown_(shown) {
    if (!shown_)
        return;
    ticker_ = std::thread([this] {
        // The lock is held while drawing and given up only inside wait_for, so a caller's write
        // never lands in the middle of a frame. The predicate ends the wait early once stop_ is
        // set.
        std::unique_lock lock(mu_);
        while (!stop_) {
            draw_locked();
            cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });
            ++frame_;
        }
    });
}

// Joins the ticker first, so no frame can follow the erase. After finish_with_message the line
// holds the final message and stays.
Spinner::~Spinner() {
    stop();
    if (shown_ && !finished_)
        (void)write_all(fd_, "\r\x1b[2K");
}

// May be called more than once: finish_with_message and the destructor both call it, and joinable
// is false after the first join.
void Spinner::stop() {
    {
        // Set under the mutex, so the ticker cannot miss it between testing the predicate and
        // going to sleep. The block ends before join, since the ticker needs the mutex to leave
        // its loop.
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (ticker_.joinable())
        ticker_.join();
}

// The caller holds mu_, which guards frame_ and paused_.
void Spinner::draw_locked() {
    if (paused_)
        return;
    (void)write_all(fd_, fmt::format("\r\x1b[2K{}", kFrames[frame_ % std::size(kFrames)]));
}

void Spinner::println(std::string_view line) {
    if (!shown_)
        return;
    std::lock_guard lock(mu_);
    (void)write_all(fd_, "\r\x1b[2K" + escape_control(line) + "\n");
    if (!stop_)
        draw_locked();
}

void Spinner::pause() {
    if (!shown_)
        return;
    std::lock_guard lock(mu_);
    // The ticker keeps running while paused; draw_locked just returns until resume, so something
    // else can use the line.
    paused_ = true;
    (void)write_all(fd_, "\r\x1b[2K");
}

void Spinner::resume() {
    if (!shown_)
        return;
    std::lock_guard lock(mu_);
    paused_ = false;
    draw_locked();
}

void Spinner::finish_with_message(std::string_view message) {
    stop();
    if (!shown_)
        return;
    finished_ = true;
    (void)write_all(fd_, "\r\x1b[2K" + escape_control(message) + "\n");
}

// The picker.

namespace {

// The terminal whose mode the picker changed, for the signal handlers.
volatile std::sig_atomic_t g_raw_fd = -1;
// The mode before the picker's change, read by both RawMode and the signal handler. There is one
// copy, so just one RawMode may exist at a time.
termios g_saved{};
struct sigaction g_old[3]{};
constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// Undoes the raw mode and shows the cursor, then raises the same signal with its default action,
// so the process ends as if the signal had not been caught. The raised signal stays blocked until
// this handler returns.
void restore_terminal_on_signal(int sig) {
    const int fd = g_raw_fd;
    if (fd >= 0) {
        ::tcsetattr(fd, TCSANOW, &g_saved);
        static constexpr char kShow[] = "\x1b[?25h\r\n";
        (void)!::write(STDERR_FILENO, kShow, sizeof kShow - 1);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

class RawMode {
public:
    // g_saved is filled before g_raw_fd is set, and that before the handlers are installed, so a
    // handler that sees a descriptor also has a mode to put back.
    explicit RawMode(int fd) : fd_(fd) {
        if (::tcgetattr(fd, &g_saved) != 0)
            return;
        termios raw = g_saved;
        // Keys arrive one at a time without echo, and Ctrl-C comes as byte 3 instead of a signal.
        // VMIN 1 with VTIME 0 makes read wait until a byte is there.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        g_raw_fd = fd;
        struct sigaction sa{};
        sa.sa_handler = restore_terminal_on_signal;
        sigemptyset(&sa.sa_mask);
        for (int i = 0; i < 3; ++i)
            ::sigaction(kSignals[i], &sa, &g_old[i]);
        ok_ = ::tcsetattr(fd, TCSANOW, &raw) == 0;
    }
    ~RawMode() {
        if (g_raw_fd >= 0)
            ::tcsetattr(fd_, TCSANOW, &g_saved);
        g_raw_fd = -1;
        for (int i = 0; i < 3; ++i)
            ::sigaction(kSignals[i], &g_old[i], nullptr);
    }
    bool ok() const { return ok_; }

private:
    int fd_;
    bool ok_ = false;
};

enum class Key { Up, Down, Toggle, Confirm, Leave, Interrupt, Other, Failed };

// A byte read after Esc that began a key of its own (Esc typed just before
// an arrow key, say), kept for the next read_key.
int g_pending_byte = -1;

// Returns one key, waiting as long as needed. A kept byte is taken before a new one is read, and
// end of input counts as Failed, like a read error.
Key read_key(int fd) {
    unsigned char c = 0;
    if (g_pending_byte >= 0) {
        c = static_cast<unsigned char>(g_pending_byte);
        g_pending_byte = -1;
    }
    while (c == 0) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n == 1)
            break;
        if (n < 0 && errno == EINTR)
            continue;
        return Key::Failed;
    }
    switch (c) {
        case ' ': return Key::Toggle;
        case '\r':
        case '\n': return Key::Confirm;
        case 'q':
        case 'Q': return Key::Leave;
        case 3: return Key::Interrupt;  // Ctrl-C
        case 'k': return Key::Up;
        case 'j':
        case '\t': return Key::Down;
        case 0x1b: break;
        default: return Key::Other;
    }
    // Esc alone, or the start of a key's escape sequence.
    pollfd p{fd, POLLIN, 0};
    // A terminal sends the bytes of an arrow key together, so 50 ms without another byte is taken
    // to mean that Esc was pressed by itself.
    if (::poll(&p, 1, 50) <= 0)
        return Key::Leave;
    unsigned char seq[2] = {};
    if (::read(fd, &seq[0], 1) != 1)
        return Key::Failed;
    // Arrow keys come as Esc [ A or Esc O A, depending on the terminal's mode. Another byte here
    // is a key of its own: Esc then j returns Leave now and Down on the next call.
    if (seq[0] != '[' && seq[0] != 'O') {
        g_pending_byte = seq[0];
        return Key::Leave;
    }
    if (::read(fd, &seq[1], 1) != 1)
        return Key::Failed;
    if (seq[1] == 'A')
        return Key::Up;
    if (seq[1] == 'B')
        return Key::Down;
    return Key::Other;
}

}  // namespace

namespace {

struct PromptSpec {
    bool multi = true;
    // The caller has already prepared the items, so they are drawn as given; each must still fit
    // the one line that the redraw counts for it.
    bool items_ready = false;
    std::vector<std::size_t> checked;
    // False makes q and Esc do nothing; Ctrl-C still ends the prompt.
    bool leave_keys = true;
};

// No active item, the start of a single choice. Confirm tests for it before using active as an
// index.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The prompts' one loop: multi-choice (boxes, space toggles) or single-choice
// (coloured, no active item until the cursor moves).
Result<std::vector<std::size_t>> run_prompt(std::string_view prompt, const std::vector<std::string>& raw_items,
                                            const PromptSpec& spec) {
    if (::isatty(STDERR_FILENO) != 1)
        return std::unexpected(Error("IO error: not a terminal", {"not a terminal"}, Error::Kind::NoTerminal));
    if (raw_items.empty())
        return std::unexpected(Error(spec.multi ? "Empty list of items given to `MultiSelect`"
                                                : "Empty list of items given to `Select`"));
    // Drops a byte kept by an earlier prompt, which would otherwise act as this prompt's first
    // key.
    g_pending_byte = -1;
    std::vector<std::string> items;
    for (const auto& item : raw_items)
        items.push_back(spec.items_ready ? item : escape_control(item));
    const std::string shown_prompt = escape_control(prompt);
    int in = STDIN_FILENO;
    int opened = -1;
    if (::isatty(STDIN_FILENO) != 1) {
        opened = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);
        if (opened < 0)
            return std::unexpected(Error("IO error: cannot open the terminal", {std::strerror(errno)}));
        in = opened;
    }
    // Declared before raw and show_cursor, so it is destroyed after them: the cursor comes back,
    // then the mode, and then the descriptor that the mode was set on is closed.
    struct Close {
        int fd;
        ~Close() {
            if (fd >= 0)
                ::close(fd);
        }
    } close_opened{opened};

    RawMode raw(in);
    if (!raw.ok())
        return std::unexpected(Error("IO error: cannot set the terminal mode", {std::strerror(errno)}));
    const int out = STDERR_FILENO;
    std::vector<bool> chosen(items.size(), false);
    for (std::size_t i : spec.checked) {
        if (i < items.size())
            chosen[i] = true;
    }
    std::size_t active = spec.multi ? 0 : kNone;
    std::size_t drawn = 0;  // lines on screen below the first
    // Moves up to the prompt line and erases from there down. With 3 items drawn it goes up 3
    // lines; before the first draw it stays on its line, so earlier output is kept.
    auto clear = [&] {
        std::string s = "\r";
        if (drawn > 0)
            s += fmt::format("\x1b[{}A", drawn);
        s += "\x1b[J";
        return s;
    };
    auto head = [&] {
        if (spec.multi)
            return shown_prompt + ":";
        return paint(true, {"33"}, "?") + " " + paint(true, {"1"}, shown_prompt) + " " + paint(true, {"90"}, "›");
    };
    auto draw = [&] {
        std::string s = clear() + head();
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (spec.multi)
                s += fmt::format("\r\n{} [{}] {}", i == active ? ">" : " ", chosen[i] ? "x" : " ", items[i]);
            else if (i == active)
                s += "\r\n" + paint(true, {"32"}, "❯") + " " + paint(true, {"36"}, items[i]);
            else
                s += "\r\n  " + items[i];
        }
        drawn = items.size();
        return write_all(out, s);
    };
    struct ShowCursor {
        int fd;
        ~ShowCursor() { (void)write_all(fd, "\x1b[?25h"); }
    } show_cursor{out};
    if (!write_all(out, "\x1b[?25l") || !draw())
        return std::unexpected(Error("IO error: cannot write to the terminal", {std::strerror(errno)}));
    while (true) {
        Key k = read_key(in);
        // Space has nothing to toggle in a single choice, so it confirms.
        if (!spec.multi && k == Key::Toggle)
            k = Key::Confirm;
        if (k == Key::Leave && !spec.leave_keys)
            k = Key::Other;
        switch (k) {
            case Key::Up:
                // Both directions wrap round. With 3 items, Up from 0 or from no item goes to 2,
                // and Down from 2 goes to 0.
                active = (active == kNone || active == 0) ? items.size() - 1 : active - 1;
                break;
            case Key::Down: active = active == kNone ? 0 : (active + 1) % items.size(); break;
            case Key::Toggle: chosen[active] = !chosen[active]; break;
            case Key::Confirm: {
                if (!spec.multi) {
                    // Nothing is active yet, so the key is ignored; continue goes back to the next
                    // read without a redraw.
                    if (active == kNone)
                        continue;
                    (void)write_all(out, clear() + paint(true, {"32"}, "✔") + " " + paint(true, {"1"}, shown_prompt) +
                                             " " + paint(true, {"90"}, "·") + " " + paint(true, {"32"}, items[active]) +
                                             "\r\n");
                    return std::vector<std::size_t>{active};
                }
                // Indexes come out in list order, not in the order of toggling, and an empty
                // choice is a valid answer.
                std::vector<std::size_t> picked;
                std::string shown;
                for (std::size_t i = 0; i < items.size(); ++i) {
                    if (!chosen[i])
                        continue;
                    picked.push_back(i);
                    shown += (shown.empty() ? "" : ", ") + items[i];
                }
                (void)write_all(out, clear() + shown_prompt + ": " + shown + "\r\n");
                return picked;
            }
            case Key::Leave:
                (void)write_all(out, clear());
                return std::unexpected(Error("the selection was left without a choice"));
            case Key::Interrupt:
                (void)write_all(out, clear());
                return std::unexpected(Error("interrupted"));
            case Key::Failed:
                (void)write_all(out, clear());
                return std::unexpected(Error("IO error: cannot read from the terminal", {std::strerror(errno)}));
            case Key::Other: continue;
        }
        if (!draw())
            return std::unexpected(Error("IO error: cannot write to the terminal", {std::strerror(errno)}));
    }
}

// Column widths through the C library's tables for UTF-8, whatever the
// program's own locale.
locale_t utf8_locale() {
    // Made once and kept for the life of the process. It is null if the locale cannot be made, and
    // display_width then counts one column for each character beyond ASCII.
    static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

Result<std::vector<std::size_t>> multi_select(std::string_view prompt, const std::vector<std::string>& items) {
    return run_prompt(prompt, items, PromptSpec{});
}

Result<std::vector<std::size_t>> multi_select_with(std::string_view prompt, const std::vector<std::string>& items,
                                                   const PickerOptions& options) {
    return run_prompt(prompt, items, PromptSpec{true, options.items_ready, options.checked, options.leave_keys});
}

Result<std::size_t> select_one(std::string_view prompt, const std::vector<std::string>& items) {
    auto picked = run_prompt(prompt, items, PromptSpec{false, false, {}, false});
    if (!picked)
        return std::unexpected(std::move(picked.error()));
    return picked->front();
}

// Colours need a terminal, no non-empty NO_COLOR, and a TERM other than dumb; an unset TERM still
// gives colours.
bool stdout_colours() {
    if (::isatty(STDOUT_FILENO) != 1)
        return false;
    if (const char* no = std::getenv("NO_COLOR"); no != nullptr && *no != '\0')
        return false;
    const char* term = std::getenv("TERM");
    return term == nullptr || std::string_view(term) != "dumb";
}

// Each code becomes its own escape and the end resets them together, so painted pieces are joined
// side by side rather than nested: an inner reset would end the outer colour.
std::string paint(bool on, std::initializer_list<std::string_view> codes, std::string_view text) {
    if (!on)
        return std::string(text);
    std::string out;
    for (auto code : codes)
        out += fmt::format("\x1b[{}m", code);
    out += text;
    out += "\x1b[0m";
    return out;
}

std::size_t display_width(std::string_view text) {
    const locale_t loc = utf8_locale();
    std::size_t width = 0;
    while (!text.empty()) {
        const auto b = static_cast<unsigned char>(text[0]);
        if (b == 0x1b && text.size() > 1 && text[1] == '[') {
            // CSI: parameters and intermediates up to a final byte 0x40-0x7e.
            std::size_t i = 2;
            while (i < text.size() && (static_cast<unsigned char>(text[i]) < 0x40 ||
                                       static_cast<unsigned char>(text[i]) > 0x7e))
                ++i;
            // The minimum covers a sequence cut off before its final byte, which swallows the rest
            // of the text.
            text.remove_prefix(std::min(i + 1, text.size()));
            continue;
        }
        const std::size_t n = tarnwick_identity::utf8::sequence_length(text);
        if (n <= 1) {
            width += (n == 1 && (b < 0x20 || b == 0x7f)) ? 0 : 1;
            text.remove_prefix(1);
            continue;
        }
        // Takes the payload bits of the first byte, then 6 from each following byte. For c3 a9, n
        // is 2 and the mask is 1f, which leaves 3; shifted by 6 that is c0, and 29 from the second
        // byte makes it e9.
        std::uint32_t cp = b & (0xff >> (n + 1));
        for (std::size_t i = 1; i < n; ++i)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3f);
        int w = 1;
        if (loc != static_cast<locale_t>(nullptr)) {
            // uselocale changes this thread's locale alone, and the old one is put back right
            // after the call.
            const locale_t old = ::uselocale(loc);
            w = ::wcwidth(static_cast<wchar_t>(cp));
            ::uselocale(old);
        }
        // wcwidth gives 0 for combining marks, 2 for wide characters and -1 for what it holds
        // unprintable, which is counted as 1.
        width += w < 0 ? 1 : static_cast<std::size_t>(w);
        text.remove_prefix(n);
    }
    return width;
}

std::string pad_visible(std::string_view text, std::size_t columns) {
    std::string out(text);
    const std::size_t w = display_width(text);
    if (w < columns)
        out.append(columns - w, ' ');
    return out;
}

}  // namespace tarnwick_cli
