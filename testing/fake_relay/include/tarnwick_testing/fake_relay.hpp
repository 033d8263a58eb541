#pragma once
// FakeRelayProcess: a running fake-relay program inside a test's network
// namespace. start() waits (bounded) for its "ready" line; stop() ends it with
// SIGTERM and gives its counter line; the destructor stops it too.

#include "tarnwick_testing/build_tree.hpp"
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tarnwick_testing/netns.hpp"
#include "tarnwick_testing/child_output.hpp"

namespace tarnwick_testing {

class FakeRelayProcess {
public:
    // `args` are fake-relay's options (--listen, --orb-id, ...); null when it
    // did not start or did not report ready within 5 s.
    static std::unique_ptr<FakeRelayProcess> start(const NetNs& ns, const std::vector<std::string>& args) {
        std::vector<std::string> argv{"ip", "netns", "exec", ns.name(), build_file(TARNWICK_FAKE_RELAY)};
        argv.insert(argv.end(), args.begin(), args.end());
        auto child = spawn_with_output(std::move(argv));
        if (!child)
            return nullptr;
        std::unique_ptr<FakeRelayProcess> relay(new FakeRelayProcess(child->pid, child->out));
        if (relay->read_line(std::chrono::seconds(5)).rfind("ready ", 0) != 0)
            return nullptr;
        return relay;
    }

    FakeRelayProcess(const FakeRelayProcess&) = delete;
    FakeRelayProcess& operator=(const FakeRelayProcess&) = delete;
    ~FakeRelayProcess() { (void)stop(); }

    // Ends the process and gives its last line:
    // "handshakes=N replies=N invalid=N lost=N forwarded=N unroutable=N".
    std::string stop() {
        if (pid_ < 0)
            return {};
        ::kill(pid_, SIGTERM);
        std::string last = read_line(std::chrono::seconds(5));
        ::waitpid(pid_, nullptr, 0);
        ::close(out_);
        pid_ = -1;
        return last;
    }

private:
    FakeRelayProcess(pid_t pid, int out) : pid_(pid), out_(out) {}

    std::string read_line(std::chrono::milliseconds limit) { return tarnwick_testing::read_line(out_, limit); }

    pid_t pid_ = -1;
    int out_ = -1;
};

}  // namespace tarnwick_testing
