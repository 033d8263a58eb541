#pragma once
// The host's own reverse-path checks that the exit-node marks cannot satisfy.
//
// While an exit node is in use, table 95's default route leads into the exit
// network's device, so a route lookup of a source beyond the uplink finds that
// device. The usual nftables check, `fib saddr . mark . iif oif missing drop`
// in a prerouting chain at priority mangle + 10, looks the source up with the
// packet's mark, which our chain "mangle-prerouting" (priority -150) has set on
// what arrives for the host from outside the exit network: policy rule 8000
// and those after it then find the uplink. A check that leaves the mark out of
// its lookup, or runs at or before our priority (before connection tracking,
// or at the same priority, where the newer hook runs first and a firewall's
// reload registers its hooks anew), finds the exit node's device and drops
// everything arriving by the uplink.

#include <string_view>

namespace tarnwick_desktop::router::detail {

// A WARN for each base chain of another table on hook prerouting (family ip or
// inet) that reaches, itself or through its jumps, such a check, naming the
// table ("<family> <name>") and the chain. Reads `nft -j list ruleset` with
// the `nft` beside `backend_program`; a host without nftables has nothing to
// name.
void warn_unmarked_reverse_path_checks(std::string_view backend_program);

}  // namespace tarnwick_desktop::router::detail
