#pragma once
// TapControl: the control handle of one TAP interface: its name and an IPv4
// datagram socket that serves only as the target of interface ioctls. Move-only;
// the socket is closed when the handle goes. Each call is one or two short ioctls.

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "unitap/error.hpp"

namespace unitap {

class TapControl {
public:
    TapControl(std::string name, int control_socket);
    TapControl(TapControl&& other) noexcept;
    TapControl& operator=(TapControl&& other) noexcept;
    TapControl(const TapControl&) = delete;
    TapControl& operator=(const TapControl&) = delete;
    ~TapControl();

    // The name the builder was given.
    const std::string& name() const { return name_; }

    // Sets the interface's IPv4 address (network byte order), then its netmask: the
    // top `prefix` bits for 1..32; 0.0.0.0 for 0 and for values above 32. When the
    // netmask fails the address stays set.
    [[nodiscard]] std::expected<void, error::Error> add_ipv4(std::array<std::uint8_t, 4> address,
                                                             std::uint8_t prefix) const;

    [[nodiscard]] std::expected<void, error::Error> set_mtu(std::uint16_t mtu) const;

private:
    std::string name_;
    int socket_ = -1;
};

}  // namespace unitap
