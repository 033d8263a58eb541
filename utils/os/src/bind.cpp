/*
 * Marks the packets a socket sends with a fixed number, ignoring a refusal.
 */
#include "os/bind.hpp"

#include <sys/socket.h>

namespace os::interface {

void bind_default_interface(int fd) noexcept {
    const unsigned int mark = kDefaultInterfaceMark;
    (void)::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark));
}

}  // namespace os::interface
