#pragma once
// Builder: creates one TAP interface. build() opens the TUN/TAP driver in TAP mode
// with the virtio-net header, announces checksum and TCPv4 segmentation offload
// (the kinds of frame the reader splits), turns IPv6 off on the interface, sets the
// MAC address, and adds UP, BROADCAST and MULTICAST to the interface's flags.
// Every descriptor is opened close-on-exec. Creating an interface needs
// CAP_NET_ADMIN in the calling thread's network namespace, where it is created.
// On failure every descriptor opened so far is closed before the error returns.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "unitap/error.hpp"
#include "unitap/io.hpp"
#include "unitap/tap_control.hpp"

namespace unitap::builder {

class Builder {
public:
    // name: the interface name; only its first 16 bytes reach the kernel, which
    // uses at most 15 of them. A zero byte in it gives NulError.
    Builder(std::string name, std::array<std::uint8_t, 6> mac) : name_(std::move(name)), mac_(mac) {}

    [[nodiscard]] std::expected<std::pair<IO, TapControl>, error::Error> build() const;

private:
    std::string name_;
    std::array<std::uint8_t, 6> mac_;
};

}  // namespace unitap::builder
