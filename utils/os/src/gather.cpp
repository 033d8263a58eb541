/*
 * Collects the machine's IPv4 addresses by interface and notes which interfaces the kernel reports
 * as driven by tun. get_local_address walks the system's address list once and groups the
 * addresses under each interface name, in the order first seen. Names pass through utf8_lossy so
 * that the result holds valid UTF-8, while the driver query takes the raw name, since the kernel
 * finds an interface by its exact bytes.
 */
#include "os/gather.hpp"

#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace os::gather {

// Copies valid UTF-8 as it is and puts U+FFFD for each broken part. With E2 82 41, E2 asks for two
// continuation bytes, 82 fits and 41 does not, so one replacement covers E2 82 and 41 is read next
// as a letter.
std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        std::size_t n = 0;
        // Narrowed for some lead bytes to shut out overlong forms (E0, F0), surrogates (ED) and
        // values above U+10FFFF (F4).
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            n = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 2;
            lo = b == 0xE0 ? 0xA0 : 0x80;
            hi = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 3;
            lo = b == 0xF0 ? 0x90 : 0x80;
            hi = b == 0xF4 ? 0x8F : 0xBF;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        // Take continuation bytes while they fit; a sequence cut short is one
        // replacement character for all the bytes it took.
        std::size_t k = 1;
        while (k <= n && i + k < bytes.size()) {
            const auto c = static_cast<std::uint8_t>(bytes[i + k]);
            const bool ok = k == 1 ? (c >= lo && c <= hi) : (c & 0xC0) == 0x80;
            if (!ok)
                break;
            ++k;
        }
        if (k == n + 1)
            out.append(bytes.substr(i, k));
        else
            out += kReplacement;
        i += k;
    }
    return out;
}

namespace {

// The driver name the kernel reports for an interface through `fd`, empty when
// it reports none.
std::string driver_of(int fd, const char* name) {
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq req{};
    // Copies at most IFNAMSIZ - 1 bytes into the zeroed struct, so the name stays terminated.
    std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    req.ifr_data = reinterpret_cast<char*>(&info);
    if (::ioctl(fd, SIOCETHTOOL, &req) != 0)
        return {};
    // The field may be filled without a terminating zero, so the length is bounded by its size.
    return std::string(info.driver, ::strnlen(info.driver, sizeof info.driver));
}

bool is_tun(int fd, const char* name) {
    return fd >= 0 && driver_of(fd, name) == "tun";
}

}  // namespace

std::vector<InterfaceAddresses> get_local_address() {
    std::vector<InterfaceAddresses> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    // Asks each new interface's driver; without the socket no interface counts as tun.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
        if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_INET || e->ifa_name == nullptr)
            continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(e->ifa_addr);
        boost::asio::ip::address_v4::bytes_type raw{};
        std::memcpy(raw.data(), &sin->sin_addr, raw.size());
        const boost::asio::ip::address ip{boost::asio::ip::address_v4(raw)};
        std::string name = utf8_lossy(e->ifa_name);
        auto it = std::ranges::find(out, name, &InterfaceAddresses::name);
        if (it == out.end())
            out.push_back(InterfaceAddresses{std::move(name), {ip}, is_tun(fd, e->ifa_name)});
        else
            it->addresses.push_back(ip);
    }
    ::freeifaddrs(list);
    if (fd >= 0)
        ::close(fd);
    return out;
}

}  // namespace os::gather
