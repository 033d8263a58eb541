#pragma once
// The choice of address for the control channel when its host has addresses of
// both families. gRPC takes one family per target and dials its addresses one
// after another, so a dead address of the first family would hold the channel
// while a working one of the other family waits. The families are raced here
// with plain TCP connections instead (Happy Eyeballs, RFC 6555), and the channel
// is given the address that connected first.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace tarnwick_config::detail {

// How long the first family has on its own before the other one starts.
inline constexpr std::chrono::milliseconds kFamilyFallbackDelay{300};

// Called with each test connection's socket before it connects (the channel
// passes its connector's socket options, so that a test connection takes the
// route the channel's own will); false gives the address up as failed.
using PrepareSocket = std::function<bool(int fd)>;

// Tries the addresses of the first address's family one after another (no time
// limit per attempt: the caller's deadline bounds it); the other family's
// addresses start `fallback` later, or at once when the first family has run
// out, and the first TCP connection made wins. The test connection is closed and
// the winner's address given; with no connection, the last failure's text.
[[nodiscard]] runtime::Task<std::expected<boost::asio::ip::address, std::string>> race_families(
    std::vector<boost::asio::ip::address> addresses, std::uint16_t port,
    runtime::Duration fallback = kFamilyFallbackDelay, PrepareSocket prepare = {});

// True when `addresses` holds both IPv4 and IPv6 addresses.
[[nodiscard]] bool has_both_families(const std::vector<boost::asio::ip::address>& addresses);

}  // namespace tarnwick_config::detail
