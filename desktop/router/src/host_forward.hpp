#pragma once
// Acceptance of the forwarded traffic of our devices in the host's own iptables
// FORWARD chains, for both backends.
//
// A container runtime leaves FORWARD with policy DROP, in iptables-nft (nft
// table "ip filter") or in iptables-legacy. An accept in a base chain of ours
// ends only that chain: the other program's FORWARD still runs on the same hook
// and drops. So while forwarding is on, every iptables variant the host uses
// (the iptables backend's own program included) gets chain tw-forward-accept in
// its table filter, jumped to from the END of its FORWARD, holding for each
// device
//
//   -i <dev> -j ACCEPT                                             the device's traffic
//   -o <dev> -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT  its replies
//
// and, in NAT mode, after every device's acceptance (in the variants where the
// host's own rules decide: see drop_variants)
//
//   -o <dev> -j DROP                                               anything else into it
//
// so that the forwarding turned on for the offer makes no router into the
// network for a stranger on the host's links, while what the host's own rules
// accept before the jump (its containers' way out) still passes.
//
// Appended, the jump runs only where the host's own rules (an administrator's,
// a container runtime's user chain) fall through to the policy: what they drop
// stays dropped, and ours accepts only what the policy would have dropped. A
// jump of an earlier version, inserted at the top, is moved to the end.
//
// The rules match the device, not our packet mark: our marking may run after
// the other program's chain (equal hook priorities run newest first).
//
// A variant is used when the host already has its filter table: legacy when
// ip_tables_names lists "filter" (looking any further would load the legacy
// tables), iptables-nft when nft lists chain FORWARD of table ip filter (or,
// where nft cannot say, when iptables-nft's FORWARD drops by policy or holds a
// rule). The iptables backend's own program is always used. A variant whose
// program is not on the host is left out. The programs are looked for beside
// the backend's own program, so a backend over stand-in programs never reaches
// the host's real ones.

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

    // Forwarding on: the chain, the rules of `devices` (their drops with
    // `drop`, no drop without) and the jump at the end of FORWARD, in every
    // variant in use.
    [[nodiscard]] std::expected<void, iptables::Error> open(std::span<const std::string> devices, bool drop) const;
    // A device connected: its rules (its drop with `drop`), in every variant
    // where forwarding is on.
    [[nodiscard]] std::expected<void, iptables::Error> follow(std::string_view dev, bool drop) const;
    // A device disconnected: its rules go from every variant, other devices' stay.
    [[nodiscard]] std::expected<void, iptables::Error> forget(std::string_view dev) const;
    // Forwarding off (also what an earlier run left): jump, rules and chain go.
    [[nodiscard]] std::expected<void, iptables::Error> close() const;
    // A WARN for each nftables table of another program whose forward chain
    // drops by policy or ends with a rule that drops or rejects everything
    // (family ip or inet; iptables-nft's FORWARD is handled above): what it
    // drops, no rule of ours can accept.
    void warn_other_drops() const;

    // The iptables programs of the variants in use (the backend's own too).
    std::vector<std::string> variants() const;
    // True when legacy iptables has table `name` in this namespace.
    static bool legacy_table_loaded(std::string_view name);
    // The nft program beside the backend's program.
    const std::string& nft_program() const { return nft_; }
    // True when `program` is the iptables-legacy beside the backend's program.
    bool is_legacy(const std::string& program) const;

private:

    std::string nft_;
    std::string iptables_nft_;
    std::string iptables_legacy_;
    std::string own_;
};

}  // namespace tarnwick_desktop::router::detail
