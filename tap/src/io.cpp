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
    detail::Device& d = *device_;
    for (;;) {
        if (d.stopped.load(std::memory_order_acquire))
            return std::unexpected(std::make_error_code(std::errc::operation_canceled));
        // The descriptor is non-blocking: read first, and wait only when the
        // device has nothing, so a busy device costs one system call a frame.
        const auto got = calls().read(d.tap.get(), buffer.data(), buffer.size());
        if (got.rc >= 0)
            return static_cast<std::size_t>(got.rc);
        if (got.err != EAGAIN && got.err != EWOULDBLOCK && got.err != EINTR)
            return std::unexpected(os_error(got.err));
        if (got.err == EINTR)
            continue;
        // poll, not select: any descriptor number works, and the stop event
        // wakes the wait at once.
        for (;;) {
            pollfd fds[2] = {{d.tap.get(), POLLIN, 0}, {d.stop_event.get(), POLLIN, 0}};
            const auto waited = calls().poll(fds, 2, -1);
            if (waited.rc < 0) {
                if (waited.err == EINTR)
                    continue;
                return std::unexpected(os_error(waited.err));
            }
            if (fds[1].revents != 0 || fds[0].revents != 0)
                break;  // stopped (seen at the top) or readable
        }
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
    d.stopped.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    (void)calls().write(d.stop_event.get(), &one, sizeof one);
}

}  // namespace unitap
