/*
 * Puts a queue of prepared results and a counter in front of each overridden system call. Every
 * override hands its Call value and a lambda with the real call to or_real(), which asks take()
 * for a queued result and runs the lambda only when there is none. One mutex guards queues and
 * counters but is not held during the real call, so a blocking call in one thread does not stop
 * the others.
 */
#pragma once
// Test support: system calls whose results a test scripts per call.
//
//   os::FakeSyscalls sys;
//   sys.script(os::Call::Fsync, {-1, EIO});   // the next fsync fails with EIO
//   ... code under test, given `sys` ...
//   EXPECT_EQ(sys.count(os::Call::Link), 1u);
//
// A call with a scripted result returns it without reaching the system; every
// other call goes to the real (POSIX) call. Results are used in the order they
// were scripted, one per call. Counts include both kinds.

#include <array>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "os/syscalls.hpp"

namespace os {

// The values serve as array indexes, so they must stay consecutive from zero. Count_ has to remain
// last because it gives the array sizes; a new call goes before it and needs its own override
// below.
enum class Call {
    Open,
    Openat,
    Read,
    Write,
    Fsync,
    Close,
    Fchmod,
    Fstat,
    Fcntl,
    Stat,
    Mkdir,
    Rename,
    Renameat2,
    Link,
    Unlink,
    Sendmsg,
    Sendmmsg,
    Recvmmsg,
    Ioctl,
    Poll,
    Setsockopt,
    Getsockopt,
    Count_
};

class FakeSyscalls final : public PosixSyscalls {
public:
    // Queues the result of the next not yet scripted call of `call`.
    void script(Call call, SysResult r) {
        std::lock_guard lock(mutex_);
        // Each call has its own queue: a result scripted for Read stays there however many writes
        // happen first.
        scripted_[index(call)].push_back(r);
    }
    // How often `call` was made.
    std::size_t count(Call call) const {
        // The total since construction; nothing resets it, so a test that needs a difference has
        // to remember an earlier count.
        std::lock_guard lock(mutex_);
        return counts_[index(call)];
    }

