#pragma once
// Running tarnwick-daemon for a test: inside the test's network namespace and
// a private mount namespace where the test's own directories are bound over
// /var/lib, /var/log, /var/cache and /run, so that nothing of the host's is
// read or changed and the test sees every file the daemon writes. A listener
// stands in for the service manager's notification socket. Every wait is
// bounded. Also the session token a logged-in user hands the daemon.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick_testing/base64url.hpp"

extern char** environ;

namespace tarnwick_testing {

// A session token (unsigned; the daemon reads only its claims) naming user
// `user` of tenant `tenant`.
inline std::string session_token(int tenant = 1, int user = 42) {
    const nlohmann::json claims = {
        {"session_id", "s1"}, {"sub", "u"}, {"tenant_id", tenant}, {"tenant_user_id", user}};
    return base64url(R"({"alg":"none"})") + "." + base64url(claims.dump()) + ".sig";
}

// Sends the stop socket's request (length 8 and the marker); true when written.
inline bool send_stop_request(const std::filesystem::path& socket, const std::array<std::uint8_t, 8>& marker) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return false;
    }
    std::string req{0, 0, 0, 8};
    req.append(reinterpret_cast<const char*>(marker.data()), marker.size());
    const bool ok = ::write(fd, req.data(), req.size()) == 12;
    ::close(fd);
    return ok;
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A new folder /tmp/<prefix>-XXXXXX that every account may enter (mode 0755)
// for a case's daemons and their files; empty when it could not be made.
inline std::filesystem::path make_work_dir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr)
        return {};
    ::chmod(tmpl.c_str(), 0755);
    return tmpl;
}

// The directories bound over the system's: lib (/var/lib), log, cache and run.
struct DaemonRoot {
    std::filesystem::path base, lib, log, cache, run;

    static DaemonRoot create(const std::filesystem::path& parent, const std::string& name) {
        DaemonRoot r;
        r.base = parent / name;
        r.lib = r.base / "lib";
        r.log = r.base / "log";
        r.cache = r.base / "cache";
        r.run = r.base / "run";
        for (const auto& d : {r.lib, r.log, r.cache, r.run})
            std::filesystem::create_directories(d);
        return r;
    }
    std::filesystem::path data() const { return lib / "tarnwick"; }
    std::filesystem::path socket() const { return run / "tarnwick" / "tarnwick.sock"; }
    std::filesystem::path endpoint() const { return cache / "tarnwick" / "endpoint"; }
};

// One unix datagram socket playing the service manager.
class NotifyListener {
public:
    explicit NotifyListener(std::filesystem::path path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        ::unlink(path_.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~NotifyListener() {
        if (fd_ >= 0)
            ::close(fd_);
        ::unlink(path_.c_str());
    }
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Every datagram so far.
    std::vector<std::string> messages() {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
            if (n < 0)
                break;
            messages_.emplace_back(buf, static_cast<std::size_t>(n));
        }
        return messages_;
    }
    bool wait_for(const std::string& datagram, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            for (const auto& m : messages())
                if (m == datagram)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool wait_for_prefix(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            for (const auto& m : messages())
                if (m.starts_with(prefix))
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::vector<std::string> messages_;
};

class DaemonProcess {
public:
    // Starts `program` with `args` in namespace `ns` over `root`; standard
    // output and error go to `log`. `env` is added to the test's environment.
    DaemonProcess(const std::string& ns, const DaemonRoot& root, const std::string& program,
                  const std::vector<std::string>& args, const std::vector<std::string>& env,
                  std::filesystem::path log)
        : log_(std::move(log)) {
        const std::string script = "mount --bind '" + root.lib.string() + "' /var/lib && mount --bind '" +
                                   root.log.string() + "' /var/log && mount --bind '" + root.cache.string() +
                                   "' /var/cache && mount --bind '" + root.run.string() +
                                   "' /run && exec \"$0\" \"$@\"";
        std::vector<std::string> argv{"ip", "netns", "exec", ns, "unshare", "-m", "--propagation", "private",
                                      "sh", "-c", script, program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const std::string key = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const auto& mine : env)
                replaced = replaced || mine.starts_with(key);
            if (!replaced)
                envs.push_back(entry);
        }
        envs.insert(envs.end(), env.begin(), env.end());
        std::vector<char*> raw_env;
        for (auto& e : envs)
            raw_env.push_back(e.data());
        raw_env.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawnp(&pid_, "ip", &actions, nullptr, raw.data(), raw_env.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;
    ~DaemonProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::string log() const { return read_text(log_); }
    bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }
    bool wait_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (log_has(text))
                return true;
            if (exited())
                return log_has(text);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void signal(int sig) const {
        if (pid_ > 0 && !status_)
            ::kill(pid_, sig);
    }
    bool exited() {
        if (status_)
            return true;
        int st = 0;
        if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_)
            status_ = st;
        return status_.has_value();
    }
    // The exit status (or 128 + signal), or nullopt while it still runs after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!exited() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!status_)
            return std::nullopt;
        return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
    }

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace tarnwick_testing
