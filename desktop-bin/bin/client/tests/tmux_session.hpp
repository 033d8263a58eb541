#pragma once
// A private tmux server (its own socket under a test directory, no user
// configuration) that gives the interactive prompts a real terminal: start a
// shell command in a named session, read the screen, type keys. The server is
// killed when the object goes away.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tarnwick_cli::testing {

class Tmux {
public:
    // `prefix` comes before the server's command line (such as
    // "ip netns exec <name> " to run the sessions in a network namespace).
    explicit Tmux(std::filesystem::path dir, const std::string& prefix = "")
        : dir_(std::move(dir)),
          tmux_(prefix + "env -u TMUX TERM=xterm tmux -S " + (dir_ / "tmux.sock").string() + " -f /dev/null ") {}
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;
    ~Tmux() { (void)std::system((tmux_ + "kill-server 2>/dev/null").c_str()); }

    static bool installed() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

    // Runs `script` (sh, no single quotes) in a detached session of the given size.
    bool start(const std::string& name, const std::string& script, int columns = 120, int rows = 20) {
        return std::system((tmux_ + "new-session -d -s " + name + " -x " + std::to_string(columns) + " -y " +
                            std::to_string(rows) + " '" + script + "'")
                               .c_str()) == 0;
    }
    // The session's screen as text.
    std::string pane(const std::string& name) const {
        const auto file = dir_ / (name + ".pane");
        (void)std::system((tmux_ + "capture-pane -p -t " + name + " > " + file.string()).c_str());
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Key names as send-keys takes them ("Down Space Enter").
    bool keys(const std::string& name, const std::string& keys) {
        return std::system((tmux_ + "send-keys -t " + name + " " + keys).c_str()) == 0;
    }

private:
    std::filesystem::path dir_;
    std::string tmux_;
};

}  // namespace tarnwick_cli::testing