    // The PosixSyscalls:: qualifier matters in all these overrides: an unqualified call would come
    // back to the override itself and recurse without end. Capturing by reference is fine because
    // the lambda runs before the method returns.
    SysResult open(const char* p, int f, mode_t m = 0) override {
        return or_real(Call::Open, [&] { return PosixSyscalls::open(p, f, m); });
    }
    SysResult openat(int d, const char* p, int f, mode_t m = 0) override {
        return or_real(Call::Openat, [&] { return PosixSyscalls::openat(d, p, f, m); });
    }
    // A scripted result fills no buffer: with a scripted return of 5, `b` keeps its old content,
    // so the test must prepare the bytes it expects.
    SysResult read(int fd, void* b, std::size_t n) override {
        return or_real(Call::Read, [&] { return PosixSyscalls::read(fd, b, n); });
    }
    SysResult write(int fd, const void* b, std::size_t n) override {
        return or_real(Call::Write, [&] { return PosixSyscalls::write(fd, b, n); });
    }
    SysResult fsync(int fd) override {
        return or_real(Call::Fsync, [&] { return PosixSyscalls::fsync(fd); });
    }
    // A scripted result, even a success, leaves the real descriptor open, and the test has to
    // close it in another way.
    SysResult close(int fd) override {
        return or_real(Call::Close, [&] { return PosixSyscalls::close(fd); });
    }
    SysResult fchmod(int fd, mode_t m) override {
        return or_real(Call::Fchmod, [&] { return PosixSyscalls::fchmod(fd, m); });
    }
    // As with read, a scripted success leaves `*st` as the caller set it up.
    SysResult fstat(int fd, struct stat* st) override {
        return or_real(Call::Fstat, [&] { return PosixSyscalls::fstat(fd, st); });
    }
    SysResult fcntl(int fd, int c, int a = 0) override {
        return or_real(Call::Fcntl, [&] { return PosixSyscalls::fcntl(fd, c, a); });
    }
    SysResult stat(const char* p, struct stat* st) override {
        return or_real(Call::Stat, [&] { return PosixSyscalls::stat(p, st); });
    }
    SysResult mkdir(const char* p, mode_t m) override {
        return or_real(Call::Mkdir, [&] { return PosixSyscalls::mkdir(p, m); });
    }
    SysResult rename(const char* a, const char* b) override {
        return or_real(Call::Rename, [&] { return PosixSyscalls::rename(a, b); });
    }
    SysResult renameat2(int fd, const char* a, int td, const char* b, unsigned f) override {
        return or_real(Call::Renameat2, [&] { return PosixSyscalls::renameat2(fd, a, td, b, f); });
    }
    SysResult link(const char* a, const char* b) override {
        return or_real(Call::Link, [&] { return PosixSyscalls::link(a, b); });
    }
    SysResult unlink(const char* p) override {
        return or_real(Call::Unlink, [&] { return PosixSyscalls::unlink(p); });
    }
    SysResult sendmsg(int fd, const msghdr* m, int f) override {
        return or_real(Call::Sendmsg, [&] { return PosixSyscalls::sendmsg(fd, m, f); });
    }
    SysResult sendmmsg(int fd, mmsghdr* m, unsigned n, int f) override {
        return or_real(Call::Sendmmsg, [&] { return PosixSyscalls::sendmmsg(fd, m, n, f); });
    }
    // A scripted message count leaves the headers in `m` untouched, including their received
    // lengths.
    SysResult recvmmsg(int fd, mmsghdr* m, unsigned n, int f, timespec* t) override {
        return or_real(Call::Recvmmsg, [&] { return PosixSyscalls::recvmmsg(fd, m, n, f, t); });
    }
    SysResult ioctl(int fd, unsigned long r, void* a) override {
        return or_real(Call::Ioctl, [&] { return PosixSyscalls::ioctl(fd, r, a); });
    }
    SysResult poll(pollfd* fds, nfds_t n, int t) override {
        return or_real(Call::Poll, [&] { return PosixSyscalls::poll(fds, n, t); });
    }
    SysResult setsockopt(int fd, int l, int o, const void* v, socklen_t n) override {
        return or_real(Call::Setsockopt, [&] { return PosixSyscalls::setsockopt(fd, l, o, v, n); });
    }
    // Neither the value nor the length `*n` is written when the result is scripted.
    SysResult getsockopt(int fd, int l, int o, void* v, socklen_t* n) override {
        return or_real(Call::Getsockopt, [&] { return PosixSyscalls::getsockopt(fd, l, o, v, n); });
    }

private:
    static constexpr std::size_t kCalls = static_cast<std::size_t>(Call::Count_);
    static std::size_t index(Call c) { return static_cast<std::size_t>(c); }

    // Counts the call and takes its oldest scripted result under one lock, so concurrent callers
    // never get the same entry. With one result queued for Fsync, the first call returns it (count
    // 1) and the second finds the queue empty and gets nullopt (count 2).
    std::optional<SysResult> take(Call call) {
        std::lock_guard lock(mutex_);
        ++counts_[index(call)];
        auto& q = scripted_[index(call)];
        if (q.empty())
            return std::nullopt;
        SysResult r = q.front();
        q.pop_front();
        return r;
    }

    // A template, so each lambda is called directly without a std::function wrapper.
    template <class Real>
    SysResult or_real(Call call, Real real) {
        if (auto r = take(call))
            return *r;
        // take() has released the mutex by now, so the real call may block without delaying
        // script() or count().
        return real();
    }

    // Mutable so that the const count() can lock it.
    mutable std::mutex mutex_;
    std::array<std::deque<SysResult>, kCalls> scripted_{};
    // The braces start all counters at zero.
    std::array<std::size_t, kCalls> counts_{};
};

}  // namespace os
