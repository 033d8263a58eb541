#pragma once
// The system calls of the TAP library, in one place: each returns {rc, err}, err
// being errno when rc is -1. Production goes straight to the kernel; a test may
// put a scripted table in place (set_for_test), and the project-wide system-call
// seam can take this table's place later.

#include <poll.h>

#include <cstddef>

namespace unitap::detail::sys {

struct Result {
    long rc = 0;
    int err = 0;
};

struct Calls {
    Result (*open)(const char* path, int flags);
    Result (*socket)(int domain, int type, int protocol);
    Result (*eventfd)(unsigned initial, int flags);
    Result (*ioctl)(int fd, unsigned long request, void* arg);
    Result (*read)(int fd, void* buf, std::size_t len);
    Result (*write)(int fd, const void* buf, std::size_t len);
    Result (*poll)(pollfd* fds, nfds_t n, int timeout_ms);
    Result (*close)(int fd);
};

const Calls& calls();

// Replaces the table (nullptr: the real calls again). Tests only, while no
// device is in use.
void set_for_test(const Calls* calls);

// An owned descriptor, closed through the table.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset() {
        if (fd_ >= 0)
            (void)calls().close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

}  // namespace unitap::detail::sys
