#pragma once
// IO: a TAP device's descriptor, shared by reference counting between the thread
// that reads it and the code that writes received frames to it. The descriptor
// is closed when the last copy goes, and the TAP interface disappears with it.
//
// Every frame read or written starts with the 10-byte virtio-net header; this
// class only moves the bytes. One thread may block in read() while others write:
// the driver allows it and no lock is taken.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

namespace unitap {

namespace detail {
struct Device;
}

class WeakIO;

class IO {
public:
    // Waits until the device has a frame and reads it (one frame, header included,
    // cut to the buffer's size by the driver). Returns its length, or the operating-
    // system error; std::errc::operation_canceled once stop() was called, at once
    // when a read is waiting at that moment. Never closes the descriptor.
    [[nodiscard]] std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) const;

    // read() without the wait: one read(2), or std::errc::resource_unavailable_try_again
    // when the device has no frame now (operation_canceled once stop() was called).
    [[nodiscard]] std::expected<std::size_t, std::error_code> try_read(std::span<std::uint8_t> buffer) const;

    // Waits until the device has a frame or stop() was called (operation_canceled),
    // without reading. Another thread may have taken the frame by the time it returns.
    [[nodiscard]] std::expected<void, std::error_code> wait_readable() const;

    // One write(2) of the whole frame (header included): the count written, or the
    // operating-system error. A short write is not retried.
    [[nodiscard]] std::expected<std::size_t, std::error_code> write(std::span<const std::uint8_t> frame) const;

    // Ends reading for every holder: a blocked read returns at once, and every later
    // read returns operation_canceled. Writing still works until the last copy goes.
    void stop() const;

    // A handle that does not keep the descriptor open.
    [[nodiscard]] WeakIO weak() const;

    explicit IO(std::shared_ptr<detail::Device> device) : device_(std::move(device)) {}

private:
    std::shared_ptr<detail::Device> device_;
};

// For a holder that may outlive the device's owner without keeping the TAP
// interface alive (for instance a listener that a thread's cache still holds
// after its network stopped).
class WeakIO {
public:
    // The device while some IO still holds it; none once the last copy went.
    [[nodiscard]] std::optional<IO> lock() const {
        if (auto device = device_.lock())
            return IO(std::move(device));
        return std::nullopt;
    }

private:
    friend class IO;
    explicit WeakIO(std::weak_ptr<detail::Device> device) : device_(std::move(device)) {}
    std::weak_ptr<detail::Device> device_;
};

inline WeakIO IO::weak() const {
    return WeakIO(device_);
}

}  // namespace unitap
