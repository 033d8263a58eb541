/*
 * Creates, joins and deletes network namespaces by running the `ip` command, and holds the process
 * runner that this rests on. A NetNs owns one named namespace: create() sweeps leftovers, adds the
 * namespace and raises its loopback, link() wires two of them with a veth pair, and the destructor
 * deletes it. An empty name marks an object that owns nothing, which is how a move hands over the
 * duty to delete. Setup failures come back as text in std::expected.
 */
#include "tarnwick_testing/netns.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <tuple>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tarnwick_testing/child_output.hpp"

namespace tarnwick_testing {

namespace {

constexpr const char* kNetnsDir = "/run/netns";
constexpr std::string_view kPrefix = "tw-";

// Shared by the whole process, so concurrent create() calls get different names; with the pid it
// gives names such as tw-4711-0 and tw-4711-1.
std::atomic<unsigned> g_counter{0};

// Deletes namespaces "tw-<pid>-<n>" whose process no longer exists: leftovers of
// a test that crashed before its destructors ran.
void remove_orphans() {
    std::error_code ec;
    // With `ec` a missing directory gives the end iterator instead of an exception, so nothing
    // happens on a host that has no named namespaces yet.
    for (const auto& entry : std::filesystem::directory_iterator(kNetnsDir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kPrefix))
            continue;
        const std::string rest = name.substr(kPrefix.size());
        // For "tw-4711-0", rest is "4711-0" and pid_text becomes "4711"; a name that does not fit
        // this pattern belongs to someone else and is left alone.
        const auto dash = rest.find('-');
        if (dash == std::string::npos || dash == 0)
            continue;
        const std::string pid_text = rest.substr(0, dash);
        // Nine digits at most keep the value below 10^9, which fits a 32-bit pid_t and keeps
        // std::stol from throwing.
        if (pid_text.find_first_not_of("0123456789") != std::string::npos || pid_text.size() > 9)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
        if (pid == ::getpid())
            continue;
        // Signal 0 delivers nothing and only tests for the process. ESRCH alone proves that it is
        // gone; EPERM would mean it runs under another user and still needs its namespace.
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            run_command({"ip", "netns", "delete", name});
    }
}

std::string failure(std::string_view what, const CommandResult& r) {
    return std::string(what) + " (status " + std::to_string(r.status) + "): " + r.output;
}

}  // namespace

bool is_root() {
    return ::geteuid() == 0;
}

std::expected<void, std::string> enter_private_netns() {
    // unshare moves only the calling thread. The loopback of a new namespace starts down, so it is
    // raised by a child that inherits this thread's namespace.
    if (::unshare(CLONE_NEWNET) != 0)
        return std::unexpected(std::string("unshare: ") + std::strerror(errno));
    if (auto lo = run_command({"ip", "link", "set", "lo", "up"}); lo.status != 0)
        return std::unexpected("ip link set lo up: " + lo.output);
    return {};
}

// Blocks until the child has ended. An empty argv returns a default result, and a failed spawn
// leaves status at its default with the reason in output.
CommandResult run_command(const std::vector<std::string>& argv) {
    CommandResult result;
    if (argv.empty())
        return result;
    auto child = spawn_with_output(argv, true);
    if (!child) {
        result.output = child.error();
        return result;
    }
    char chunk[4096];
    for (;;) {
        // The output is read to its end before waitpid, since a child blocked on a full pipe would
        // never exit.
        const ssize_t n = ::read(child->out, chunk, sizeof(chunk));
        if (n > 0) {
            result.output.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(child->out);
    int wstatus = 0;
    while (::waitpid(child->pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit code; -1 makes it fail the callers' `status != 0`
    // test.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return result;
}

std::expected<NetNs, std::string> NetNs::create() {
    remove_orphans();
    std::string name = std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(g_counter++);
    if (auto r = run_command({"ip", "netns", "add", name}); r.status != 0) {
        return std::unexpected(failure("ip netns add " + name, r));
    }
    NetNs ns(std::move(name));  // from here on the destructor cleans up
    if (auto r = ns.exec({"ip", "link", "set", "lo", "up"}); r.status != 0) {
        return std::unexpected(failure("lo up in " + ns.name_, r));
    }
    return ns;
}

NetNs::NetNs(NetNs&& other) noexcept : name_(std::move(other.name_)), links_(other.links_) {
    // A moved-from string has an unspecified value, so it must be cleared, or the source's
    // destructor could delete the namespace that now belongs to this object.
    other.name_.clear();
}

NetNs& NetNs::operator=(NetNs&& other) noexcept {
    // Without this test a self-move would delete the namespace that the object still names.
    if (this != &other) {
        if (!name_.empty())
            run_command({"ip", "netns", "delete", name_});
        name_ = std::move(other.name_);
        links_ = other.links_;
        other.name_.clear();
    }
    return *this;
}

NetNs::~NetNs() {
    if (!name_.empty())
        run_command({"ip", "netns", "delete", name_});
}

CommandResult NetNs::exec(const std::vector<std::string>& argv) const {
    std::vector<std::string> full{"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_command(full);
}

std::expected<std::pair<std::string, std::string>, std::string> NetNs::link(NetNs& peer, std::string_view cidr,
                                                                            std::string_view peer_cidr) {
    // links_ counts the veth devices of one namespace, so names are unique within each: if this
    // one already has a link and the peer is fresh, the pair is veth1 here and veth0 there.
    const std::string mine = "veth" + std::to_string(links_);
    const std::string theirs = "veth" + std::to_string(peer.links_);
    // Both ends are created directly inside their namespaces, so no name is ever
    // taken in the host's namespace.
    if (auto r = exec({"ip", "link", "add", mine, "type", "veth", "peer", "name", theirs, "netns", peer.name_});
        r.status != 0) {
        return std::unexpected(failure("veth " + name_ + "/" + peer.name_, r));
    }
    // Counted once the pair exists and before the addresses are set, so after a failed address
    // step the next link() picks unused names.
    ++links_;
    ++peer.links_;
    for (auto [ns, dev, addr] : {std::tuple{this, mine, cidr}, std::tuple{&peer, theirs, peer_cidr}}) {
        if (auto r = ns->exec({"ip", "addr", "add", std::string(addr), "dev", dev}); r.status != 0) {
            return std::unexpected(failure("address on " + dev + " in " + ns->name_, r));
        }
        if (auto r = ns->exec({"ip", "link", "set", dev, "up"}); r.status != 0) {
            return std::unexpected(failure("up " + dev + " in " + ns->name_, r));
        }
    }
    return std::pair{mine, theirs};
}

// Only the calling thread changes namespace, and nothing here keeps the old one to return to.
std::expected<void, std::string> NetNs::enter_on_this_thread() const {
    const std::string path = std::string(kNetnsDir) + "/" + name_;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected("open " + path + ": " + std::strerror(errno));
    const int rc = ::setns(fd, CLONE_NEWNET);
    // Saved because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0)
        return std::unexpected("setns " + name_ + ": " + std::strerror(err));
    return {};
}

}  // namespace tarnwick_testing
