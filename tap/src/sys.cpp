/*
 * Routes the library's system calls through one replaceable table. calls() hands out the current
 * table, the real one until set_for_test() swaps it, and each real entry packs its return value
 * with errno.
 */
#include "sys.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace unitap::detail::sys {

namespace {

Result of(long rc) {
    return {rc, rc < 0 ? errno : 0};
}

// Entries follow the field order of Calls, since they are matched by position.
const Calls kReal{
    [](const char* path, int flags) { return of(::open(path, flags)); },
    [](int domain, int type, int protocol) { return of(::socket(domain, type, protocol)); },
    [](unsigned initial, int flags) { return of(::eventfd(initial, flags)); },
    [](int fd, unsigned long request, void* arg) { return of(::ioctl(fd, request, arg)); },
    [](int fd, void* buf, std::size_t len) { return of(::read(fd, buf, len)); },
    [](int fd, const void* buf, std::size_t len) { return of(::write(fd, buf, len)); },
    [](pollfd* fds, nfds_t n, int timeout_ms) { return of(::poll(fds, n, timeout_ms)); },
    [](int fd) { return of(::close(fd)); },
};

std::atomic<const Calls*> current{&kReal};

}  // namespace

const Calls& calls() {
    return *current.load(std::memory_order_acquire);
}

// Only the pointer is kept, so the table must outlive its use.
void set_for_test(const Calls* c) {
    current.store(c ? c : &kReal, std::memory_order_release);
}

}  // namespace unitap::detail::sys
