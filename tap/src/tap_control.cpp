/*
 * Configures a TAP interface by name through ioctls on its own control socket. Each request starts
 * from named_request(), gets one value filled in, and goes through the local ioctl(), which turns
 * a failure into an IOError. The socket number is -1 once moved away, and closing -1 does nothing.
 */
#include "unitap/tap_control.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <cstring>
#include <utility>

#include "ifreq.hpp"
#include "sys.hpp"

namespace unitap {

using detail::named_request;
using detail::sys::calls;

namespace {

std::expected<void, error::Error> ioctl(int fd, unsigned long request, ifreq& req) {
    const auto r = calls().ioctl(fd, request, &req);
    if (r.rc < 0)
        return std::unexpected(error::Error::io(r.err));
    return {};
}

// An ifreq keeps address and netmask in the same union storage, so writing ifr_addr serves both
// requests.
void put_ipv4(ifreq& req, std::uint32_t address_network_order) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = 0;
    sin.sin_addr.s_addr = address_network_order;
    std::memcpy(&req.ifr_addr, &sin, sizeof sin);
}

}  // namespace

TapControl::TapControl(std::string name, int control_socket) : name_(std::move(name)), socket_(control_socket) {}

TapControl::TapControl(TapControl&& other) noexcept
    : name_(std::move(other.name_)), socket_(std::exchange(other.socket_, -1)) {}

TapControl& TapControl::operator=(TapControl&& other) noexcept {
    if (this != &other) {
        detail::sys::Fd(socket_).reset();
        name_ = std::move(other.name_);
        socket_ = std::exchange(other.socket_, -1);
    }
    return *this;
}

TapControl::~TapControl() {
    detail::sys::Fd(socket_).reset();
}

std::expected<void, error::Error> TapControl::add_ipv4(std::array<std::uint8_t, 4> address, std::uint8_t prefix) const {
    ifreq addr = named_request(name_);
    std::uint32_t raw;
    std::memcpy(&raw, address.data(), 4);
    put_ipv4(addr, raw);
    // Goes before the netmask, because setting an address makes the kernel choose a mask of its
    // own.
    if (auto r = ioctl(socket_, SIOCSIFADDR, addr); !r)
        return r;

    // Zero needs its own case because shifting 32 bits by 32 is undefined. Prefix 16 gives
    // 0xFFFF0000, which htonl() lays out as 255.255.0.0.
    const std::uint32_t mask = prefix == 0 || prefix > 32 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    ifreq netmask = named_request(name_);
    put_ipv4(netmask, htonl(mask));
    return ioctl(socket_, SIOCSIFNETMASK, netmask);
}

std::expected<void, error::Error> TapControl::set_mtu(std::uint16_t mtu) const {
    ifreq req = named_request(name_);
    req.ifr_mtu = mtu;
    return ioctl(socket_, SIOCSIFMTU, req);
}

}  // namespace unitap
