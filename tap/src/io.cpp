/*
 * Moves whole frames between callers and the TAP descriptor that the copies of an IO share. A read
 * tries the non-blocking descriptor first and sleeps in poll only when it is empty, then tries
 * again. Stopping uses two shared pieces: the flag, which readers test before each system call,
 * and the eventfd, which wakes those already asleep. Writing looks at neither.
 */
#include "unitap/io.hpp"

#include <poll.h>

#include <cerrno>
#include <cstdint>

#include "device.hpp"

namespace unitap {

using detail::sys::calls;

namespace {
std::error_code os_error(int err) {
    return {err, std::system_category()};
}
}  // namespace

std::expected<std::size_t, std::error_code> IO::read(std::span<std::uint8_t> buffer) const {
    for (;;) {
        // The descriptor is non-blocking: read first, and wait only when the
        // device has nothing, so a busy device costs one system call a frame.
        const auto got = try_read(buffer);
        if (got || got.error() != std::errc::resource_unavailable_try_again)
            return got;
        // A wake-up promises no frame, since another reader may take it first; the loop then gets
        // try-again and waits once more.
        if (auto waited = wait_readable(); !waited)
            return std::unexpected(waited.error());
    }
}

std::expected<std::size_t, std::error_code> IO::try_read(std::span<std::uint8_t> buffer) const {
    detail::Device& d = *device_;
    for (;;) {
        if (d.stopped.load(std::memory_order_acquire))
            return std::unexpected(std::make_error_code(std::errc::operation_canceled));
        const auto got = calls().read(d.tap.get(), buffer.data(), buffer.size());
        if (got.rc >= 0)
            return static_cast<std::size_t>(got.rc);
        if (got.err == EINTR)
            continue;
        if (got.err == EAGAIN || got.err == EWOULDBLOCK)
            return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::unexpected(os_error(got.err));
    }
}

std::expected<void, std::error_code> IO::wait_readable() const {
    detail::Device& d = *device_;
    // poll, not select: any descriptor number works, and the stop event
    // wakes the wait at once.
    for (;;) {
        if (d.stopped.load(std::memory_order_acquire))
            return std::unexpected(std::make_error_code(std::errc::operation_canceled));
        pollfd fds[2] = {{d.tap.get(), POLLIN, 0}, {d.stop_event.get(), POLLIN, 0}};
        const auto waited = calls().poll(fds, 2, -1);
        if (waited.rc < 0) {
            if (waited.err == EINTR)
                continue;
            return std::unexpected(os_error(waited.err));
        }
        // Any event on the TAP counts, errors too: poll reports POLLERR unasked, and the read that
        // follows gives the caller the actual result.
        if (fds[0].revents != 0)
            return {};
        // Otherwise stopped: seen at the top.
    }
}

std::expected<std::size_t, std::error_code> IO::write(std::span<const std::uint8_t> frame) const {
    const auto wrote = calls().write(device_->tap.get(), frame.data(), frame.size());
    if (wrote.rc < 0)
        return std::unexpected(os_error(wrote.err));
    return static_cast<std::size_t>(wrote.rc);
}

void IO::stop() const {
    detail::Device& d = *device_;
    // The flag goes first, so a woken reader finds it set. Nothing reads the event back, so it
    // stays signalled and wakes every waiter, later ones too.
    d.stopped.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    (void)calls().write(d.stop_event.get(), &one, sizeof one);
}

}  // namespace unitap
