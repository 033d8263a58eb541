#pragma once
// NatTopology: two devices behind their own NAT routers on a shared "public"
// network, built from NetNs namespaces, for tests of server-reflexive and
// direct paths. Everything is removed when the topology is destroyed, whether
// the test passed or not (each NetNs deletes its namespace).
//
//   device A 198.18.101.2 ── 198.18.101.1 router A 198.18.1.2 ── 198.18.1.1 ┐
//                                                                           public (198.18.0.1 on lo)
//   device B 198.18.102.2 ── 198.18.102.1 router B 198.18.2.2 ── 198.18.2.1 ┘
//
// Each router forwards and masquerades (nftables) what leaves through its public
// link, so the device is seen from the public side at the router's public
// address (the NAT's mapped address; Linux keeps the source port when it can),
// and drops unsolicited packets from outside to itself before they are tracked.
// The public namespace forwards between the routers and carries the service
// address 198.18.0.1, where fake relays and the fake P2P server listen. Devices
// reach the public side and each other's routers; nothing from outside reaches
// a device unless the device sent there first.
//
// NsProcess runs a fixture program (a fake server) in the background inside a
// namespace and collects its standard output lines.
//
// All of it needs root; tests check is_root() first and skip otherwise.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick_testing/netns.hpp"

namespace tarnwick_testing {

struct NatSite {
    NetNs router;
    NetNs device;
    std::string device_ip;         // the device's host address, e.g. "198.18.101.2"
    std::string router_lan_ip;     // the device's gateway, e.g. "198.18.101.1"
    std::string router_public_ip;  // where the device is seen from outside, e.g. "198.18.1.2"
};

class NatTopology {
public:
    // The public namespace's service address (on its lo).
    static constexpr std::string_view kServiceIp = "198.18.0.1";

    static std::expected<NatTopology, std::string> create();

    NetNs& public_ns() { return public_; }
    NatSite& a() { return a_; }
    NatSite& b() { return b_; }

private:
    NatTopology(NetNs public_ns, NatSite a, NatSite b)
        : public_(std::move(public_ns)), a_(std::move(a)), b_(std::move(b)) {}

    NetNs public_;
    NatSite a_;
    NatSite b_;
};

class NsProcess {
public:
    // Starts argv inside `ns` (`ip netns exec`), standard output to a pipe that
    // this object reads; standard error is inherited.
    static std::expected<NsProcess, std::string> start(const NetNs& ns, const std::vector<std::string>& argv);

    NsProcess(NsProcess&& other) noexcept;
    NsProcess& operator=(NsProcess&& other) = delete;
    NsProcess(const NsProcess&) = delete;
    NsProcess& operator=(const NsProcess&) = delete;
    // Ends the program (SIGTERM) unless it has ended, and reaps it.
    ~NsProcess();

    // The first line containing `text`, among those read before or arriving
    // within `timeout`; none when the program closes its output or time is up.
    std::optional<std::string> wait_for_line(std::string_view text, std::chrono::milliseconds timeout);
    // The complete lines read so far.
    const std::vector<std::string>& lines() const { return lines_; }

private:
    NsProcess(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
    // Reads what is there within `timeout`; false at the end of the output or on timeout.
    bool read_some(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
};

}  // namespace tarnwick_testing
