#pragma once
// The packet pipeline of one network (tarnwick_desktop::network::linux): frames
// the host writes into the network's TAP device leave for the overlay.
//
//   "tap-read" thread --- group destination ---------> flooding task
//        |                                             (process_local_frame_buff)
//        +--- unicast, peer known (ARP) --> ProcessBuffVec --> N sealing threads
//                                       \-> SendBuffVec ----> ordered send task
//
// The reader completes checksums or splits segmentation-offload frames and sorts
// each read's frames by destination; a batch (one frame, or the segments of one
// split frame, for one peer) is sealed in place on one of N threads and sent by
// the one send task in reading order, whatever order the threads finish in.
// A small batch (an acknowledgement, a ping) runs to completion on the reader
// instead: sealed there, and sent there too when the send task has nothing
// queued (so nothing is ahead of it) and the socket takes it without waiting;
// otherwise it queues behind the others like any batch. The thread that
// received the frames the host answers takes the reader's place for a moment
// after writing them (reader_turn), so a reply needs no wake-up of the reader. The
// sealing queue and the two channels hold 4096 items each and the buffers they
// hold are bounded by a byte budget; a full queue, channel or budget makes the
// reader wait (the kernel then queues or drops), nothing is dropped inside. A
// sealing thread takes several batches per visit to its queue, and a batch
// wakes a sleeping thread only when the running ones fall behind.
//
// The path the sealing side framed a batch for travels with the batch, and the
// send task sends to that path's endpoint. The send task waits on the batch's
// completion (no spinning) and gives a waiting batch up when the network stops;
// its buffers stay parked until the sealing thread lets go of them.
//
// The pipeline ends by itself: Network::stop aborts the network's tasks, among
// them a guard of the pipeline, which stops the TAP reads; the reader ends, the
// queue and channels close, and the threads and tasks finish what is queued and
// end. The sealing threads are plain threads without a name of their own
// (they keep the name of the thread that started the pipeline).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick_core/network.hpp"
#include "tarnwick_desktop/network/metrics.hpp"
#include "tarnwick_desktop/network/tap_read.hpp"  // frames_from_read
#include "tarnwick_protocol/buff.hpp"
#include "unitap/io.hpp"

namespace tarnwick_desktop::network::linux {

using tarnwick_core::network::Network;
using tarnwick_protocol::Buff;

inline constexpr const char* kThreadsVar = "PROCESS_BUFF_THREADS";
// More sealing threads than this buy nothing but memory and scheduling.
inline constexpr std::size_t kMaxThreads = 256;
inline constexpr std::size_t kChannelSlots = 4096;
// Bytes of buffer storage one network's pipeline holds at most (about 70 ms of
// traffic at 3.6 Gbit/s).
inline constexpr std::size_t kMemoryBudget = std::size_t{32} << 20;

struct SpawnError {
    enum class Kind : std::uint8_t {
        InvalidThreads,  // PROCESS_BUFF_THREADS refused; message names the variable
        ThreadSpawn,     // "failed to spawn thread"
    };
    Kind kind = Kind::InvalidThreads;
    std::string message;
    const std::string& to_string() const { return message; }
};

// The number of sealing threads from the variable's value (none: unset) and the
// processors available (0: unknown, taken as 1). Accepts an unsigned decimal
// with an optional leading "+"; refuses anything else with
//   "\"PROCESS_BUFF_THREADS\" must be usize, error: <parser message>, value: <value>"
// and 0 with "\"PROCESS_BUFF_THREADS\" cannot be set to 0", text that is not
// UTF-8 with "\"PROCESS_BUFF_THREADS\" must be valid unicode, error: <value escaped>",
// and more than 256 with "\"PROCESS_BUFF_THREADS\" cannot be more than 256, value: <value>".
[[nodiscard]] std::expected<std::size_t, SpawnError> threads_from(std::optional<std::string_view> value,
                                                                  std::size_t processors);
// The processors available to the calling process (its CPU affinity); 0 when
// that cannot be determined.
std::size_t available_processors();
// threads_from with the environment and available_processors().
[[nodiscard]] std::expected<std::size_t, SpawnError> threads_from_env();


// What a pipeline has done, readable while it runs.
struct Stats {
    std::atomic<std::uint64_t> batches_sent{0};     // sealed and handed to the transport
    std::atomic<std::uint64_t> frames_sent{0};      // frames of those batches
    std::atomic<std::uint64_t> batches_dropped{0};  // failed sealing, given up at stop, or no room for a turn
    std::atomic<std::uint64_t> floods{0};           // frames given to the flooding task
};

namespace detail {
struct PipelineAccess;
}

struct Options {
    std::size_t memory_budget = kMemoryBudget;
    std::size_t slots = kChannelSlots;
    // Run once when the network stops (spawn_io stops the TAP reads here).
    std::function<void()> on_stop;
};

// The pipeline behind the reader: queue, channels, sealing threads, send task and
// flooding task. spawn_io feeds it from the TAP device; tests and the
// overlay-node test program feed it frames of their own. Copies share it.
class Pipeline {
public:
    // Starts the flooding task, `threads` sealing threads and the send task on
    // the network's executor, and registers the stop guard with the network.
    [[nodiscard]] static std::expected<Pipeline, SpawnError> start(Network network, std::size_t threads,
                                                                   Options options = {});

