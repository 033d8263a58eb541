#include "unitap/builder.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "device.hpp"
#include "ifreq.hpp"
#include "sys.hpp"

namespace unitap::builder {

using detail::named_request;
using detail::sys::calls;
using detail::sys::Fd;

namespace {

// Only what the reader can split: checksum and TCPv4 segmentation. Announcing
// TCPv6 segmentation would hand it IPv6 frames larger than the MTU that leave
// whole and broken.
constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4;
constexpr short kUpFlags = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;

std::expected<Fd, error::Error> open_fd(detail::sys::Result r) {
    if (r.rc < 0)
        return std::unexpected(error::Error::io(r.err));
    return Fd(static_cast<int>(r.rc));
}

std::expected<void, error::Error> ioctl(int fd, unsigned long request, void* arg) {
    const auto r = calls().ioctl(fd, request, arg);
    if (r.rc < 0)
        return std::unexpected(error::Error::io(r.err));
    return {};
}

// The overlay carries IPv4 only, and its access rules look at IPv4 only: an IPv6
// address on the interface (the kernel would give it a link-local one) would let
// any member reach the host's dual-stack services past those rules. Done before
// the interface comes up, so no address is ever configured. A kernel without
// IPv6 has no such file, and nothing to turn off.
std::expected<void, error::Error> disable_ipv6(const char* ifname) {
    const std::string path = fmt::format("/proc/sys/net/ipv6/conf/{}/disable_ipv6", ifname);
    const auto opened = calls().open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (opened.rc < 0)
        return opened.err == ENOENT ? std::expected<void, error::Error>{}
                                    : std::unexpected(error::Error::io(opened.err));
    Fd file(static_cast<int>(opened.rc));
    const auto wrote = calls().write(file.get(), "1", 1);
    if (wrote.rc < 0)
        return std::unexpected(error::Error::io(wrote.err));
    return {};
}

}  // namespace

std::expected<std::pair<IO, TapControl>, error::Error> Builder::build() const {
    if (const auto zero = name_.find('\0'); zero != std::string::npos)
        return std::unexpected(error::Error::nul(zero));

    auto control = open_fd(calls().socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!control)
        return std::unexpected(control.error());
    // Non-blocking: a read tries the device first and waits in poll only when
    // it has nothing (one system call per frame under load instead of two).
    auto tap = open_fd(calls().open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!tap)
        return std::unexpected(tap.error());

    ifreq req = named_request(name_);
    req.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
    if (auto r = ioctl(tap->get(), TUNSETIFF, &req); !r)
        return std::unexpected(r.error());
    // The name the kernel gave the interface (the request's name, at most 15 bytes).
    char ifname[IFNAMSIZ + 1] = {};
    std::memcpy(ifname, req.ifr_name, IFNAMSIZ);

    if (auto r = ioctl(tap->get(), TUNSETOFFLOAD, reinterpret_cast<void*>(static_cast<unsigned long>(kOffloads))); !r)
        return std::unexpected(r.error());
    auto stop_event = open_fd(calls().eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_event)
        return std::unexpected(stop_event.error());
    if (auto r = disable_ipv6(ifname); !r)
        return std::unexpected(r.error());

    ifreq hw = named_request(name_);
    hw.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(hw.ifr_hwaddr.sa_data, mac_.data(), mac_.size());
    if (auto r = ioctl(control->get(), SIOCSIFHWADDR, &hw); !r)
        return std::unexpected(r.error());

    // Add to the interface's flags rather than overwrite them.
    ifreq flags = named_request(name_);
    if (auto r = ioctl(control->get(), SIOCGIFFLAGS, &flags); !r)
        return std::unexpected(r.error());
    flags.ifr_flags = static_cast<short>(flags.ifr_flags | kUpFlags);
    if (auto r = ioctl(control->get(), SIOCSIFFLAGS, &flags); !r)
        return std::unexpected(r.error());

    auto device = std::make_shared<detail::Device>();
    device->tap = std::move(*tap);
    device->stop_event = std::move(*stop_event);
    return std::pair<IO, TapControl>(IO(std::move(device)), TapControl(name_, control->release()));
}

}  // namespace unitap::builder
