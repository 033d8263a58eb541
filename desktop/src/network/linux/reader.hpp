#pragma once
// The TAP reader's role: reading the device and handing each read to the
// pipeline. One thread holds it at a time, for the whole of a read and its
// hand-over, so frames enter the pipeline in the device's order and the
// pipeline's order per peer holds whoever reads.
//
// The "tap-read" thread takes it for each read (waiting for it, and waiting for
// room in the pipeline) and waits for the device without it. The receive path
// takes it right after it wrote a few small frames to the device, only when it
// is free and the pipeline idle (turn()): the host's answer to those frames (a
// ping reply, an acknowledgement) is usually queued by then, and the receiving
// thread seals and sends it at once, where the reader thread would first have
// to be woken (tens of microseconds). Bulk traffic is left to the reader
// thread, which splits, seals and sends it in parallel with the receiving
// thread (handing the sealing to the sealing threads only while it is behind
// the device).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <vector>

#include "pipeline_state.hpp"
#include "tarnwick_desktop/network/metrics.hpp"

namespace tarnwick_desktop::network::linux::detail {

// What the role reads: the TAP device, or a test's frames.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // One read (virtio-net header first) without waiting: its length;
    // resource_unavailable_try_again when there is nothing now,
    // operation_canceled once reading was stopped.
    virtual std::expected<std::size_t, std::error_code> try_read(std::span<std::uint8_t> buffer) = 0;
    // Waits until a read may find something; operation_canceled once reading
    // was stopped.
    virtual std::expected<void, std::error_code> wait_readable() = 0;
};

// One read holds the largest segmentation-offload frame the kernel hands over
// (64 KiB of IP packet) with its Ethernet and virtio-net headers. It is reused:
// frames are copied out at their own size.
inline constexpr std::size_t kReadSize = 65536 + 128;

// Reads one turn of the receive path takes at most, so that it soon gets back
// to its own datagrams.
inline constexpr std::size_t kTurnReads = 8;
// A turn follows a write of at most this many frame bytes (one full-size frame):
// what follows a larger write (coalesced bulk data) is the reader thread's.
inline constexpr std::size_t kTurnAfterBytes = 1600;
// Turns skipped after one that read a batch too large to be sealed at once (the
// host sends bulk data), so that splitting and sealing bulk data stays off the
// receiving thread.
inline constexpr std::size_t kTurnsSkippedWhenBusy = 64;
// The reader thread seals and sends its batches itself (Bulk::Here) until this
// many of its reads in a row found a frame without the device running empty:
// then the reader is behind the device, and the sealing threads seal in
// parallel with it until it catches up.
inline constexpr std::size_t kBacklogReads = 64;

struct ReadOutcome {
    enum class Kind : std::uint8_t {
        Handed,   // read and handed to the pipeline (or not a frame at all)
        Empty,    // nothing to read now
        Stopped,  // reading was stopped
        Failed,   // the device failed: `error`
        Closed,   // the pipeline closed
    };
    Kind kind = Kind::Empty;
    std::error_code error;
    bool bulk = false;  // handed a batch too large to be sealed at once
};

// Whether a turn of the receive path reads (again) after `reads` reads: only
// while the pipeline is idle (open, nothing queued for the send task, no
// buffers held), so that what it reads is sealed and sent by it at once and
// every non-waiting step has room.
bool turn_may_read(const Shared& shared, std::size_t reads);

class ReaderRole {
public:
    ReaderRole(std::unique_ptr<FrameSource> source, std::shared_ptr<Metrics> metrics);

    // The reader thread: waits for the role, reads once and hands the frames
    // on, waiting for room; seals them itself unless it is behind the device.
    ReadOutcome read(Pipeline::State& s);
    // The receive path, after it wrote `written` frame bytes to the device:
    // takes the role only if it is free, then reads and hands on while
    // turn_may_read, never waiting. The number of reads handed on.
    std::size_t turn(Pipeline::State& s, std::size_t written);

    FrameSource& source() const { return *source_; }
    // Held by a test to stand for the reader in the middle of a read.
    std::mutex& mutex() { return mutex_; }

private:
    ReadOutcome read_held(Pipeline::State& s, Room room, Bulk sealer);

    std::mutex mutex_;
    const std::unique_ptr<FrameSource> source_;
    const std::shared_ptr<Metrics> metrics_;
    std::vector<std::uint8_t> scratch_;  // the holder's read
    std::size_t skip_turns_ = 0;         // the holder's
    std::size_t reads_in_a_row_ = 0;     // the reader thread's, since the device was last empty
};

// The "tap-read" thread: reads while the device has frames, waits for it (not
// holding the role) when it has none, retries a failing device, and ends when
// reading was stopped, the network stopped or the pipeline closed; then closes
// the pipeline.
void read_loop(const Pipeline& pipeline, const Network& network, ReaderRole& role);

}  // namespace tarnwick_desktop::network::linux::detail
