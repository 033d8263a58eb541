/*
 * Each method hands its arguments unchanged to the global function of the same name and passes the
 * return value through result(), which pairs it with the error number. Nothing is retried or
 * looped here, so EINTR, EAGAIN and short reads or writes reach the caller as they are. The
 * leading :: matters: without it a method would find its own name and call itself.
 */
#include "os/syscalls.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace os {

namespace {

// The call has already run as the argument, so errno is read before anything else can overwrite
// it. A successful call may leave an old errno behind, hence the 0: a missing file gives {-1,
// ENOENT}, a read at end of file {0, 0}.
SysResult result(long rc) {
    return {rc, rc < 0 ? errno : 0};
}

}  // namespace

SysResult PosixSyscalls::open(const char* path, int flags, mode_t mode) {
    return result(::open(path, flags, mode));
}
SysResult PosixSyscalls::openat(int dirfd, const char* path, int flags, mode_t mode) {
    return result(::openat(dirfd, path, flags, mode));
}
SysResult PosixSyscalls::read(int fd, void* buf, std::size_t n) {
    return result(::read(fd, buf, n));
}
SysResult PosixSyscalls::write(int fd, const void* buf, std::size_t n) {
    return result(::write(fd, buf, n));
}
SysResult PosixSyscalls::fsync(int fd) {
    return result(::fsync(fd));
}
// Linux frees the descriptor even when close fails with EINTR, so a repeat could close one another
// thread just opened.
SysResult PosixSyscalls::close(int fd) {
    return result(::close(fd));
}
SysResult PosixSyscalls::fchmod(int fd, mode_t mode) {
    return result(::fchmod(fd, mode));
}
SysResult PosixSyscalls::fstat(int fd, struct stat* st) {
    return result(::fstat(fd, st));
}
// The int argument rules out commands that take a pointer, such as F_SETLK.
SysResult PosixSyscalls::fcntl(int fd, int cmd, int arg) {
    return result(::fcntl(fd, cmd, arg));
}
SysResult PosixSyscalls::stat(const char* path, struct stat* st) {
    return result(::stat(path, st));
}
SysResult PosixSyscalls::mkdir(const char* path, mode_t mode) {
    return result(::mkdir(path, mode));
}
SysResult PosixSyscalls::rename(const char* from, const char* to) {
    return result(::rename(from, to));
}
SysResult PosixSyscalls::renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    return result(::renameat2(from_dir, from, to_dir, to, flags));
}
SysResult PosixSyscalls::link(const char* from, const char* to) {
    return result(::link(from, to));
}
SysResult PosixSyscalls::unlink(const char* path) {
    return result(::unlink(path));
}
SysResult PosixSyscalls::sendmsg(int fd, const msghdr* msg, int flags) {
    return result(::sendmsg(fd, msg, flags));
}
// Returns how many messages went out, which can be fewer than n.
SysResult PosixSyscalls::sendmmsg(int fd, mmsghdr* msgs, unsigned n, int flags) {
    return result(::sendmmsg(fd, msgs, n, flags));
}
SysResult PosixSyscalls::recvmmsg(int fd, mmsghdr* msgs, unsigned n, int flags, timespec* timeout) {
    return result(::recvmmsg(fd, msgs, n, flags, timeout));
}
SysResult PosixSyscalls::ioctl(int fd, unsigned long request, void* arg) {
    return result(::ioctl(fd, request, arg));
}
SysResult PosixSyscalls::poll(pollfd* fds, nfds_t n, int timeout_ms) {
    return result(::poll(fds, n, timeout_ms));
}
SysResult PosixSyscalls::setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
    return result(::setsockopt(fd, level, name, value, len));
}
SysResult PosixSyscalls::getsockopt(int fd, int level, int name, void* value, socklen_t* len) {
    return result(::getsockopt(fd, level, name, value, len));
}

Syscalls& syscalls() {
    static PosixSyscalls instance;
    return instance;
}

}  // namespace os
