/*
 * Builds a test network from Linux network namespaces, with two devices behind NAT routers joined
 * by a public namespace, and runs programs inside such namespaces. NatTopology::create sets up the
 * public side first, because make_site links each router to it. Setup commands go through must,
 * and the first failure ends the setup with an error string. NsProcess runs one program, splits
 * its output into lines that wait_for_line searches, and ends the program in its destructor.
 */
#include "tarnwick_testing/nat_topology.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tarnwick_testing/child_output.hpp"

namespace tarnwick_testing {

namespace {

// The error names the command, the namespace, the status and the output, so a failed setup step
// can be found from the message alone.
std::expected<void, std::string> must(const NetNs& ns, const std::vector<std::string>& argv) {
    const auto r = ns.exec(argv);
    if (r.status == 0)
        return {};
    std::string cmd;
    for (const auto& a : argv)
        cmd += (cmd.empty() ? "" : " ") + a;
    return std::unexpected(cmd + " in " + ns.name() + " (status " + std::to_string(r.status) + "): " + r.output);
}

// Router k (1 or 2) and its device, linked to the public namespace.
std::expected<NatSite, std::string> make_site(NetNs& public_ns, int k) {
    auto router = NetNs::create();
    if (!router)
        return std::unexpected(router.error());
    auto device = NetNs::create();
    if (!device)
        return std::unexpected(device.error());
    const std::string wan_net = "198.18." + std::to_string(k) + ".";
    const std::string lan_net = "198.18." + std::to_string(100 + k) + ".";
    NatSite site{std::move(*router), std::move(*device), lan_net + "2", lan_net + "1", wan_net + "2"};

    auto wan = public_ns.link(site.router, wan_net + "1/24", wan_net + "2/24");
    if (!wan)
        return std::unexpected(wan.error());
    auto lan = site.router.link(site.device, lan_net + "1/24", lan_net + "2/24");
    if (!lan)
        return std::unexpected(lan.error());
    const std::string& wan_dev = wan->second;

    // The commands run in list order: the routes need the addresses set by the links above, and in
    // nft a table must exist before its chains and a chain before its rules. Masquerading gives
    // outgoing packets the router's outer address, so the public namespace needs no route to the
    // inner networks. The entries point into site, which must not be moved before the loop ends.
    for (const auto& [ns, argv] : std::vector<std::pair<NetNs*, std::vector<std::string>>>{
             {&site.device, {"ip", "route", "add", "default", "via", site.router_lan_ip}},
             {&site.router, {"ip", "route", "add", "default", "via", wan_net + "1"}},
             {&site.router, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}},
             {&site.router, {"nft", "add", "table", "ip", "tw_nat"}},
             {&site.router,
              {"nft", "add", "chain", "ip", "tw_nat", "post", "{", "type", "nat", "hook", "postrouting", "priority",
               "100", ";", "}"}},
             {&site.router, {"nft", "add", "rule", "ip", "tw_nat", "post", "oifname", wan_dev, "masquerade"}},
             // Like a home router's firewall: unsolicited packets from outside to
             // the router itself are dropped before their connection is tracked,
             // so they leave no entry behind that would make the NAT pick another
             // port for the device's own later packets to the same sender.
             {&site.router,
              {"nft", "add", "chain", "ip", "tw_nat", "in", "{", "type", "filter", "hook", "input", "priority", "0",
               ";", "}"}},
             {&site.router,
              {"nft", "add", "rule", "ip", "tw_nat", "in", "iifname", wan_dev, "ct", "state", "new", "drop"}},
         }) {
        if (auto ok = must(*ns, argv); !ok)
            return std::unexpected(ok.error());
    }
    return site;
}

}  // namespace

std::expected<NatTopology, std::string> NatTopology::create() {
    auto public_ns = NetNs::create();
    if (!public_ns)
        return std::unexpected(public_ns.error());
    // Forwarding lets the public namespace pass packets between the two routers, whose outer links
    // are separate subnets.
    if (auto ok = must(*public_ns, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}); !ok)
        return std::unexpected(ok.error());
    // As a /32 on lo the service address belongs to neither site's subnet, and both routers reach
    // it through their default route.
    if (auto ok = must(*public_ns, {"ip", "addr", "add", std::string(kServiceIp) + "/32", "dev", "lo"}); !ok)
        return std::unexpected(ok.error());
    auto a = make_site(*public_ns, 1);
    if (!a)
        return std::unexpected(a.error());
    auto b = make_site(*public_ns, 2);
    if (!b)
        return std::unexpected(b.error());
    return NatTopology(std::move(*public_ns), std::move(*a), std::move(*b));
}

std::expected<NsProcess, std::string> NsProcess::start(const NetNs& ns, const std::vector<std::string>& argv) {
    std::vector<std::string> full{"ip", "netns", "exec", ns.name()};
    full.insert(full.end(), argv.begin(), argv.end());
    auto child = spawn_with_output(std::move(full));
    if (!child)
        return std::unexpected(child.error());
    return NsProcess(child->pid, child->out);
}

// The source is left with -1 for both the process and the descriptor, so its destructor neither
// stops the program nor closes the output now owned by the new object.
NsProcess::NsProcess(NsProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      partial_(std::move(other.partial_)),
      lines_(std::move(other.lines_)) {}

NsProcess::~NsProcess() {
    if (pid_ > 0) {
        // `ip netns exec` replaces itself with the program, so this is the program.
        ::kill(pid_, SIGTERM);
        int status = 0;
        // Collects the exit status so that no zombie remains; a signal that interrupts the wait
        // only makes it start again.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (out_fd_ >= 0)
        ::close(out_fd_);
}

// True means that another try is worthwhile, not that a full line has arrived. False means that
// the time ran out or the output has ended.
bool NsProcess::read_some(std::chrono::milliseconds timeout) {
    if (out_fd_ < 0)
        return false;
    pollfd pfd{out_fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    if (ready <= 0)
        return false;
    char chunk[4096];
    const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n <= 0) {
        if (n < 0 && errno == EINTR)
            return true;
        ::close(out_fd_);
        // Marks the output as ended: later calls return at once and the destructor does not close
        // the descriptor again. Text after the last newline stays in partial_ and does not become
        // a line.
        out_fd_ = -1;
        return false;
    }
    partial_.append(chunk, static_cast<std::size_t>(n));
    // A read can end in the middle of a line: "ab\ncd" stores "ab" and keeps "cd" until its
    // newline arrives.
    for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
    }
    return true;
}

std::optional<std::string> NsProcess::wait_for_line(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Starting at zero also finds lines that were read before this call, so asking twice for the
    // same text returns the same line. Within one call each line is searched once.
    std::size_t checked = 0;
    for (;;) {
        for (; checked < lines_.size(); ++checked)
            if (lines_[checked].find(text) != std::string::npos)
                return lines_[checked];
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remaining time is worked out anew in each round, so the timeout limits the whole
        // wait and not each single read. Since the search comes first, a line already stored is
        // found even with a timeout of zero.
        if (left.count() <= 0 || !read_some(left))
            return std::nullopt;
    }
}

}  // namespace tarnwick_testing
