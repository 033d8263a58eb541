#pragma once
// Interface requests for the TUN/TAP and interface ioctls.

#include <net/if.h>

#include <cstring>
#include <string_view>

namespace unitap::detail {

// A request naming the interface: the name's first IFNAMSIZ (16) bytes, zero-filled
// behind a shorter name.
inline ifreq named_request(std::string_view name) {
    ifreq r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.ifr_name, name.data(), name.size() < IFNAMSIZ ? name.size() : IFNAMSIZ);
    return r;
}

}  // namespace unitap::detail
