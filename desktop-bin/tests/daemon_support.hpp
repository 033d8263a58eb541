// Shared pieces of the daemon tests: injected directories, a recording
// netfilter backend, fake host programs and a notification-socket listener.
#pragma once

#include "crash_report/crash_report.hpp"
#include "runtime/runtime.hpp"
#include "tarnwick/daemon.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace daemon_test {

namespace fs = std::filesystem;

template <class T>
runtime::Task<void> keep(runtime::Task<T> op, std::shared_ptr<std::optional<T>> out) {
    auto result = co_await std::move(op);
    out->emplace(std::move(result));
}

// Runs `op` as an API request does: in a task with a crash-reporting hub of
// its own, so that its spans follow it across its waits.
template <class T>
T run_as_request(runtime::Runtime& rt, runtime::Task<T> op) {
    auto out = std::make_shared<std::optional<T>>();
    auto task = crash_report::spawn_with_hub(rt.executor(), keep(std::move(op), out));
    rt.block_on(task.join());
    return std::move(**out);
}

// A private directory tree with the daemon's three directories in it.
struct TempDirs {
    TempDirs() {
        char tmpl[] = "/tmp/tarnwick-daemon-XXXXXX";
        root = ::mkdtemp(tmpl);
        dirs = dir::Dir(root / "data", root / "log", root / "cache");
        fs::create_directories(dirs.data_dir());
    }
    ~TempDirs() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    TempDirs(const TempDirs&) = delete;
    TempDirs& operator=(const TempDirs&) = delete;

    fs::path data(std::string_view name) const { return dirs.data_dir() / name; }
    fs::path root;
    dir::Dir dirs;
};

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void put(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

inline mode_t mode_of(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// A netfilter backend that only records what it was asked; the operations
// named in fail() answer with an nft error instead.
class RecordingNetfilter final : public tarnwick_desktop::router::Netfilter {
public:
    using R = std::expected<void, tarnwick_desktop::router::NetfilterError>;

    R init() override { return note("init"); }
    R setup(std::string_view dev) override { return note("setup " + std::string(dev)); }
    R release(std::string_view dev) override { return note("release " + std::string(dev)); }
    R enable_forwarding() override { return note("enable_forwarding"); }
    R enable_routing() override { return note("enable_routing"); }
    R disable_forwarding() override { return note("disable_forwarding"); }
    R use_exit_node(std::string_view dev) override { return note("use_exit_node " + std::string(dev)); }
    R disable_exit_node() override { return note("disable_exit_node"); }
    R remove_all() override { return note("remove_all"); }
    R enable_port_forwarding() override { return note("enable_port_forwarding"); }
    R set_port_forwarding(tarnwick_desktop::router::Protocol, std::uint16_t,
                          std::span<const tarnwick_desktop::router::SocketAddr>) override {
        return note("set_port_forwarding");
    }
    std::expected<std::vector<std::uint16_t>, tarnwick_desktop::router::NetfilterError> list_port_forwarding(
        tarnwick_desktop::router::Protocol) override {
        return std::vector<std::uint16_t>{};
    }
    R remove_port_forwarding(tarnwick_desktop::router::Protocol, std::uint16_t) override {
        return note("remove_port_forwarding");
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Every later call of `operation` ("disable_forwarding", "setup", ...) fails.
    void fail(std::string operation) {
        std::lock_guard lock(mutex_);
        failing_.push_back(std::move(operation));
    }

private:
    R note(std::string call) {
        std::lock_guard lock(mutex_);
        const std::string operation = call.substr(0, call.find(' '));
        calls_.push_back(std::move(call));
        for (const auto& f : failing_)
            if (f == operation)
                return std::unexpected(tarnwick_desktop::router::NetfilterError::Nft(
                    {tarnwick_desktop::router::nft::Error::Kind::Unsuccessful,
                     std::string(tarnwick_desktop::router::nft::kApplyingRuleset)}));
        return {};
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::string> failing_;
};

// A fake program: a shell script that appends its arguments to "<name>.log"
// and then runs `body`.
inline std::string fake_program(const fs::path& dir, const std::string& name, const std::string& body) {
    const fs::path file = dir / name;
    std::ofstream out(file);
    out << "#!/bin/sh\necho \"$*\" >> '" << (dir / (name + ".log")).string() << "'\n" << body << "\n";
    out.close();
    ::chmod(file.c_str(), 0700);
    return file.string();
}

inline std::vector<std::string> runs(const fs::path& dir, const std::string& name) {
    std::ifstream in(dir / (name + ".log"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A datagram socket standing in for the service manager: NOTIFY_SOCKET names
// it while the object lives.
class NotifyListener {
public:
    explicit NotifyListener(const fs::path& dir) : path_(dir / "notify.sock") {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        (void)::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    }
    ~NotifyListener() {
        ::unsetenv("NOTIFY_SOCKET");
        ::close(fd_);
    }
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;

    // Every datagram received so far.
    std::vector<std::string> received() {
        std::vector<std::string> out;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0)
                break;
            out.emplace_back(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    fs::path path_;
    int fd_ = -1;
};

}  // namespace daemon_test
