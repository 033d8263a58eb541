#pragma once
// ControlServerProcess: the control-server program running for a test, directly
// or inside a test's network namespace (`ip netns exec`). start() waits (bounded)
// for its "ready <port>" line; stop() ends it with SIGTERM and gives the requests
// it recorded; the destructor stops it too.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick_testing/child_output.hpp"

namespace tarnwick_testing {

class ControlServerProcess {
public:
    // `program` is the control-server file; `ns` a namespace name or empty; `args`
    // its options without --record (the record goes to `record`). Null when it did
    // not start or did not report ready within 10 s.
    static std::unique_ptr<ControlServerProcess> start(const std::string& program, const std::string& ns,
                                                       std::vector<std::string> args,
                                                       const std::filesystem::path& record) {
        std::vector<std::string> argv;
        if (!ns.empty())
            argv = {"ip", "netns", "exec", ns};
        argv.push_back(program);
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("--record");
        argv.push_back(record.string());
        auto child = spawn_with_output(std::move(argv));
        if (!child)
            return nullptr;
        std::unique_ptr<ControlServerProcess> p(new ControlServerProcess(child->pid, child->out, record));
        std::string line = p->read_line(std::chrono::seconds(10));
        if (line.rfind("ready ", 0) != 0)
            return nullptr;
        p->port_ = static_cast<std::uint16_t>(std::stoul(line.substr(6)));
        return p;
    }

    ControlServerProcess(const ControlServerProcess&) = delete;
    ControlServerProcess& operator=(const ControlServerProcess&) = delete;
    ~ControlServerProcess() { (void)stop(); }

    std::uint16_t port() const { return port_; }
    // Sends `sig` to the program (SIGHUP: read the scenario file again).
    void signal(int sig) const {
        if (pid_ > 0)
            ::kill(pid_, sig);
    }

    // Ends the program and gives its recorded requests, one JSON object each:
    // {"method", "metadata": [[key, value], ...], "body": hex}.
    std::vector<nlohmann::json> stop() {
        if (pid_ < 0)
            return {};
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        ::close(out_);
        pid_ = -1;
        std::vector<nlohmann::json> records;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);)
            records.push_back(nlohmann::json::parse(line, nullptr, false));
        return records;
    }

private:
    ControlServerProcess(pid_t pid, int out, std::filesystem::path record)
        : pid_(pid), out_(out), record_(std::move(record)) {}

    std::string read_line(std::chrono::milliseconds limit) { return tarnwick_testing::read_line(out_, limit); }

    pid_t pid_ = -1;
    int out_ = -1;
    std::filesystem::path record_;
    std::uint16_t port_ = 0;
};

}  // namespace tarnwick_testing
