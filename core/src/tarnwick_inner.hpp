#pragma once
// The core's state behind a Tarnwick handle and its receive pipeline. Private to
// the core (and to the test fixtures' narrow access API).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "logger/logger.hpp"
#include "recycle.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "tarnwick_core/network.hpp"
#include "tarnwick_core/sharded_map.hpp"
#include "tarnwick_core/tarnwick.hpp"
#include "tarnwick_core/topology.hpp"
#include "tarnwick_core/transport/datagram.hpp"

namespace tarnwick_core::tarnwick {

// How many of each per-batch object are kept for reuse.
inline constexpr std::size_t kRecycledBatches = 64;

// When the receive loop delivers a read itself (run to completion). A read of
// `full_read` datagrams or more means the socket had datagrams waiting; after
// more than `backlog_reads` such reads in a row, and again after each further
// `backlog_reads`, the loop asks the socket how full its receive queue is. At
// `behind_fill` or more (a sixteenth: 2 MB of the transport's 32 MB, some
// milliseconds of traffic), or when the socket cannot tell, the loop is behind
// the senders and hands reads on to the workers, which open them in parallel,
// until a read is not full or the next answer is below. Reads that stay full
// while the queue stays short come from a sender's window, which the loop keeps
// up with alone: handing them on would only add the workers' wake-ups and the
// moves between cores (about twice the CPU per datagram of opening it here).
struct RunToCompletion {
    std::size_t full_read = kRecvBatch;
    std::size_t backlog_reads = 64;
    double behind_fill = 1.0 / 16;
};

// The receive loop's count of full reads and its answer to "is the loop behind"
// after each read (see RunToCompletion). `fill` is the socket's
// receive_queue_fill, called only when the rule asks.
class BacklogRule {
public:
    explicit BacklogRule(RunToCompletion rule) : rule_(rule) {}

    template <class Fill>
    bool behind_after(std::size_t datagrams, Fill&& fill) {
        full_reads_ = datagrams >= rule_.full_read ? full_reads_ + 1 : 0;
        if (full_reads_ <= rule_.backlog_reads) {
            behind_ = false;
        } else if ((full_reads_ - rule_.backlog_reads - 1) % std::max<std::size_t>(1, rule_.backlog_reads) == 0) {
            const std::optional<double> filled = fill();
            behind_ = !filled || *filled >= rule_.behind_fill;
        }
        return behind_;
    }

private:
    RunToCompletion rule_;
    std::size_t full_reads_ = 0;  // full reads in a row: datagrams kept waiting
    bool behind_ = false;         // the backlog grows: reads go to the workers
};

class Inner {
public:
    using NetworkTable = ShardedMap<NetId, network::Network, 16>;
    using WorkerSender = runtime::Sender<ProcessContainer>;
    using DispatchSender = runtime::Sender<runtime::OneshotReceiver<PacketsContainer>>;
    using DispatchReceiver = runtime::Receiver<runtime::OneshotReceiver<PacketsContainer>>;

    Inner(std::shared_ptr<const tarnwick_identity::Identity> identity,
          std::shared_ptr<transport::DatagramSocket> socket, topology::Topology topology, CoreOptions options)
        : identity(std::move(identity)),
          socket(std::move(socket)),
          topology(std::move(topology)),
          options(std::move(options)),
          handshake_log(5, std::chrono::seconds(10), *this->options.clock),
          locked_log(5, std::chrono::seconds(10), *this->options.clock) {}
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;

    std::shared_ptr<const tarnwick_identity::Identity> identity;  // own identity, shared
    std::shared_ptr<transport::DatagramSocket> socket;            // the one socket, shared with topology and networks
    topology::Topology topology;
    NetworkTable networks;  // the joined networks
    CoreOptions options;
    // Notices any outside sender can trigger per datagram, at most 5 lines per 10 s.
    mutable logger::RateLimit handshake_log;
    mutable logger::RateLimit locked_log;
    // Per-batch storage handed back for the next batches: the packet vectors
    // (worker -> receive loop), the result maps (dispatch task -> workers) and
    // the blocks of the result oneshots.
    mutable Recycler<std::vector<IncomingPacket>> packet_vectors{kRecycledBatches};
    mutable Recycler<PacketsContainer> results{kRecycledBatches};
    std::shared_ptr<BlockPool> reply_blocks = std::make_shared<BlockPool>(kRecycledBatches);
    // Set when a process worker or the dispatch task was aborted: only the
    // runtime's stop aborts them (they are started without handles), so the
    // receive loop takes their gone queues for the stop and not for a fault.
    std::atomic<bool> stopping{false};
    // Batches the dispatch task has finished with (delivered or lost). The
    // receive loop compares it with the batches it handed on: equal means no
    // batch is ahead of the next one, which may then run to completion on the
    // loop itself.
    std::atomic<std::uint64_t> dispatched{0};

    // The receive loop: reads batches and, with `inline_reads`, delivers a read
    // itself (opens, filters and hands it to the listeners) while no batch it
    // handed on is undelivered, so read order is kept; other reads go round robin
    // to the workers and their result receivers, in read order, to the dispatch
    // task. None hands every read on. Runs until aborted; never ends on a send
    // failure.
    [[nodiscard]] static runtime::Task<void> run(std::shared_ptr<Inner> self, std::vector<WorkerSender> workers,
                                                 DispatchSender dispatch,
                                                 std::optional<RunToCompletion> inline_reads = RunToCompletion{});
    // Delivers a result to the networks' listeners, network by network.
    [[nodiscard]] static runtime::Task<void> deliver(std::shared_ptr<Inner> self, PacketsContainer& result);
    // A process worker: up to 32 queued batches per wake-up, each preprocessed and
    // answered on its result channel. Ends when its queue is closed and drained.
    [[nodiscard]] static runtime::Task<void> process_worker(std::shared_ptr<Inner> self,
                                                            runtime::Receiver<ProcessContainer> rx);
    // A batch's result channel, its state from the pooled blocks.
    std::pair<runtime::OneshotSender<PacketsContainer>, runtime::OneshotReceiver<PacketsContainer>> make_reply() const;
    // Sorts, groups, opens, learns and filters one batch (see the header comment).
    PacketsContainer preprocess_remote_packets(std::vector<IncomingPacket>& packets) const;
    // The same into `result`, a fresh map or one handed back by recycle_result
    // (whose nodes are reused for the same networks and peers).
    void preprocess_into(std::vector<IncomingPacket>& packets, PacketsContainer& result) const;
    // Empties a delivered result's frames and keeps its map for a later batch.
    void recycle_result(PacketsContainer&& result) const;
    // The dispatch task: results in read order to the networks' listeners. A batch
    // whose result was lost is skipped. Ends when its queue is closed and drained.
    [[nodiscard]] static runtime::Task<void> dispatch_packets(std::shared_ptr<Inner> self, DispatchReceiver rx);
};

}  // namespace tarnwick_core::tarnwick
