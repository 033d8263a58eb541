#pragma once
// Socket marking for the host's routing policy (os::interface).
//
// The overlay installs policy rules that send marked traffic to the main routing
// table (then the default table, then nowhere: unreachable). Marking the
// overlay's own UDP socket keeps its encrypted datagrams out of the overlay's
// table, so they never loop back into the tunnel, not even when the host has
// lost its uplink route.

#include <cstdint>

namespace os::interface {

// The mark that the host's policy rules match (0x9538).
inline constexpr std::uint32_t kDefaultInterfaceMark = 38200;

// Sets SO_MARK (SOL_SOCKET, a 4-byte integer) to kDefaultInterfaceMark on the
// socket. One setsockopt call whose outcome is ignored: without the
// network-administration capability the socket simply stays unmarked.
void bind_default_interface(int fd) noexcept;

}  // namespace os::interface

namespace os {

using interface::bind_default_interface;
using interface::kDefaultInterfaceMark;

}  // namespace os
