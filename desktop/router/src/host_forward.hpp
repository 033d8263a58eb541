#pragma once
// Acceptance of the forwarded traffic of our devices in the host's own iptables
// FORWARD chains, for both backends.
//
// A container runtime leaves FORWARD with policy DROP, in iptables-nft (nft
// table "ip filter") or in iptables-legacy. An accept in a base chain of ours
// ends only that chain: the other program's FORWARD still runs on the same hook
// and drops. So while forwarding is on, every iptables variant the host uses
// gets chain tw-forward-accept in its table filter, jumped to from the top of
// its FORWARD, holding for each device
//
//   -i <dev> -j ACCEPT                                             the device's traffic
//   -o <dev> -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT  its replies
//
// The rules match the device, not our packet mark: our marking may run after
// the other program's chain (equal hook priorities run newest first).
//
// A variant is used when the host already has its filter table: legacy when
// ip_tables_names lists "filter" (looking any further would load the legacy
// tables), iptables-nft when nft lists chain FORWARD of table ip filter. The
// variant that is the iptables backend's own program is left out: its FORWARD
// already starts with the jump to tw-forward, which accepts the same traffic
// while forwarding is on (closing looks there too). A variant whose program is not on the host is left
// out too. The programs are looked for beside the backend's own program, so a
// backend over stand-in programs never reaches the host's real ones.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick_desktop/router/errors.hpp"

namespace tarnwick_desktop::router::detail {

class HostForward {
public:
    // `backend_program`: the absolute path of the backend's nft or iptables;
    // `own`: the iptables backend's program (empty for nftables).
    HostForward(std::string_view backend_program, std::string own);

    // Forwarding on: the chain, the rules of `devices` and the jump, in every
    // variant in use.
    [[nodiscard]] std::expected<void, iptables::Error> open(std::span<const std::string> devices) const;
    // A device connected: its rules, in every variant where forwarding is on.
    [[nodiscard]] std::expected<void, iptables::Error> follow(std::string_view dev) const;
    // Forwarding off (also what an earlier run left): jump, rules and chain go.
    [[nodiscard]] std::expected<void, iptables::Error> close() const;
    // A WARN for each nftables table of another program whose forward chain
    // drops by policy or ends with a rule that drops or rejects everything
    // (family ip or inet; iptables-nft's FORWARD is handled above): what it
    // drops, no rule of ours can accept.
    void warn_other_drops() const;

private:
    // The programs of the variants in use; the backend's own left out unless `with_own`.
    std::vector<std::string> variants(bool with_own) const;

    std::string nft_;
    std::string iptables_nft_;
    std::string iptables_legacy_;
    std::string own_;
};

}  // namespace tarnwick_desktop::router::detail