    // Sorts the frames of one read: a group destination goes to the flooding
    // task; a unicast destination whose peer the ARP table knows becomes one
    // batch; anything else is dropped silently. An unparsable Ethernet header is
    // logged ("invalid ethernet header: InvalidEthernetFrame") and dropped.
    // Waits for room (OS threads only). False once the pipeline is closed.
    bool submit(std::vector<Buff> frames) const;
    // One batch for `peer` without the ARP step, for programs that make traffic
    // for a peer whose MAC they do not know (the overlay-node test program).
    bool submit_to(const tarnwick_identity::id::DeviceID& peer, std::vector<Buff> frames) const;

    // No more input: what is queued is finished, then the threads and tasks end.
    void close() const;
    // True once the network stopped (the guard ran) or close() was called.
    bool closing() const;
    // close(), then waits (bounded) until every thread and task has ended, and
    // joins the threads.
    bool finish(std::chrono::milliseconds limit) const;

    const Stats& stats() const;

    // For the receive path, to call right after it wrote frames to the TAP
    // device, with their byte count. The host's answer to a few small frames (a
    // ping reply, an acknowledgement) is usually queued on the device by the
    // time the write returns; rather than wake the "tap-read" thread for it, the
    // calling thread takes the reader's role for a moment, when no read is under
    // way, reads what the device holds and seals and sends it as the reader
    // would, in the same order, and gives the role back. It never waits: after a
    // large write, with a read under way, a send queued or buffers held, and for
    // a while after the host answered with bulk data, it does nothing and the
    // reader carries on. The function does not keep the pipeline; without a
    // device (start()) or once the pipeline went it does nothing.
    [[nodiscard]] std::function<void(std::size_t written)> reader_turn() const;

    struct State;  // src/network/linux/pipeline.cpp

private:
    friend struct detail::PipelineAccess;
    friend std::expected<Pipeline, SpawnError> spawn_io(unitap::IO io, Network network,
                                                        std::shared_ptr<Metrics> metrics);
    explicit Pipeline(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Starts a network's pipeline on its TAP device: PROCESS_BUFF_THREADS is read
// and checked first; then the flooding task, the sealing threads, the send task
// and the "tap-read" thread. Nothing is joined: everything ends by itself after
// Network::stop. A failure before the reader starts leaves nothing running.
// The handle may be dropped; a program that wants to wait for the end (all
// threads gone) after Network::stop calls finish() on it. Of the pipeline only
// the reader thread holds the device, until it ends: a handle kept after that
// does not keep the TAP interface, which goes with the caller's last IO.
[[nodiscard]] std::expected<Pipeline, SpawnError> spawn_io(unitap::IO io, Network network,
                                                           std::shared_ptr<Metrics> metrics);

}  // namespace tarnwick_desktop::network::linux
