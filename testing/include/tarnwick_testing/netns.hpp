#pragma once
// NetNs: a private network namespace for one test. The name is unique
// ("tw-<pid>-<n>"), `lo` is up, and the destructor always deletes the namespace
// (with it every veth end inside). Namespaces left behind by a test process that
// died are removed when the next one is created.
//
// run() executes a callable on a fresh thread that has entered the namespace;
// sockets it creates stay in the namespace and may be used from any thread
// afterwards. exec() runs a program inside with `ip netns exec`.
// All of it needs root; tests check is_root() first and skip otherwise.

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnwick_testing {

bool is_root();

struct CommandResult {
    int status = -1;     // exit status, or -1 when the program could not run or was killed
    std::string output;  // standard output and standard error together
};

// Runs argv[0] (looked up in PATH) with its arguments, without a shell.
CommandResult run_command(const std::vector<std::string>& argv);

// Moves the calling thread (in a test program run once per case: the process)
// into a new network namespace of its own and brings `lo` up there; the error
// says which step failed.
[[nodiscard]] std::expected<void, std::string> enter_private_netns();

class NetNs {
public:
    // Creates the namespace and brings `lo` up.
    [[nodiscard]] static std::expected<NetNs, std::string> create();

    NetNs(NetNs&& other) noexcept;
    NetNs& operator=(NetNs&& other) noexcept;
    NetNs(const NetNs&) = delete;
    NetNs& operator=(const NetNs&) = delete;
    ~NetNs();

    const std::string& name() const { return name_; }

    // `ip netns exec <name> argv...`
    CommandResult exec(const std::vector<std::string>& argv) const;

    // Links this namespace with `peer` by a veth pair and gives each end its
    // address (CIDR text, e.g. "198.18.0.1/15") and brings it up. The ends are
    // called "veth<k>" in each namespace, k counting the links of that namespace.
    // Returns the names of this end and of the peer's end.
    [[nodiscard]] std::expected<std::pair<std::string, std::string>, std::string> link(NetNs& peer,
                                                                                       std::string_view cidr,
                                                                                       std::string_view peer_cidr);

    // Calls f() on a new thread inside the namespace and gives its result; an
    // exception thrown by f is rethrown here.
    template <class F>
    [[nodiscard]] std::expected<std::invoke_result_t<F&>, std::string> run(F f) const {
        using R = std::invoke_result_t<F&>;
        std::expected<R, std::string> out = std::unexpected(std::string("not run"));
        std::exception_ptr failure;
        std::thread worker([&] {
            if (auto entered = enter_on_this_thread(); !entered) {
                out = std::unexpected(entered.error());
                return;
            }
            try {
                if constexpr (std::is_void_v<R>) {
                    f();
                    out.emplace();
                } else {
                    out = f();
                }
            } catch (...) {
                failure = std::current_exception();
            }
        });
        worker.join();
        if (failure)
            std::rethrow_exception(failure);
        return out;
    }

private:
    explicit NetNs(std::string name) : name_(std::move(name)) {}
    [[nodiscard]] std::expected<void, std::string> enter_on_this_thread() const;

    std::string name_;
    int links_ = 0;
};

}  // namespace tarnwick_testing
