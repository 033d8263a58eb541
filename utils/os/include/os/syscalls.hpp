#pragma once
// The system calls whose error paths matter (publishing files, sockets, the TAP
// device), behind one interface so that tests can script their failures.
//
// Every call returns {rc, err}: rc is the call's own return value and err the
// errno it left (0 on success), read right after the call. Nothing retries on
// EINTR here; callers decide. Production code uses os::syscalls(), the POSIX
// instance; tests pass os::FakeSyscalls (fake_syscalls.hpp).

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace os {

struct SysResult {
    long rc = 0;
    int err = 0;

    bool ok() const { return rc >= 0; }
};

class Syscalls {
public:
    virtual ~Syscalls() = default;

    // Files.
    virtual SysResult open(const char* path, int flags, mode_t mode = 0) = 0;
    virtual SysResult openat(int dirfd, const char* path, int flags, mode_t mode = 0) = 0;
    virtual SysResult read(int fd, void* buf, std::size_t n) = 0;
    virtual SysResult write(int fd, const void* buf, std::size_t n) = 0;
    virtual SysResult fsync(int fd) = 0;
    virtual SysResult close(int fd) = 0;
    virtual SysResult fchmod(int fd, mode_t mode) = 0;
    virtual SysResult fstat(int fd, struct stat* st) = 0;
    virtual SysResult fcntl(int fd, int cmd, int arg = 0) = 0;
    virtual SysResult stat(const char* path, struct stat* st) = 0;
    virtual SysResult mkdir(const char* path, mode_t mode) = 0;
    virtual SysResult rename(const char* from, const char* to) = 0;
    virtual SysResult renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) = 0;
    virtual SysResult link(const char* from, const char* to) = 0;
    virtual SysResult unlink(const char* path) = 0;

    // Sockets and devices.
    virtual SysResult sendmsg(int fd, const msghdr* msg, int flags) = 0;
    virtual SysResult sendmmsg(int fd, mmsghdr* msgs, unsigned n, int flags) = 0;
    virtual SysResult recvmmsg(int fd, mmsghdr* msgs, unsigned n, int flags, timespec* timeout) = 0;
    virtual SysResult ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual SysResult poll(pollfd* fds, nfds_t n, int timeout_ms) = 0;
    virtual SysResult setsockopt(int fd, int level, int name, const void* value, socklen_t len) = 0;
    virtual SysResult getsockopt(int fd, int level, int name, void* value, socklen_t* len) = 0;
};

// The real calls.
class PosixSyscalls : public Syscalls {
public:
    SysResult open(const char* path, int flags, mode_t mode = 0) override;
    SysResult openat(int dirfd, const char* path, int flags, mode_t mode = 0) override;
    SysResult read(int fd, void* buf, std::size_t n) override;
    SysResult write(int fd, const void* buf, std::size_t n) override;
    SysResult fsync(int fd) override;
    SysResult close(int fd) override;
    SysResult fchmod(int fd, mode_t mode) override;
    SysResult fstat(int fd, struct stat* st) override;
    SysResult fcntl(int fd, int cmd, int arg = 0) override;
    SysResult stat(const char* path, struct stat* st) override;
    SysResult mkdir(const char* path, mode_t mode) override;
    SysResult rename(const char* from, const char* to) override;
    SysResult renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override;
    SysResult link(const char* from, const char* to) override;
    SysResult unlink(const char* path) override;
    SysResult sendmsg(int fd, const msghdr* msg, int flags) override;
    SysResult sendmmsg(int fd, mmsghdr* msgs, unsigned n, int flags) override;
    SysResult recvmmsg(int fd, mmsghdr* msgs, unsigned n, int flags, timespec* timeout) override;
    SysResult ioctl(int fd, unsigned long request, void* arg) override;
    SysResult poll(pollfd* fds, nfds_t n, int timeout_ms) override;
    SysResult setsockopt(int fd, int level, int name, const void* value, socklen_t len) override;
    SysResult getsockopt(int fd, int level, int name, void* value, socklen_t* len) override;
};

// The process's instance (POSIX).
Syscalls& syscalls();

}  // namespace os
